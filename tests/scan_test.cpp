#include "scan/tree_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "catalogue/catalogue.h"
#include "log/unread.h"
#include "catalogue/row_set.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/file_record.h"
#include "scan/scan_worker.h"
#include "tests/recording_window.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"
#include "window/control_ids.h"

namespace varnotel {
namespace {

// Atomic because workers raise it while the test thread polls it. It outlives a single test, so
// each test that counts sets it to zero first.
std::atomic<int> comparisons{0};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetCatalogueForTest();
    ResetLogForTest();
    ResetScanWorkersForTest();
    // Standard output is held back here and printed in TearDown only when the test failed.
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stdout);
    // Workers must have ended before the comparison and the catalogue are reset beneath them. If
    // they do not stop, the assertion leaves TearDown here.
    ASSERT_TRUE(StopAndWaitForAllWorkers(10000));
    // A test that replaced the comparison gets the real one back even when
    // it ended early.
    SetCompareWorker(nullptr);
    ResetCatalogueForTest();
  }

  // "dirpath|filename|size|mtime" of every row below prefix, sorted.
  std::vector<std::string> Rows(const std::string& prefix = "") {
    // The prefix is compared in C++ and not in SQL, so that a '%' or '_' in a path cannot act as a
    // wildcard in the check itself.
    RowSetPtr rows = RunRowQuery("SELECT dirpath, filename, size, mtime FROM files ORDER BY dirpath, filename");
    std::vector<std::string> out;
    for (size_t i = 0; i < rows->RowCount(); ++i) {
      const Row& r = rows->RowAt(i);
      if (r[0].rfind(prefix, 0) != 0) continue;
      out.push_back(r[0].substr(prefix.size()) + "|" + r[1] + "|" + r[2] + "|" + r[3]);
    }
    // Sorted again because the joined text orders differently from the columns: the query puts "/"
    // before "/sub/", but "/sub/|two.txt" comes before "/|one.txt", since 's' is less than '|'.
    std::sort(out.begin(), out.end());
    return out;
  }

  // One side's scan as a search of its own.
  bool ScanAlone(Side side, const std::string& directory, WindowOps* window) {
    // A new Search for each call, so that one scan's state does not carry over to the next.
    Search search;
    return ScanTree(search, side, directory, window);
  }

  test::RecordingWindow window_;
  test::TempDir tree_;
};

// A folder's rows by name: every name found again however many there are,
// the first row of a name kept, names that only begin alike (or hold a
// zero byte) kept apart, and nothing left over once cleared.
TEST(DirectoryRowsTest, RowsFoundByNameAsAdded) {
  DirectoryRows::ByName rows;
  EXPECT_EQ(rows.Find("a"), nullptr);
  std::vector<std::string> names = {"", "a", "ab", std::string("a\0b", 3), "A", std::string(300, 'x')};
  for (int i = 0; i < 2000; ++i) names.push_back("f" + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < names.size(); ++i) {
      DirectoryRows::Row row;
      row.key = static_cast<int64_t>(i) + (round == 0 ? 0 : 100000);  // the second round's rows are not kept
      rows.Add(names[i], row);
    }
  }
  ASSERT_EQ(rows.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_NE(rows.Find(names[i]), nullptr) << i;
    EXPECT_EQ(rows.Find(names[i])->key, static_cast<int64_t>(i)) << i;
  }
  EXPECT_EQ(rows.Find("f2000"), nullptr);
  EXPECT_EQ(rows.Find(std::string("a\0", 2)), nullptr);
  std::vector<std::string> visited;
  rows.ForEach([&](std::string_view name, const DirectoryRows::Row&) { visited.emplace_back(name); });
  EXPECT_EQ(visited.size(), rows.size());
  EXPECT_EQ(visited[1], "a");
  EXPECT_FALSE(rows.AllSeen());
  rows.ForEach([&](std::string_view name, const DirectoryRows::Row&) { rows.Find(name)->seen = true; });
  EXPECT_TRUE(rows.AllSeen());
  rows.clear();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(rows.Find("a"), nullptr);
  rows.Add("a", DirectoryRows::Row{.key = 7});
  EXPECT_EQ(rows.Find("a")->key, 7);
}

