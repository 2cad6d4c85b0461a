// Trees that change under a running search: files and directories that
// vanish or grow between the listing, the recording and the hashing, and a
// close while checksums are being computed. The search must go on, say what
// it could not read, and never take a file for copied on partial knowledge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "compare/results.h"
#include "compare/unmatched.h"
#include "hash/hash_pool.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/directory_reader.h"
#include "scan/scan_worker.h"
#include "scan/tree_scan.h"
#include "tests/recording_window.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {
namespace {

class MovingTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetSearchStateForTest();
    SetCompareWorker(CompareWorker);
    SetMessageBoxHandler([this](const std::string& caption, const std::string&) {
      std::lock_guard<std::mutex> lock(boxes_mutex_);
      boxes_.push_back(caption);
    });
    testing::internal::CaptureStdout();
    window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
    window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  }
  void TearDown() override {
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stdout);
    SetMessageBoxHandler(nullptr);
    SetCatalogueCacheForTest(0);
    SetHashingThreadsForTest(0);
    ASSERT_TRUE(StopAndWaitForAllWorkers(10000));
    test::RestoreSystemCalls();
    SetCompareWorker(nullptr);
    ResetCatalogueForTest();
  }

  // Runs one whole search and returns the full paths it reports, sorted.
  std::vector<std::string> Search(bool full) {
    window_.SetFullChecksums(full);
    ClearSearchIncomplete();
    DoScanDir(&window_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(RunningWorkerCount(), 0) << "the search did not end";
    std::vector<std::string> found;
    MutexLock lock(&ShownResults.mutex);
    if (ShownResults.rows)
      for (size_t i = 0; i < ShownResults.rows->RowCount(); ++i)
        found.push_back(std::string(ShownResults.rows->RowAt(i).dirpath()) + std::string(ShownResults.rows->RowAt(i).filename()));
    std::sort(found.begin(), found.end());
    return found;
  }

  // Writes n files into A and beside each a file of the same size but
  // another time into B (so every pair needs its checksums); the copy of
  // each file for which differs(i) holds has another last byte. Returns
  // those files of A, the ones without a copy, sorted.
  std::vector<std::string> WritePairsNeedingChecksums(int n, const std::string& tag,
                                                      const std::function<bool(int)>& differs) {
    std::vector<std::string> without_copy;
    for (int i = 0; i < n; ++i) {
      const std::string number = std::to_string(i);
      const std::string content = tag + " " + number + std::string(100 + i, '.');
      tree_.WriteFile("A/f" + number, content, 1000);
      std::string copy = content;
      if (differs(i)) {
        copy.back() = '!';
        without_copy.push_back(tree_ / ("A/f" + number));
      }
      tree_.WriteFile("B/g" + number, copy, 2000);
    }
    std::sort(without_copy.begin(), without_copy.end());
    // A file hashed within its file system's time granularity of its last
    // change keeps its checksum for that search only: let the files age.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return without_copy;
  }

  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> lock(boxes_mutex_);
    return boxes_;
  }

  test::RecordingWindow window_;
  test::TempDir tree_;
  std::mutex boxes_mutex_;
  std::vector<std::string> boxes_;
};

// Runs change once, right after the walk that records files has listed
// folder (the walk that only counts lists it first), before any of its
// entries is handled.
void AfterRecordWalkLists(const std::string& folder, std::function<void()> change) {
  auto listings = std::make_shared<std::atomic<int>>(0);
  test::ReplaceSystemCalls([&](SystemCalls& calls) {
    calls.list_directory = [folder, change, listings, real = calls.list_directory](
                               int fd, std::vector<DirectoryEntry>* entries) {
      const int result = real(fd, entries);
      if (DescriptorPath(fd) == folder && ++*listings == 2) change();
      return result;
    };
  });
}

// Each case: A/x has exactly one copy in B, and something happens to that
// copy while the search runs, so A/x must be reported.
struct MovingCase {
  const char* name;
  const char* copy;           // the copy of A/x, relative to the tree
  int64_t copy_time;          // the copy's time; A/x has 1000
  bool searched_before;       // an undisturbed search has recorded the copy first
  const char* box;            // a box that must be shown, or nullptr
  const char* log_fragment;   // a log line part that must appear, or nullptr
  // Sets up what happens to the copy during the search; tree is the
  // trees' folder, copy the copy's full path.
  void (*disturb)(const std::string& tree, const std::string& copy);
};

