#include "checksum/checksum_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/time.h>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "hash/hash_pool.h"
#include "hash/sha1.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "tests/recording_window.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"
#include "window/control_ids.h"

namespace varnotel {
namespace {

class ChecksumPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetCatalogueForTest();
    ResetLogForTest();
    testing::internal::CaptureStdout();
    OpenCatalogue();
    RunOnce("CREATE TABLE filesA ( key INTEGER PRIMARY KEY, keyfiles INTEGER, checksum VARCHAR( 32 ), size INTEGER, "
            "dirpath VARCHAR(32768), filename VARCHAR(512), mtime INTEGER )");
    SetMessageBoxHandler([this](const std::string& caption, const std::string& text) {
      boxes_.push_back(caption + "|" + text);
    });
  }
  void TearDown() override {
    SetMessageBoxHandler(nullptr);
    test::RestoreSystemCalls();
    SetHashingThreadsForTest(0);
    RefuseHashThreadsForTest(kNoThreadRefused);
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stdout);
    ResetCatalogueForTest();
  }

  // One catalogue row and its side-table row; returns the side-table row
  // as the comparison hands it to the pass.
  Row AddFile(const std::string& name, const std::string& checksum) {
    Statement files("INSERT INTO files (dirpath, filename, size, mtime, checksum) VALUES (?1, ?2, 1, 1, ?3)");
    files.BindText(1, dir_.path() + "/");
    files.BindText(2, name);
    if (checksum.empty()) files.BindNull(3); else files.BindText(3, checksum);
    files.StepAndReset();
    std::string keyfiles = std::to_string(sqlite3_last_insert_rowid(CatalogueConnection()));
    RunOnce("INSERT INTO filesA (keyfiles, checksum, size, dirpath, filename, mtime) SELECT key, checksum, size, "
            "dirpath, filename, mtime FROM files WHERE key = " + keyfiles);
    std::string key = std::to_string(sqlite3_last_insert_rowid(CatalogueConnection()));
    return {key, dir_.path() + "/", name, "1", checksum, keyfiles};
  }

  std::string CatalogueChecksum(const std::string& name) {
    Statement query("SELECT checksum FROM files WHERE filename = ?1");
    query.BindText(1, name);
    if (sqlite3_step(query.get()) != SQLITE_ROW) return "<no row>";
    const unsigned char* text = sqlite3_column_text(query.get(), 0);
    return text == nullptr ? "" : reinterpret_cast<const char*>(text);
  }

  test::TempDir dir_;
  test::RecordingWindow window_;
  std::vector<std::string> boxes_;
};

TEST_F(ChecksumPassTest, FiveRowsTwoKnownOneUnreadable) {
  CArrayArraysStrings rows;
  dir_.WriteFile("a", "abc");
  dir_.WriteFile("b", "b");
  dir_.WriteFile("it's b", "quote");
  rows.Append(AddFile("a", ""));
  rows.Append(AddFile("known1", "K1"));
  rows.Append(AddFile("missing", ""));
  rows.Append(AddFile("known2", "K2"));
  rows.Append(AddFile("it's b", ""));
  // Files changed within the time granularity of their reading keep no
  // checksum in the catalogue (see below): these are older.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t before = time(nullptr);
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", rows, IDC_CHECKSUMS_A));
  EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "2/3");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "CalcCheckSumAndUpdate - |\r\nError from CalcCheckSumAndUpdate -  " + dir_.path() +
                           "/missing: No such file or directory\r\n");
  // FIPS 180-1 "abc".
  EXPECT_EQ(CatalogueChecksum("a"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(RunRowQuery("SELECT checksum FROM filesA WHERE filename = 'a'")->Cell(0, 0),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(CatalogueChecksum("known1"), "K1");
  EXPECT_EQ(CatalogueChecksum("missing"), "");
  EXPECT_EQ(CatalogueChecksum("it's b").size(), 40u);
  const int64_t stored = std::stoll(RunRowQuery("SELECT mtimechecksum FROM files WHERE filename = 'a'")->Cell(0, 0));
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, static_cast<int64_t>(time(nullptr)));
}

// The pass stores the right checksum in the right row whether the system
// gives the hashing threads asked for, some of them, or none (a process
// limit): the pass hashes what no thread takes.
TEST_F(ChecksumPassTest, EveryChecksumRightWhateverThreadsTheSystemGives) {
  struct Case {
    const char* name;
    unsigned allowed;
  };
  const Case cases[] = {{"all threads", kNoThreadRefused}, {"one thread", 1}, {"no thread", 0}};
  SetHashingThreadsForTest(4);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("f" + std::to_string(i));
    dir_.WriteFile(names.back(), "content " + std::to_string(i * 104729));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // older than the granularity
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefuseHashThreadsForTest(c.allowed);
    RunOnce("UPDATE files SET checksum = NULL");
    CArrayArraysStrings rows;
    for (const std::string& name : names) {
      Row row = AddFile(name, "");
      rows.Append(row);
    }
    ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", rows, IDC_CHECKSUMS_A));
    EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "300/300");
    for (int i = 0; i < 300; i += 37) {
      const std::string content = "content " + std::to_string(i * 104729);
      CSha1Hasher hasher;
      hasher.Update(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
      hasher.Final();
      char digits[41];
      hasher.FormatDigest(digits);
      Statement query("SELECT checksum FROM files WHERE filename = ?1 AND checksum IS NOT NULL");
      query.BindText(1, names[i]);
      std::vector<std::string> stored;
      query.ForEachRow([&stored](sqlite3_stmt* row) { stored.push_back(ColumnText(row, 0)); });
      ASSERT_FALSE(stored.empty()) << names[i];
      for (const std::string& checksum : stored) EXPECT_EQ(checksum, digits) << names[i];
    }
  }
  EXPECT_TRUE(boxes_.empty());
}