TEST_F(ScanTest, NewKnownAndDeletedFiles) {
  tree_.WriteFile("A/one.txt", "1", 1000);
  tree_.WriteFile("A/sub/two.txt", "22", 2000);
  tree_.WriteFile("A/sub/deep/three.txt", "333", 3000);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  // Three new files, none known, three in all. The directory count is 2, for sub and sub/deep; the
  // root itself is not counted.
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "3(0)/3");
  EXPECT_EQ(window_.FieldText(IDC_DIRS_TOTAL_A), "2");
  EXPECT_EQ(window_.FieldText(IDC_DIRS_DONE_A), "2");
  const std::string root = tree_ / "A";
  EXPECT_EQ(Rows(root), (std::vector<std::string>{"/sub/deep/|three.txt|3|3000", "/sub/|two.txt|2|2000",
                                                  "/|one.txt|1|1000"}));
  // Remembered to tell an updated row from one that was deleted and inserted again.
  const std::string two_key = RunRowQuery("SELECT key FROM files WHERE filename = 'two.txt'")->Cell(0, 0);

  unlink((tree_ / "A/one.txt").c_str());
  tree_.WriteFile("A/sub/two.txt", "2222", 2500);
  tree_.WriteFile("A/four.txt", "4444", 4000);
  ASSERT_TRUE(ScanAlone(Side::kA, root, &window_));
  // four.txt is new, two.txt and three.txt are known; one.txt is gone from both the count and the
  // rows.
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "1(2)/3");
  EXPECT_EQ(Rows(root), (std::vector<std::string>{"/sub/deep/|three.txt|3|3000", "/sub/|two.txt|4|2500",
                                                  "/|four.txt|4|4000"}));
  // Known files keep their keys.
  EXPECT_EQ(RunRowQuery("SELECT key FROM files WHERE filename = 'two.txt'")->Cell(0, 0), two_key);
  EXPECT_NE(window_.AllLog().find("A - Added 1 new to already seen 2 files in directory " + root + "\r\n"),
            std::string::npos);
}

TEST_F(ScanTest, FieldsAfterThreeNewAndFiveKnown) {
  for (int i = 0; i < 5; ++i) tree_.WriteFile("B/old" + std::to_string(i), "x", 100);
  ASSERT_TRUE(ScanAlone(Side::kB, tree_ / "B", &window_));
  for (int i = 0; i < 3; ++i) tree_.WriteFile("B/new" + std::to_string(i), "y", 100);
  ASSERT_TRUE(ScanAlone(Side::kB, tree_ / "B", &window_));
  // The five old files are known from the first scan and the three others are new, hence 3(5)/8.
  // The log lines below give 0 directories because B has no subfolder.
  EXPECT_EQ(window_.FieldText(IDC_FILES_B), "3(5)/8");
  std::string log = window_.AllLog();
  EXPECT_NE(log.find("B - Scanning dirs in directory " + tree_ / "B" + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("B - Dir Scan: Files: 8 Dirs: 0 Time: "), std::string::npos);
  EXPECT_NE(log.find("B - File Scan: Files: 8 Dirs: 0 Time: "), std::string::npos);
  EXPECT_NE(log.find("B - Removing deleted files and old checksums\r\n"), std::string::npos);
  EXPECT_NE(log.find("Added 3 (5) files in directory " + tree_ / "B" + "\r\n"), std::string::npos);
}

TEST_F(ScanTest, NamesAreStoredByteForByte) {
  // The names hold an SQL quote, the LIKE wildcards, a pair that differs only in case, bytes that
  // are not valid UTF-8, and shell characters. Each must come back unchanged as its own row.
  const std::vector<std::string> names = {"O'Brien.txt", "100%.txt", "a_b.txt", "Report.txt", "report.txt",
                                          "caf\xe9\xff.bin", "semi;colon \"q\" [x]*?.txt"};
  for (const std::string& name : names) tree_.WriteFile("A/" + name, "data", 50);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back("/|" + name + "|4|50");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Rows(tree_ / "A"), expected);
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "7(0)/7");
}