const MovingCase kCases[] = {
    {"file deleted after its directory was listed", "B/copy", 1000, false, nullptr, "B - Skipped ",
     [](const std::string& tree, const std::string& copy) {
       AfterRecordWalkLists(tree + "/B", [copy] { unlink(copy.c_str()); });
     }},
    {"directory removed during the walk", "B/sub/copy", 1000, true, "FindFirstFileW", nullptr,
     [](const std::string& tree, const std::string&) {
       AfterRecordWalkLists(tree + "/B", [sub = tree + "/B/sub"] { std::system(("rm -r '" + sub + "'").c_str()); });
     }},
    {"file deleted between the scan and its hashing", "B/copy", 2000, false, "CalcCheckSumAndUpdate - ", nullptr,
     [](const std::string&, const std::string& copy) {
       SetCompareWorker([copy](WorkOrder order) {
         unlink(copy.c_str());
         return CompareWorker(std::move(order));
       });
     }},
    {"file that grows while it is hashed", "B/copy", 2000, false, "CalcCheckSumAndUpdate - ",
     "The file changed while it was being read", [](const std::string&, const std::string& copy) {
       auto grown = std::make_shared<std::atomic<bool>>(false);
       test::ReplaceRead([copy, grown](int fd, void* buffer, size_t count) -> ssize_t {
         // The first read of the copy: the file grows while it is open.
         if (DescriptorPath(fd) == copy && !grown->exchange(true)) {
           int out = open(copy.c_str(), O_WRONLY | O_APPEND);
           if (out >= 0) {
             EXPECT_EQ(write(out, "more", 4), 4);
             close(out);
           }
         }
         return ::read(fd, buffer, count);
       });
     }},
    // Refused by the system: the same for every user running the test.
    {"folder of B that cannot be entered", "B/sub/copy", 1000, false, "FindFirstFileW",
     "1 item of Directory B could not be read", [](const std::string&, const std::string&) {
       test::ReplaceSystemCalls([](SystemCalls& calls) { calls.openat = FailingCallOnPath(calls.openat, "sub", EACCES); });
     }},
    {"copy that cannot be opened to be hashed", "B/copy", 2000, false, "CalcCheckSumAndUpdate - ",
     "1 item of Directory B could not be read", [](const std::string&, const std::string& copy) {
       test::RefuseOpening(copy, EACCES);
     }},
    // Another program adds a row to B meanwhile, so both trees are scanned
    // again; the copy's folder is gone by then. The second scan of B must
    // sweep the folder's rows, though the first scan entered it.
    {"folder removed before the scans start over", "B/sub/copy", 1000, false, nullptr,
     "both trees are scanned again", [](const std::string& tree, const std::string&) {
       SetCompareWorker([tree](WorkOrder order) {
         std::system(("rm -r '" + tree + "/B/sub'").c_str());
         EXPECT_EQ(RunOnce("INSERT INTO files ( dirpath, filename, size, mtime ) VALUES ( '" + tree +
                           "/B/stray/', 'stray', 7, 7 )"),
                   SQLITE_OK);
         return CompareWorker(std::move(order));
       });
     }},
};

class MovingCopy : public MovingTreeTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(MovingCopy, FileOfAWhoseCopyMovesIsReported) {
  const MovingCase& c = kCases[std::get<0>(GetParam())];
  const bool full = std::get<1>(GetParam());
  SCOPED_TRACE(c.name);
  const std::string content(300, 'x');
  tree_.WriteFile("A/x", content, 1000);
  tree_.WriteFile(c.copy, content, c.copy_time);
  tree_.WriteFile("B/unrelated", "u", 5);
  const std::string copy = tree_ / c.copy;
  if (c.searched_before) {
    ASSERT_TRUE(Search(full).empty());
  }

  c.disturb(tree_.path(), copy);

  EXPECT_EQ(Search(full), std::vector<std::string>{tree_ / "A/x"});
  if (c.box != nullptr) {
    std::vector<std::string> boxes = Boxes();
    EXPECT_NE(std::find(boxes.begin(), boxes.end(), c.box), boxes.end()) << c.box;
  }
  if (c.log_fragment != nullptr) {
    EXPECT_NE(window_.AllLog().find(c.log_fragment), std::string::npos);
  }
  EXPECT_EQ(RunRowQuery("PRAGMA integrity_check")->Cell(0, 0), "ok");
}