// A file written just before it is read could be written again within the
// same tick of its file system's clock without its state showing it: its
// checksum serves this comparison (the side table) but is not kept.
TEST_F(ChecksumPassTest, FileChangedJustBeforeItsReadingIsNotKept) {
  CArrayArraysStrings rows;
  dir_.WriteFile("fresh", "abc");
  rows.Append(AddFile("fresh", ""));
  // However slow this machine, the file's change time is the moment its
  // reading began: the first look at it, after the pass took its start time.
  int64_t changed_ns = 0;
  test::ReplaceSystemCalls([&](SystemCalls& calls) {
    calls.fstat = [&, real = calls.fstat](int fd, struct stat* st) {
      const int result = real(fd, st);
      if (result != 0 || !test::InsideFolder(fd, dir_.path())) return result;
      if (changed_ns == 0) changed_ns = RealTimeNanoseconds();
      st->st_ctim.tv_sec = changed_ns / 1000000000;
      st->st_ctim.tv_nsec = changed_ns % 1000000000;
      return result;
    };
  });
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", rows, IDC_CHECKSUMS_A));
  EXPECT_EQ(RunRowQuery("SELECT checksum FROM filesA WHERE filename = 'fresh'")->Cell(0, 0),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(CatalogueChecksum("fresh"), "");
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE hashedctimens IS NOT NULL")->Cell(0, 0), "0");
}

TEST_F(ChecksumPassTest, EveryRowKnownEndsAtZeroOfZeroAndEmptySetWritesNothing) {
  CArrayArraysStrings empty;
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", empty, IDC_CHECKSUMS_A));
  EXPECT_TRUE(window_.Writes().empty());
  CArrayArraysStrings rows;
  rows.Append(AddFile("k", "K"));
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", rows, IDC_CHECKSUMS_A));
  EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "0/0");
}

TEST_F(ChecksumPassTest, FileChangedWhileHashedGetsNoChecksum) {
  dir_.WriteFile("growing", std::string(600000, 'g'));
  CArrayArraysStrings rows;
  rows.Append(AddFile("growing", ""));
  const std::string path = dir_ / "growing";
  int calls = 0;
  test::ReplaceRead([&](int fd, void* buffer, size_t count) -> ssize_t {
    if (++calls == 2) {
      FILE* file = fopen(path.c_str(), "ab");
      fputs("more", file);
      fclose(file);
    }
    return read(fd, buffer, count);
  });
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", rows, IDC_CHECKSUMS_A));
  EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "0/1");
  EXPECT_EQ(CatalogueChecksum("growing"), "");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].find("changed while it was being read"), std::string::npos);
}