TEST_F(ScanTest, SiblingTreesWithWildcardNamesStayApart) {
  // '_' and '%' are no wildcards here: a scan of one tree never marks or
  // sweeps the rows of another whose name they would match.
  for (const char* dir : {"my_docs", "my-docs", "my%docs", "myXdocs"}) tree_.WriteFile(std::string(dir) + "/f", "z", 7);
  // As LIKE patterns, my_docs and my%docs would each match all four names. All four trees have a
  // row before any file is deleted, so a sweep that reached too far would show.
  for (const char* dir : {"my_docs", "my-docs", "my%docs", "myXdocs"}) ASSERT_TRUE(ScanAlone(Side::kA, tree_ / dir, &window_));
  for (const char* dir : {"my-docs", "my%docs", "myXdocs"}) unlink((tree_ / (std::string(dir) + "/f")).c_str());
  // The scans of the three emptied trees must each remove their own row and leave that of my_docs,
  // which is scanned first and so exposed to all the later sweeps.
  for (const char* dir : {"my_docs", "my-docs", "my%docs", "myXdocs"}) ASSERT_TRUE(ScanAlone(Side::kA, tree_ / dir, &window_));
  EXPECT_EQ(Rows(tree_.path()), (std::vector<std::string>{"/my_docs/|f|1|7"}));
}

TEST_F(ScanTest, RootWithAndWithoutFinalSlashIsOneTree) {
  tree_.WriteFile("A/f", "abc", 9);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A/", &window_));
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  // Repeated slashes and a "." part must also lead to the same stored path. Rows is called without
  // a prefix below, so a second row under another spelling would be seen.
  ASSERT_TRUE(ScanAlone(Side::kA, tree_.path() + "//A/./", &window_));
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "0(1)/1");
  EXPECT_EQ(Rows(), (std::vector<std::string>{tree_ / "A/|f|3|9"}));
}

TEST_F(ScanTest, FileWithTimeZeroAndTimesOutsideThirtyTwoBitsAreKept) {
  // Zero must not pass for a missing time, -86400 is a day before 1970, and 5000000000 is beyond
  // even an unsigned 32-bit number, whose highest value is 4294967295.
  tree_.WriteFile("A/epoch", "e", 0);
  tree_.WriteFile("A/before", "b", -86400);
  tree_.WriteFile("A/future", "f", 5000000000LL);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  // The second scan must find all three rows again, which gives 0(3)/3, and neither add nor sweep
  // any.
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "0(3)/3");
  EXPECT_EQ(Rows(tree_ / "A"),
            (std::vector<std::string>{"/|before|1|-86400", "/|epoch|1|0", "/|future|1|5000000000"}));
}