INSTANTIATE_TEST_SUITE_P(Cases, MovingCopy, ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kCases))), ::testing::Bool()),
                         [](const auto& param_info) {
                           std::string name = kCases[std::get<0>(param_info.param)].name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name + (std::get<1>(param_info.param) ? "_full" : "_normal");
                         });

// A close while checksums are computed ends the search within the time the
// dialog gives it, leaves a sound catalogue, and the next search finds what
// an undisturbed one finds.
TEST_F(MovingTreeTest, CloseDuringChecksumPass) {
  const std::vector<std::string> expected = WritePairsNeedingChecksums(40, "content", [](int i) { return i % 2 == 1; });

  std::atomic<int> reads{0};
  test::ReplaceRead([&reads](int fd, void* buffer, size_t count) -> ssize_t {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return ::read(fd, buffer, count);
  });
  window_.SetFullChecksums(false);
  DoScanDir(&window_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (reads < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(reads.load(), 5) << "the checksum pass did not start";

  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(StopAndWaitForAllWorkers(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
  test::RestoreSystemCalls();
  EXPECT_EQ(RunRowQuery("PRAGMA integrity_check")->Cell(0, 0), "ok");

  EXPECT_EQ(Search(false), expected);
  EXPECT_EQ(Search(true), expected);
}

// A file whose size the other side lacks cannot have a copy there: it is
// missing without being read, on either side and in either mode.
TEST_F(MovingTreeTest, SizesTheOtherSideLacksAreNeverHashed) {
  tree_.WriteFile("A/alone", "no file of B has this size", 100);
  tree_.WriteFile("A/pair", "pair", 100);
  tree_.WriteFile("B/other", "riap", 900);   // same size as A/pair, other content
  tree_.WriteFile("B/big", std::string(5000, 'b'), 900);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "normal");
    RunOnce("UPDATE files SET checksum = NULL");
    EXPECT_EQ(Search(full), (std::vector<std::string>{tree_ / "A/alone", tree_ / "A/pair"}));
    EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "1/1");
    EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_B), "1/1");
    EXPECT_EQ(RunRowQuery("SELECT filename FROM files WHERE checksum <> '' ORDER BY filename")->RowCount(), 2u);
  }
  // Against an empty B nothing at all is read.
  ASSERT_EQ(system(("rm -r '" + tree_ / "B" + "' && mkdir '" + tree_ / "B" + "'").c_str()), 0);
  RunOnce("UPDATE files SET checksum = NULL");
  EXPECT_EQ(Search(false), (std::vector<std::string>{tree_ / "A/alone", tree_ / "A/pair"}));
  EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "0/0");
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum <> ''")->Cell(0, 0), "0");
}

// Checksums whose pages outgrow the shared connection's cache make its
// transaction hold the catalogue until it commits. The second test's
// readers, which hold off the commits while they read, must not wait for
// it: the search ends at once with the right list (a large tree took two
// minutes, the readers' longest wait). The files are read slowly, so that
// the pass hands chunks of checksums over before it ends and the last
// transaction is still open when the second test begins.
TEST_F(MovingTreeTest, ChecksumsOutgrowingTheCacheLockNoReaderOut) {
  SetCatalogueCacheForTest(64);
  SetHashingThreadsForTest(2);
  const std::vector<std::string> without_copy =
      WritePairsNeedingChecksums(1500, "outgrown", [](int i) { return i % 100 == 7; });
  test::ReplaceRead([](int fd, void* buffer, size_t count) -> ssize_t {
    std::this_thread::sleep_for(std::chrono::microseconds(1200));
    return ::read(fd, buffer, count);
  });
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "normal");
    RunOnce("UPDATE files SET checksum = NULL");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Search(full), without_copy);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_FALSE(SearchIncomplete());
  }
}