// Slices queued one after the other on one queue: the helpers hash the
// second while the first is stored, and every checksum must still go to
// its own file, in the catalogue and in the fresh list, past the rows
// that need none and a file that cannot be read.
TEST_F(ChecksumPassTest, SlicesQueuedAheadKeepEveryChecksumWithItsFile) {
  std::vector<std::vector<ChecksumCandidate>> slices(2);
  std::vector<std::string> expected;  // the fresh digests, as hex, in order
  for (int i = 0; i < 400; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string content = "content of file " + std::to_string(i * 7919);
    auto& slice = slices[i < 230 ? 0 : 1];
    if (i % 50 == 7) {
      slice.push_back(ChecksumCandidate::FromRow(AddFile(name, "KNOWN")));
      continue;
    }
    if (i % 97 == 3) {  // no such file
      slice.push_back(ChecksumCandidate::FromRow(AddFile(name, "")));
      continue;
    }
    dir_.WriteFile(name, content);
    slice.push_back(ChecksumCandidate::FromRow(AddFile(name, "")));
    CSha1Hasher hasher;
    hasher.Update(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
    hasher.Final();
    char digits[41];
    hasher.FormatDigest(digits);
    expected.push_back(digits);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<FreshChecksum> fresh;
  {
    HashQueue queue;
    ChecksumProgress progress;
    progress.queue = &queue;
    progress.fresh = &fresh;
    queue.Add(slices[0]);
    queue.Add(slices[1]);
    for (const auto& slice : slices) {
      progress.total += static_cast<int>(slice.size());
      ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", slice, IDC_CHECKSUMS_A, &progress));
    }
  }
  EXPECT_EQ(boxes_.size(), 5u);  // f3, f100, f197, f294, f391
  ASSERT_EQ(fresh.size(), expected.size());
  size_t next = 0;
  for (const auto& slice : slices) {
    for (const ChecksumCandidate& candidate : slice) {
      if (!candidate.checksum.empty()) {
        EXPECT_EQ(CatalogueChecksum(candidate.filename), "KNOWN");
        continue;
      }
      if (!std::filesystem::exists(candidate.FullPath())) {
        EXPECT_EQ(CatalogueChecksum(candidate.filename), "") << candidate.filename;
        continue;
      }
      ASSERT_LT(next, expected.size());
      EXPECT_EQ(CatalogueChecksum(candidate.filename), expected[next]) << candidate.filename;
      EXPECT_EQ(fresh[next].keyfiles, *candidate.keyfiles) << candidate.filename;
      std::array<uint8_t, 20> digest{};
      ASSERT_TRUE(Sha1DigestFromHex(expected[next], &digest));
      EXPECT_EQ(fresh[next].digest, digest) << candidate.filename;
      ++next;
    }
  }
  EXPECT_EQ(next, expected.size());
}

// A batch hands its checksums to its own thread a chunk at a time: past
// many chunks, each checksum reaches its own row with the state it was
// computed from, once the batch is committed.
TEST_F(ChecksumPassTest, BatchOfManyChunksWritesEveryRowOnce) {
  constexpr int kRows = 25001;
  RunOnce("BEGIN");
  Statement insert("INSERT INTO files (key, dirpath, filename, size, mtime) VALUES (?1, '/d/', 'f' || ?1, 1, 1)");
  for (int key = 1; key <= kRows + 1; ++key) {
    insert.BindInt64(1, key);
    insert.StepAndReset();
  }
  RunOnce("COMMIT");
  {
    ChecksumBatch batch;
    for (int key = 1; key <= kRows; ++key) {
      ChecksumToStore row;
      row.key = key;
      char digits[41];
      std::snprintf(digits, sizeof digits, "%040d", key);
      std::copy(digits, digits + 40, row.checksum.begin());
      row.checked_at = 1000 + key;
      row.state = {key, 2LL * key, 3LL * key, static_cast<uint64_t>(4 * key)};
      batch.Add(row);
    }
    batch.Commit();
    EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum = printf('%040d', key) AND mtimechecksum = "
                          "1000 + key AND hashedsize = key AND hashedmtimens = 2 * key AND hashedctimens = 3 * key "
                          "AND hashedinode = 4 * key")
                  ->Cell(0, 0),
              std::to_string(kRows));
  }
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum IS NULL")->Cell(0, 0), "1");
  EXPECT_EQ(CatalogueFailureCount(), 0);
}