TEST_F(ScanTest, HostileEntriesNeitherHangNorCount) {
  tree_.WriteFile("A/real.txt", "r", 10);
  tree_.WriteFile("A/Thumbs.db", "t", 10);
  tree_.WriteFile("A/thumbs.db", "t", 10);
  tree_.MakeDirs("A/dir");
  // This link leads from A/dir back to A, so a walk that followed it blindly would never end.
  ASSERT_EQ(symlink("..", (tree_ / "A/dir/loop").c_str()), 0);
  ASSERT_EQ(symlink("real.txt", (tree_ / "A/link.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing", (tree_ / "A/dangling").c_str()), 0);
  // Reading /dev/zero has no end, and opening a fifo for reading can block until a writer comes,
  // so both must be left out by their type.
  ASSERT_EQ(symlink("/dev/zero", (tree_ / "A/zero").c_str()), 0);
  ASSERT_EQ(mkfifo((tree_ / "A/fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = tree_ / "A/sock";
  // A socket address holds only a short path. Under a long temporary folder the socket is left out
  // and the expected rows stay the same.
  if (socket_path.size() < sizeof address.sun_path) {
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  close(sock);
  // link.txt is listed with the size and time of its target. Thumbs.db is left out while thumbs.db
  // stays, so that rule looks at the case of the letters.
  EXPECT_EQ(Rows(tree_ / "A"),
            (std::vector<std::string>{"/|link.txt|1|10", "/|real.txt|1|10", "/|thumbs.db|1|10"}));
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "3(0)/3");
  std::string log = window_.AllLog();
  EXPECT_NE(log.find("Not entered, link cycle: " + tree_ / "A/dir/loop"), std::string::npos);
  EXPECT_NE(log.find("A - Skipped " + tree_ / "A/dangling"), std::string::npos);
}

// The count lists a tree's folders on several threads: its totals are the
// record walk's, whichever thread took which folder, and a folder that
// cannot be opened, a link cycle, a link to a folder and a name that is no
// file of the tree count as the record walk counts them.
TEST_F(ScanTest, CountOfAWideTreeOnSeveralThreadsIsTheRecordWalksCount) {
  for (int i = 0; i < 200; ++i)
    for (int k = 0; k < 3; ++k) tree_.WriteFile("A/d" + std::to_string(i) + "/e" + std::to_string(k) + "/f", "x", 10);
  tree_.WriteFile("A/d7/Thumbs.db", "t", 10);
  tree_.WriteFile("A/locked/inside/f", "x", 10);
  ASSERT_EQ(symlink("../d1", (tree_ / "A/d2/to_d1").c_str()), 0);
  ASSERT_EQ(symlink("..", (tree_ / "A/d3/e0/up").c_str()), 0);
  test::ReplaceSystemCalls([](SystemCalls& calls) {
    calls.openat = [real = calls.openat](int dir, const char* name, int flags, mode_t mode) {
      if (std::string(name) == "inside") {
        errno = EACCES;
        return -1;
      }
      return real(dir, name, flags, mode);
    };
  });
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  // 200 + 600 folders, locked and inside, to_d1 and its three; 600 files
  // and the three seen again through to_d1.
  EXPECT_EQ(window_.FieldText(IDC_DIRS_TOTAL_A), "806");
  EXPECT_EQ(window_.FieldText(IDC_DIRS_DONE_A), "806");
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "603(0)/603");
  EXPECT_TRUE(SearchIncomplete());
  const std::string log = window_.AllLog();
  EXPECT_NE(log.find("A - Dir Scan: Files: 603 Dirs: 806 "), std::string::npos);
  EXPECT_NE(log.find("Not entered, link cycle: " + tree_ / "A/d3/e0/up"), std::string::npos);
}

TEST_F(ScanTest, DeepTreeNeedsNeitherStackNorDescriptors) {
  // With one open descriptor for each level, 2000 levels would pass the common limit of 1024 for a
  // process.
  constexpr int kDepth = 2000;
  std::string relative = "A";
  for (int i = 0; i < kDepth; ++i) relative += "/d";
  test::MakeDeepChain(tree_ / "A", kDepth, "d", "bottom.txt", "deep");
  tree_.WriteFile("A/top.txt", "top", 77);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  EXPECT_EQ(window_.FieldText(IDC_DIRS_TOTAL_A), std::to_string(kDepth));
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "2(0)/2");
  // The stored dirpath is the full path of the deepest folder plus its final slash, hence the 1
  // added. Its length shows that the path was not cut.
  EXPECT_EQ(RunRowQuery("SELECT length(dirpath) FROM files WHERE filename = 'bottom.txt'")->Cell(0, 0),
            std::to_string((tree_ / relative).size() + 1));
}

// A root gone since the search began (an unmounted disk) is not scanned:
// the search is incomplete and the tree's rows, checksums and all, stay.
TEST_F(ScanTest, MissingRootIsReportedAndItsRowsKept) {
  tree_.WriteFile("A/f", "x", 1);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  ASSERT_EQ(rename((tree_ / "A").c_str(), (tree_ / "gone").c_str()), 0);
  // Cleared so that the flag checked below can only come from the scan that follows.
  ClearSearchIncomplete();
  // A missing root still returns true; the incomplete search is told by the flag and the log line
  // alone.
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  EXPECT_TRUE(SearchIncomplete());
  EXPECT_NE(window_.AllLog().find("A - Directory A does not exist: " + tree_ / "A" + "\r\n"), std::string::npos);
  EXPECT_EQ(Rows(tree_ / "A"), std::vector<std::string>{"/|f|1|1"});
}

// Damage a statement met during the scan (noted here before it, as a
// read of a damaged page would note it): nothing of the scan is committed
// into the file, which is to be kept aside as it was found.
TEST_F(ScanTest, ScanOfADamagedCatalogueCommitsNothing) {
  tree_.WriteFile("A/f", "x", 1);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  tree_.WriteFile("A/g", "yy", 2);
  ASSERT_EQ(unlink((tree_ / "A/f").c_str()), 0);
  NoteCatalogueDamage("a page of the catalogue is damaged");
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  ResetCatalogueFailures();
  EXPECT_EQ(Rows(tree_ / "A"), std::vector<std::string>{"/|f|1|1"});
}

// A checksum is kept only while the file shows the state it was computed
// from; one without a recorded state (an earlier release's) is cleared.
TEST_F(ScanTest, ScanKeepsOnlyChecksumsOfTheFilesPresentState) {
  tree_.WriteFile("A/same", "1", 1000);
  tree_.WriteFile("A/unknown", "2", 1000);
  tree_.WriteFile("A/touched", "3", 1000);
  tree_.WriteFile("A/moved", "4", 1000);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  for (const char* name : {"same", "touched", "moved"}) {
    struct stat st {};
    ASSERT_EQ(stat((tree_ / "A/" + name).c_str(), &st), 0);
    // Writes the state that a checksum belongs to: size, both times in nanoseconds, and inode. A
    // time of 1000 s with no fraction is stored as 1000000000000.
    RunOnce("UPDATE files SET checksum = 'C', hashedsize = " + std::to_string(st.st_size) +
            ", hashedmtimens = " + std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) +
            ", hashedctimens = " + std::to_string(st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec) +
            ", hashedinode = " + std::to_string(st.st_ino) + " WHERE filename = '" + name + "'");
  }
  RunOnce("UPDATE files SET checksum = 'C' WHERE filename = 'unknown'");
  ASSERT_EQ(chmod((tree_ / "A/touched").c_str(), 0600), 0);  // only its ctime moves
  // The replacement has the same size and time as the old file. It is written while the old one
  // still exists, so the two cannot share an inode, and the rename puts it in the old one's place.
  tree_.WriteFile("A/moved.new", "4", 1000);
  ASSERT_EQ(rename((tree_ / "A/moved.new").c_str(), (tree_ / "A/moved").c_str()), 0);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  RowSetPtr rows = RunRowQuery("SELECT filename, checksum FROM files ORDER BY filename");
  ASSERT_EQ(rows->RowCount(), 4u);
  // Only "same" still matches in every part of its state. The other rows stay but lose their
  // checksum.
  EXPECT_EQ(rows->RowAt(0), (Row{"moved", ""}));
  EXPECT_EQ(rows->RowAt(1), (Row{"same", "C"}));
  EXPECT_EQ(rows->RowAt(2), (Row{"touched", ""}));
  EXPECT_EQ(rows->RowAt(3), (Row{"unknown", ""}));
}

TEST_F(ScanTest, RowsFollowTheTreeAcrossRepeatScans) {
  tree_.WriteFile("A/keep", "k", 100);
  tree_.WriteFile("A/grows", "g", 200);
  tree_.WriteFile("A/touched", "t", 300);
  tree_.WriteFile("A/gone/x", "x", 400);
  tree_.WriteFile("A/gone/deeper/y", "y", 500);
  tree_.WriteFile("A/old name/z", "z", 600);
  const std::string root = tree_ / "A";
  ASSERT_TRUE(ScanAlone(Side::kA, root, &window_));
  ASSERT_EQ(Rows(root).size(), 6u);

  tree_.WriteFile("A/grows", "gg", 200);     // size changed, time kept
  tree_.WriteFile("A/touched", "T", 301);    // time changed, size kept
  ASSERT_EQ(system(("rm -r '" + root + "/gone'").c_str()), 0);
  ASSERT_EQ(rename((root + "/old name").c_str(), (root + "/new name").c_str()), 0);
  tree_.WriteFile("A/new name/fresh", "fff", 700);
  ASSERT_TRUE(ScanAlone(Side::kA, root, &window_));
  // keep, grows and touched are known. fresh is new, and so is z, because rows are matched by
  // folder path and a renamed folder gives its files new ones. Hence 2(3)/5.
  EXPECT_EQ(window_.FieldText(IDC_FILES_A), "2(3)/5");
  EXPECT_EQ(Rows(root), (std::vector<std::string>{"/new name/|fresh|3|700", "/new name/|z|1|600", "/|grows|2|200",
                                                  "/|keep|1|100", "/|touched|1|301"}));
  // The query returns a row only for a path that is stored more than once, so no rows means no
  // duplicates.
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files GROUP BY dirpath, filename HAVING count(*) > 1")->RowCount(), 0u);
}

// One tree inside the other, both sides scanned at once, several times: the
// inner directories are entered by both sides and must keep one row per file.
TEST_F(ScanTest, TreeInsideTheOtherKeepsOneRowPerFile) {
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 30; ++f) tree_.WriteFile("B/A/d" + std::to_string(d) + "/f" + std::to_string(f), "x", 10);
  tree_.WriteFile("B/own", "o", 10);
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "B/A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  comparisons = 0;
  SetCompareWorker([](WorkOrder) {
    ++comparisons;
    return WorkerEnd::kDone;
  });
  for (int search = 1; search <= 5; ++search) {
    // Removing d7 before the fourth search makes both sides sweep the same rows at the same time.
    if (search == 4) {
      ASSERT_EQ(system(("rm -r '" + tree_ / "B/A/d7" + "'").c_str()), 0);
    }
    DoScanDir(&window_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait relies on the worker count not falling to zero between the last scan and the
    // comparison. The deadline turns a hang into a failed assertion.
    while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(comparisons, search);
    // 20 folders of 30 files and B/own make 601; without the 30 files of d7, 571 are left.
    const size_t expected = search < 4 ? 601u : 571u;
    EXPECT_EQ(Rows(tree_ / "B").size(), expected) << "search " << search;
    EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files GROUP BY dirpath, filename HAVING count(*) > 1")->RowCount(),
              0u);
  }
}