// A file of A with the size and time of a file of B counts as copied by the
// quick test; when another file of that size has no copy, the size is
// hashed, and the first file must then match by content or be listed.
TEST_F(MovingTreeTest, FileCopiedByTimeIsTestedAgainOnceItsSizeIsHashed) {
  tree_.WriteFile("A/f1", "aaaa", 1000);
  tree_.WriteFile("B/g", "bbbb", 1000);  // same size and time as f1, other content
  tree_.WriteFile("A/f2", "cccc", 3000);  // same size, no file of B has its time
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Search(false), (std::vector<std::string>{tree_ / "A/f1", tree_ / "A/f2"}));
  EXPECT_EQ(Search(false), (std::vector<std::string>{tree_ / "A/f1", tree_ / "A/f2"}));  // from kept checksums
}

// Files that look changed at the moment they are hashed keep no checksum
// in the catalogue: the second test must judge them by the checksums the
// pass has just computed, with the same answer as for files long settled.
TEST_F(MovingTreeTest, FilesHashedTooSoonAfterAChangeAreJudgedByTheirFreshChecksums) {
  const std::vector<std::string> expected = WritePairsNeedingChecksums(12, "soon", [](int i) { return i % 4 == 1; });
  // A file's change time reads as the moment it was first looked at while
  // open: the opening and closing looks agree, so the file is hashed, but
  // too soon after that change for its checksum to be kept.
  struct Looks {
    std::mutex mutex;
    std::map<std::pair<int, ino_t>, timespec> first;
  };
  auto looks = std::make_shared<Looks>();
  const std::string folder = tree_.path();
  test::ReplaceSystemCalls([folder, looks](SystemCalls& calls) {
    calls.fstat = [folder, looks, real = calls.fstat](int fd, struct stat* st) {
      const int result = real(fd, st);
      if (result == 0 && S_ISREG(st->st_mode) && test::InsideFolder(fd, folder)) {
        std::lock_guard<std::mutex> lock(looks->mutex);
        auto [look, added] = looks->first.try_emplace({fd, st->st_ino});
        if (added) clock_gettime(CLOCK_REALTIME, &look->second);
        st->st_ctim = look->second;
      }
      return result;
    };
  });
  for (bool full : {false, true}) {
    RunOnce("DELETE FROM files");
    {
      std::lock_guard<std::mutex> lock(looks->mutex);
      looks->first.clear();
    }
    EXPECT_EQ(Search(full), expected) << (full ? "full" : "normal");
    EXPECT_FALSE(SearchIncomplete());
    EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum IS NOT NULL")->Cell(0, 0), "0");
  }
}

// Values this program never stores (a size or time that is not a whole
// number, a checksum that is not text) never make a copy: such a file of A
// is listed, and such a file of B is no copy of anything.
TEST_F(MovingTreeTest, OddValuesInTheCatalogueNeverHideAFile) {
  tree_.WriteFile("A/f1", "aaaa", 1000);
  tree_.WriteFile("A/f2", "cccc", 2000);
  tree_.WriteFile("B/g1", "aaaa", 1000);
  tree_.WriteFile("B/g2", "cccc", 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const struct {
    const char* name;
    const char* sql;
    std::vector<std::string> expected;
  } cases[] = {
      {"size of A not whole", "UPDATE files SET size = 4.5 WHERE filename = 'f2'", {tree_ / "A/f2"}},
      {"time of A not whole", "UPDATE files SET mtime = 2000.5 WHERE filename = 'f2'", {tree_ / "A/f2"}},
      {"size of B not whole", "UPDATE files SET size = 4.5 WHERE filename = 'g2'", {tree_ / "A/f2"}},
      {"time of B not whole", "UPDATE files SET mtime = 2000.5 WHERE filename = 'g2'", {tree_ / "A/f2"}},
  };
  for (bool full : {false, true}) {
    for (const auto& c : cases) {
      RunOnce("DELETE FROM files");
      ASSERT_TRUE(Search(full).empty()) << c.name;
      RunOnce(c.sql);
      EXPECT_EQ(Search(full), c.expected) << c.name << (full ? ", full" : ", normal");
    }
  }
}

// Candidates are read a slice at a time: slices of 3 rows must hash every
// candidate once, count them all in the progress field, and find what one
// slice finds.
TEST_F(MovingTreeTest, CandidatesReadInSlicesGiveTheSameResult) {
  const std::vector<std::string> expected = WritePairsNeedingChecksums(10, "slice", [](int i) { return i % 3 == 0; });
  for (bool full : {false, true}) {
    SetCandidateSliceForTest(3);
    RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL");
    EXPECT_EQ(Search(full), expected) << (full ? "full" : "normal");
    SetCandidateSliceForTest(0);
    EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "10/10");
    EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_B), "10/10");
    EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum IS NULL OR checksum = ''")->Cell(0, 0), "0");
  }
}