// A catalogue found damaged meanwhile (by a read of the search, noted here
// before the last rows) gets none of the batch's checksums: it is kept
// aside as it was found.
TEST_F(ChecksumPassTest, BatchWritesNothingIntoACatalogueFoundDamaged) {
  RunOnce("INSERT INTO files (key, dirpath, filename, size, mtime) VALUES (1, '/d/', 'f1', 1, 1), "
          "(2, '/d/', 'f2', 1, 1)");
  {
    ChecksumBatch batch;
    for (int key : {1, 2}) {
      ChecksumToStore row;
      row.key = key;
      row.checksum.fill('A');
      row.checked_at = 1000;
      row.state = {1, 2, 3, 4};
      batch.Add(row);
      if (key == 1) NoteCatalogueDamage("a page of the catalogue is damaged");
    }
    batch.Commit();
  }
  ResetCatalogueFailures();
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum IS NULL")->Cell(0, 0), "2");
}

// A catalogue that refuses the checksums leaves this search's answer as it
// is (the pass keeps them for it) but cannot be called complete: the next
// search will read those files again.
TEST_F(ChecksumPassTest, RefusedChecksumsAreNotedAndStillServeTheSearch) {
  std::vector<ChecksumCandidate> candidates;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "r" + std::to_string(i);
    dir_.WriteFile(name, "content " + std::to_string(i));
    candidates.push_back(ChecksumCandidate::FromRow(AddFile(name, "")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(RunOnce("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF checksum ON main.files "
                    "BEGIN SELECT RAISE(ABORT, 'no checksums here'); END"),
            SQLITE_OK);
  ClearSearchIncomplete();
  std::vector<FreshChecksum> fresh;
  ChecksumProgress progress;
  progress.total = static_cast<int>(candidates.size());
  progress.fresh = &fresh;
  ASSERT_TRUE(CalcCheckSumAndUpdate(&window_, "filesA", candidates, IDC_CHECKSUMS_A, &progress));
  EXPECT_EQ(fresh.size(), candidates.size());
  EXPECT_EQ(window_.FieldText(IDC_CHECKSUMS_A), "30/30");
  EXPECT_TRUE(SearchIncomplete());
  EXPECT_GE(CatalogueFailureCount(), 1);
  EXPECT_NE(FirstCatalogueFailure().find("Storing checksums"), std::string::npos) << FirstCatalogueFailure();
  EXPECT_EQ(RunRowQuery("SELECT count(*) FROM files WHERE checksum IS NOT NULL")->Cell(0, 0), "0");
  ClearSearchIncomplete();
}

TEST(FullPath, ExactlyOneSlash) {
  EXPECT_EQ(FullPathOf("/d/", "f"), "/d/f");
  EXPECT_EQ(FullPathOf("/d", "f"), "/d/f");
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// The progress of a hashing phase comes on time even while the work stalls
// (one large file, a slow disk): a line one interval after the start and
// one every interval after, each with the time left.
TEST(HashProgress, LinesComeOnTimeWhileTheWorkStalls) {
  test::RecordingWindow window;
  SetLogWindow(&window);
  SetHashProgressIntervalsForTest(10, 100);
  HashBytes bytes;
  bytes.total = 1000;
  const uint32_t started = GetTickCount();
  StartHashProgress(&window, &bytes);
  bytes.done += 100;  // then nothing for a while, and no report from the work
  std::this_thread::sleep_for(std::chrono::milliseconds(560));
  EndHashProgress(&bytes);
  SetHashProgressIntervalsForTest(250, 5000);
  SetLogWindow(nullptr);
  std::vector<std::string> lines;
  for (const std::string& line : window.LogLines())
    if (line.find("Hashing: ") != std::string::npos) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  ASSERT_LE(lines.size(), 6u);
  for (const std::string& line : lines) EXPECT_NE(line.find("left"), std::string::npos) << line;
  // The tick before the colon: the first line one interval after the start.
  const uint32_t first = static_cast<uint32_t>(std::stoul(lines[0]));
  EXPECT_GE(first - started, 100u);
  EXPECT_LE(first - started, 200u);
}

}  // namespace
}  // namespace varnotel