// A directory's rows are read when the walk enters it; before it leaves,
// another scan may delete one of them and a new row may take the freed key
// (SQLite gives a new row the highest key plus one). Writes by key must not
// touch that other file's row.
TEST_F(ScanTest, KeyGivenToAnotherFileMeanwhileIsLeftAlone) {
  tree_.WriteFile("A/x/old", "o", 100);
  tree_.WriteFile("A/x/kept", "k", 100);
  ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  const std::string dir = tree_ / "A/x/";
  for (const char* gone_name : {"old", "kept"}) {
    SCOPED_TRACE(gone_name);
    Search search;
    FileRecorder recorder(&search);
    DirectoryRows known;
    recorder.LoadDirectory(dir, &known);
    ASSERT_TRUE(known.loaded);
    ASSERT_NE(known.rows.Find(gone_name), nullptr);
    const std::string key = std::to_string(known.rows.Find(gone_name)->key);
    // The other scan: the row goes, and a file elsewhere gets its key.
    RunOnce("DELETE FROM files WHERE key = " + key);
    RunOnce("INSERT INTO files ( key, dirpath, filename, size, mtime ) VALUES ( " + key +
            ", '/elsewhere/', 'other', 7, 7 )");
    // "kept" is found with a new time; "old" is not found at all.
    std::vector<Recorded> results;
    recorder.RecordFiles(tree_ / "A", &known, {{"kept", 1, 200}}, &results);
    recorder.ForgetUnseen(&known);
    RowSetPtr row = RunRowQuery("SELECT dirpath, filename, size, mtime FROM files WHERE key = " + key);
    ASSERT_EQ(row->RowCount(), 1u) << "the other file's row was deleted";
    EXPECT_EQ(row->RowAt(0), (Row{"/elsewhere/", "other", "7", "7"}));
    RunOnce("DELETE FROM files WHERE key = " + key);
    ASSERT_TRUE(ScanAlone(Side::kA, tree_ / "A", &window_));
  }
}