// A checksum pass cut short (the catalogue refused the reads of candidates
// after each side's first slice) leaves files unsettled: the search is
// incomplete and lists only files it knows to have no copy, the one whose
// size B lacks among them, and says how many it left out. Searched again
// without the refusal, the list is whole.
TEST_F(MovingTreeTest, PassCutShortListsOnlyWhatItSettled) {
  std::vector<std::string> without_copy =
      WritePairsNeedingChecksums(10, "cut", [](int i) { return i % 3 == 0; });
  tree_.WriteFile("A/alone", "a size B does not have at all, so no checksum is needed", 1000);
  without_copy.push_back(tree_ / "A/alone");
  std::sort(without_copy.begin(), without_copy.end());
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "Full" : "normal");
    RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL");
    SetCandidateSliceForTest(3);
    RefuseLaterCandidateSlicesForTest(true);
    const size_t lines_before = window_.LogLines().size();
    const std::vector<std::string> listed = Search(full);
    RefuseLaterCandidateSlicesForTest(false);
    SetCandidateSliceForTest(0);
    EXPECT_TRUE(SearchIncomplete());
    for (const std::string& path : listed)
      EXPECT_TRUE(std::binary_search(without_copy.begin(), without_copy.end(), path)) << path << " has a copy";
    EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), tree_ / "A/alone"));
    std::string log;
    const std::vector<std::string> lines = window_.LogLines();
    for (size_t i = lines_before; i < lines.size(); ++i) log += lines[i];
    EXPECT_NE(log.find(" not listed: the catalogue refused the reads this search needed"), std::string::npos) << log;
    EXPECT_EQ(Search(full), without_copy);
    EXPECT_FALSE(SearchIncomplete());
  }
  // With a second backup that holds every file of A and two copies asked
  // for: a file B could not settle is not listed, and a listed file names
  // only the backups that hold it.
  auto contents = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  for (const char* name : {"alone", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"})
    tree_.WriteFile(std::string("B2/") + name, contents(tree_ / (std::string("A/") + name)), 1000);
  SetMoreBackups({tree_ / "B2"}, 2);
  RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL");
  SetCandidateSliceForTest(3);
  RefuseLaterCandidateSlicesForTest(true);
  const std::vector<std::string> listed = Search(false);
  RefuseLaterCandidateSlicesForTest(false);
  SetCandidateSliceForTest(0);
  EXPECT_TRUE(SearchIncomplete());
  EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), tree_ / "A/alone"));
  for (const std::string& path : listed)
    EXPECT_TRUE(std::binary_search(without_copy.begin(), without_copy.end(), path)) << path << " is in both";
  {
    MutexLock lock(&ShownResults.mutex);
    for (const auto& [key, held] : ShownResults.holdings.holders)
      EXPECT_EQ(held, std::vector<uint32_t>{1}) << ShownResults.holdings.HoldersText(key);
  }
  EXPECT_EQ(Search(false), without_copy);
  SetMoreBackups({}, 1);
}