// GO asks whether each backup is there before its scans begin, on the
// window's thread: a backup folder that holds anything is there, and the
// catalogue, whose opening checks the whole file (seconds at a million
// files), is left to be opened beside the scans.
TEST_F(ScanTest, ABackupThatIsThereOpensNoCatalogueBeforeTheScans) {
  tree_.WriteFile("B/f", "x", 5);
  tree_.MakeDirs("Empty");
  ASSERT_EQ(CatalogueConnection(), nullptr);
  EXPECT_EQ(BackupNotMountedSince(tree_ / "B"), 0);
  EXPECT_EQ(CatalogueConnection(), nullptr);
  // An empty folder may be a disk's mount point left behind: the catalogue
  // says, and is opened for it.
  EXPECT_EQ(BackupNotMountedSince(tree_ / "Empty"), 0);
  EXPECT_NE(CatalogueConnection(), nullptr);
}

TEST(FileType, AsTheExtensionRuleSays) {
  struct Case {
    const char* name;
    // The type runs from the last dot to the end. A space after that dot, as in "notes.v 2", means
    // no type, while one before it, as in "a b.txt", does no harm.
    const char* type;
  } cases[] = {{"archive.tar.gz", ".gz"}, {"README", ""}, {".profile", ".profile"}, {"notes.v 2", ""},
               {"a b.txt", ".txt"}, {"trailing.", "."}};
  for (const Case& c : cases) EXPECT_EQ(FileTypeOf(c.name), c.type) << c.name;
}