// Several backups read together, in ranges of keys at once or through the
// shared connection: x has the size and time of B1's x1, which holds other
// bytes and a checksum stored by an earlier search. The pass against B0
// (x0: x's size at another time) hashes x, and C and B1 are then read
// together again: x is no copy of x1. Searched again, the three backups
// are read together from the start.
TEST_F(MovingTreeTest, SeveralBackupsReadInRangesGiveTheAnswerOfOneRead) {
  tree_.WriteFile("A/x", "xxxx-content", 500);
  tree_.WriteFile("B1/x1", "yyyy-content", 1000);
  for (int i = 0; i < 30; ++i) {
    const std::string pad = "pad " + std::to_string(i) + std::string(200 + i, '.');
    tree_.WriteFile("A/p" + std::to_string(i), pad, 3000);
    tree_.WriteFile("C/p" + std::to_string(i), pad, 3000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B1");
  Search(false);  // against B1 alone: x and x1 hashed
  tree_.WriteFile("A/x", "xxxx-content", 1000);
  tree_.WriteFile("B0/x0", "zzzz-content", 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B0");
  SetMoreBackups({tree_ / "C", tree_ / "B1"}, 1);
  const struct {
    size_t ranges;
    bool readers_refused;
  } ways[] = {{1, false}, {2, false}, {5, false}, {40, false}, {5, true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(std::to_string(way.ranges) + " ranges" + (way.readers_refused ? ", no readers" : ""));
    SetRowReadRangesForTest(way.ranges);
    RefuseCatalogueReadersForTest(way.readers_refused);
    RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL WHERE filename = 'x'");
    EXPECT_EQ(Search(false), std::vector<std::string>{tree_ / "A/x"});  // x hashed against B0
    EXPECT_FALSE(SearchIncomplete());
    EXPECT_EQ(Search(false), std::vector<std::string>{tree_ / "A/x"});
    EXPECT_FALSE(SearchIncomplete());
  }
  RefuseCatalogueReadersForTest(false);
  SetRowReadRangesForTest(0);
  SetMoreBackups({}, 1);
}

// The quick test reads A's rows through a second connection while B's are
// read through the shared one; when that connection cannot be had, the
// shared one reads both, with the same answer.
TEST_F(MovingTreeTest, QuickTestGivesTheSameAnswerWithOrWithoutItsSecondConnection) {
  const std::vector<std::string> expected = WritePairsNeedingChecksums(10, "half", [](int i) { return i % 3 == 0; });
  for (bool refused : {false, true}) {
    RefuseCatalogueReadersForTest(refused);
    RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL");
    EXPECT_EQ(Search(false), expected) << (refused ? "one connection" : "two");
    EXPECT_FALSE(SearchIncomplete()) << (refused ? "one connection" : "two");
  }
  RefuseCatalogueReadersForTest(false);
}

// Each side's rows are read in ranges of keys at once, each through a
// reader of its own, or through the shared connection when no reader can
// be had: every way gives the answer of one read, in both modes, with the
// checksums of the pass laid over the rows of every range, and a group of
// A that outnumbers its copies in B settled by checksums only.
TEST_F(MovingTreeTest, RowsReadInRangesGiveTheAnswerOfOneRead) {
  std::vector<std::string> expected = WritePairsNeedingChecksums(12, "range", [](int i) { return i % 3 == 0; });
  for (const char* name : {"s1", "s2", "s3"}) tree_.WriteFile(std::string("A/burst/") + name, name, 3000);
  tree_.WriteFile("B/burst/s2", "s2", 3000);
  tree_.WriteFile("A/same-time", "copied with its time", 4000);
  tree_.WriteFile("B/kept/same-time", "copied with its time", 4000);
  tree_.WriteFile("A/alone", "no file of B has this size", 5000);
  for (const char* path : {"A/alone", "A/burst/s1", "A/burst/s3"}) expected.push_back(tree_ / path);
  std::sort(expected.begin(), expected.end());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const struct {
    size_t ranges;
    bool readers_refused;
  } ways[] = {{1, false}, {2, false}, {5, false}, {40, false}, {5, true}};
  for (bool full : {false, true}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::to_string(way.ranges) + " ranges" + (way.readers_refused ? ", no readers" : "") +
                   (full ? ", Full" : ", normal"));
      SetRowReadRangesForTest(way.ranges);
      RefuseCatalogueReadersForTest(way.readers_refused);
      RunOnce("UPDATE files SET checksum = NULL, mtimechecksum = NULL");
      EXPECT_EQ(Search(full), expected);  // the pass hashes, the second test reads
      EXPECT_EQ(Search(full), expected);  // every checksum known: the quick test settles
      EXPECT_FALSE(SearchIncomplete());
    }
  }
  // Keys far apart (a catalogue's rows may be renumbered up to the largest
  // key): the ranges still cover every row.
  RefuseCatalogueReadersForTest(false);
  RunOnce("UPDATE files SET key = 9223372036854775000 WHERE filename = 'f3'");
  RunOnce("UPDATE files SET key = 9223372036854774000 WHERE filename = 'g4'");
  for (size_t ranges : {size_t{2}, size_t{7}}) {
    SetRowReadRangesForTest(ranges);
    EXPECT_EQ(Search(false), expected) << ranges << " ranges, keys far apart";
    EXPECT_EQ(Search(true), expected) << ranges << " ranges, keys far apart, Full";
  }
  SetRowReadRangesForTest(0);
}

}  // namespace
}  // namespace varnotel