// The comparison stand-in: counts the comparisons and which search started them.

TEST_F(ScanTest, GoDuringRunningScansGivesExactlyOneComparison) {
  for (int i = 0; i < 3000; ++i) tree_.WriteFile("A/d" + std::to_string(i % 30) + "/f" + std::to_string(i), "x", 5);
  tree_.WriteFile("B/f", "x", 5);
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  comparisons = 0;
  SetCompareWorker([](WorkOrder order) {
    EXPECT_TRUE(order);
    ++comparisons;
    return WorkerEnd::kDone;
  });
  // Each listing takes a while, so that every GO comes while the scans
  // of the search before it still run.
  test::ReplaceSystemCalls([](SystemCalls& calls) {
    calls.list_directory = [real = calls.list_directory](int fd, std::vector<DirectoryEntry>* entries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return real(fd, entries);
    };
  });
  for (int go = 0; go < 5; ++go) {
    DoScanDir(&window_);
    std::this_thread::sleep_for(std::chrono::milliseconds(go * 3));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (comparisons == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Every worker of the earlier searches has ended; only the last search compared.
  while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test::RestoreSystemCalls();
  EXPECT_EQ(comparisons, 1);
  const std::string files = window_.FieldText(IDC_FILES_A);
  ASSERT_NE(files.find('('), std::string::npos);
  EXPECT_EQ(std::stoi(files) + std::stoi(files.substr(files.find('(') + 1)), 3000) << files;
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files")->Cell(0, 0), "3001");
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE mtime IS NULL")->Cell(0, 0), "0");
}

// The lines of the folders a walk is done with are logged together, but
// none waits for the walk to leave a folder it is slow to read: the line
// of the folder listed before it is in the log while it is being listed.
TEST_F(ScanTest, FolderLinesAreLoggedWhileTheWalkWaitsInASlowFolder) {
  for (const char* folder : {"d1", "d2", "d3", "d4"}) tree_.WriteFile(std::string("A/") + folder + "/f", "x", 5);
  tree_.WriteFile("B/g", "y", 5);
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  SetCompareWorker([](WorkOrder) { return WorkerEnd::kDone; });
  struct Slow {
    std::mutex mutex;
    std::condition_variable changed;
    int listed = 0;  // folders of A below its root
    bool waiting = false;
    bool released = false;
  };
  auto slow = std::make_shared<Slow>();
  const std::string tree_a = tree_ / "A";
  test::ReplaceSystemCalls([slow, tree_a](SystemCalls& calls) {
    calls.list_directory = [real = calls.list_directory, slow, tree_a](int fd, std::vector<DirectoryEntry>* entries) {
      if (test::InsideFolder(fd, tree_a)) {
        std::unique_lock<std::mutex> lock(slow->mutex);
        if (++slow->listed == 2) {  // the second folder below the root waits
          slow->waiting = true;
          slow->changed.notify_all();
          slow->changed.wait_for(lock, std::chrono::seconds(10), [&] { return slow->released; });
        }
      }
      return real(fd, entries);
    };
  });
  DoScanDir(&window_);
  {
    std::unique_lock<std::mutex> lock(slow->mutex);
    ASSERT_TRUE(slow->changed.wait_for(lock, std::chrono::seconds(20), [&] { return slow->waiting; }));
  }
  const std::string line = "files in directory " + tree_a + "/d";
  bool logged = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
       !logged && std::chrono::steady_clock::now() < deadline;) {
    for (const std::string& logged_line : window_.LogLines())
      if (logged_line.find(line) != std::string::npos) logged = true;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(slow->mutex);
    slow->released = true;
  }
  slow->changed.notify_all();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  test::RestoreSystemCalls();
  EXPECT_TRUE(logged) << window_.AllLog();
}

TEST_F(ScanTest, ScansEndingTogetherStartOneComparisonEachSearch) {
  // Empty folders let both scans end almost together, which is when both of them, or neither,
  // might start the comparison. Thirty rounds give that moment many chances.
  tree_.MakeDirs("A");
  tree_.MakeDirs("B");
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  comparisons = 0;
  SetCompareWorker([](WorkOrder) {
    ++comparisons;
    return WorkerEnd::kDone;
  });
  for (int search = 1; search <= 30; ++search) {
    DoScanDir(&window_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(comparisons, search);
    ASSERT_EQ(RunningWorkerCount(), 0);
  }
}

// A worker thread the system refuses (either scan, or the comparison)
// ends the search with its reason said; nothing waits for it for ever.
TEST_F(ScanTest, RefusedWorkerThreadEndsTheSearchRefused) {
  tree_.WriteFile("A/f", "x", 5);
  tree_.WriteFile("B/g", "y", 5);
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  SetCompareWorker([](WorkOrder) {
    ++comparisons;
    return WorkerEnd::kDone;
  });
  // A search starts its threads in this order: the two scans as 1 and 2, then the comparison as 3.
  for (int refused : {1, 2, 3}) {
    SCOPED_TRACE(refused);
    comparisons = 0;
    RefuseWorkerThreadForTest(refused);
    DoScanDir(&window_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for both conditions, as the workers may be gone before the refusal is recorded, or
    // still be ending after it.
    while ((RunningWorkerCount() > 0 || !SearchRefused()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(SearchRefused());
    EXPECT_EQ(RunningWorkerCount(), 0);
    EXPECT_EQ(comparisons, 0);
    EXPECT_NE(window_.LogBoxText().find("refused a new thread"), std::string::npos) << window_.LogBoxText();
    RefuseWorkerThreadForTest(0);
    // The next search runs as ever.
    DoScanDir(&window_);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((RunningWorkerCount() > 0 || comparisons == 0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly one comparison, and no refusal left over: the new search does not inherit the state
    // of the refused one.
    EXPECT_EQ(comparisons, 1);
    EXPECT_FALSE(SearchRefused());
  }
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

TEST(FolderNameOfAPath, LastNameWithOrWithoutTheFinalSlash) {
  const struct {
    const char* path;
    // A lone "/" has no name before its slash and is returned whole, and an empty path gives an
    // empty name.
    const char* name;
  } cases[] = {{"/home/me/Pictures", "Pictures"}, {"/home/me/Pictures/", "Pictures"}, {"/x", "x"},
               {"/", "/"},                        {"relative", "relative"},            {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(FolderName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace varnotel
