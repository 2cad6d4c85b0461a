// What the catalogue vouches for: a stored checksum serves only the file it
// was computed from, searches of two processes keep apart, a damaged or
// older catalogue never gives a wrong answer. The built program, run as a
// user runs it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Runs one SQL text on the catalogue of a data home; the first column of
// the first row, or empty.
std::string CatalogueValue(const std::string& data_home, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open((data_home + "/Varnotel/Varnotel.sqlite").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0) != nullptr)
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

int64_t MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

// A change made to the trees after a first search, which the next search
// must see although size (and, mostly, time) stay as they were.
struct Change {
  const char* name;
  std::function<void(const test::TempDir&)> apply;
  std::vector<std::string> found;  // after the change, below A/
};

// Before every change: A/f and B/copy share their content but not their
// time, so both searches need checksums; A/a and A/b have one size and one
// time, and only a copy of A/a's content is in B.
void BuildPair(const test::TempDir& d) {
  d.WriteFile("A/f", "old content", 1000);
  d.WriteFile("B/copy", "old content", 5000);
  d.WriteFile("A/a", "aaaa", 2000);
  d.WriteFile("A/b", "bbbb", 2000);
  d.WriteFile("B/has-a", "aaaa", 7000);
}

const Change kChanges[] = {
    // Every checksum the answer needs is known: nothing is hashed again.
    {"NothingChanged", [](const test::TempDir&) {}, {"b"}},
    {"ContentChangedTimeSetBack", [](const test::TempDir& d) { d.WriteFile("A/f", "new content", 1000); },
     {"b", "f"}},
    {"TimePutBackLikeTouchR", [](const test::TempDir& d) {
       const int64_t old = MtimeOf(d / "A/f");
       d.WriteFile("A/f", "NEW CONTENT");
       d.WriteFile("A/f", "NEW CONTENT", old);
     }, {"b", "f"}},
    {"ReplacedThroughRename", [](const test::TempDir& d) {
       d.WriteFile("A/f.tmp", "other stuff", 1000);
       ASSERT_EQ(rename((d / "A/f.tmp").c_str(), (d / "A/f").c_str()), 0);
     }, {"b", "f"}},
    {"CopiedOverWithItsTime", [](const test::TempDir& d) {
       d.WriteFile("elsewhere", "cp -p other", 1000);
       ASSERT_EQ(system(("cp -p '" + d / "elsewhere" + "' '" + d / "A/f" + "'").c_str()), 0);
     }, {"b", "f"}},
    {"DeletedAndMadeAgainWithOldTime", [](const test::TempDir& d) {
       ASSERT_EQ(unlink((d / "A/f").c_str()), 0);
       d.WriteFile("A/f", "made again!", 1000);
     }, {"b", "f"}},
    {"TwoSameSizeFilesSwapped", [](const test::TempDir& d) {
       ASSERT_EQ(rename((d / "A/a").c_str(), (d / "A/t").c_str()), 0);
       ASSERT_EQ(rename((d / "A/b").c_str(), (d / "A/a").c_str()), 0);
       ASSERT_EQ(rename((d / "A/t").c_str(), (d / "A/b").c_str()), 0);
     }, {"a"}},
    {"BackupCopyChangedTimeKept", [](const test::TempDir& d) { d.WriteFile("B/copy", "not the old", 5000); },
     {"b", "f"}},
    {"BackupCopyReplacedThroughRename", [](const test::TempDir& d) {
       d.WriteFile("B/copy.tmp", "replacement", 5000);
       ASSERT_EQ(rename((d / "B/copy.tmp").c_str(), (d / "B/copy").c_str()), 0);
     }, {"b", "f"}},
};

struct ChangeRun {
  const Change* change;
  bool full_before;
  bool full_after;
};

std::vector<ChangeRun> ChangeRuns() {
  std::vector<ChangeRun> runs;
  for (const Change& change : kChanges)
    for (bool full_before : {false, true})
      for (bool full_after : {false, true}) runs.push_back({&change, full_before, full_after});
  return runs;
}

void PrintTo(const ChangeRun& run, std::ostream* os) { *os << run.change->name; }

class ChangedFile : public ::testing::TestWithParam<ChangeRun> {};

TEST_P(ChangedFile, IsReportedByTheNextSearch) {
  const ChangeRun& run = GetParam();
  test::TempDir dir, data;
  BuildPair(dir);
  std::vector<std::string> first = {dir / "A", dir / "B"};
  if (run.full_before) first.push_back("FULL");
  test::ProgramRun before = test::RunVarnotel(first, data.path(), dir.path());
  ASSERT_EQ(before.exit_code, 0) << before.err;
  ASSERT_EQ(before.Found(), std::vector<std::string>{dir / "A/b"}) << before.out;
  // The first search stored the checksums it needed.
  ASSERT_NE(CatalogueValue(data.path(), "SELECT checksum FROM files WHERE filename = 'copy'"), "");

  run.change->apply(dir);
  std::vector<std::string> second = {dir / "A", dir / "B"};
  if (run.full_after) second.push_back("FULL");
  test::ProgramRun after = test::RunVarnotel(second, data.path(), dir.path());
  EXPECT_EQ(after.exit_code, 0) << after.err;
  std::vector<std::string> expected;
  for (const std::string& name : run.change->found) expected.push_back(dir / ("A/" + name));
  EXPECT_EQ(Sorted(after.Found()), expected) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedFile, ::testing::ValuesIn(ChangeRuns()),
                         [](const ::testing::TestParamInfo<ChangeRun>& row) {
                           return std::string(row.param.change->name) + (row.param.full_before ? "_Full" : "_Normal") +
                                  (row.param.full_after ? "ThenFull" : "ThenNormal");
                         });

// A file whose state is unchanged keeps its checksum, even with a time in
// the future: the repeat search reads it no more. (The stored checksum is
// replaced by a marker; a file hashed again would put its real one back.)
TEST(StoredChecksum, FutureTimeIsNotHashedAgain) {
  test::TempDir dir, data;
  const int64_t next_year = time(nullptr) + 365 * 24 * 3600;
  dir.WriteFile("A/future", "from the future", next_year);
  dir.WriteFile("B/copy", "from the future", next_year + 10);
  test::ProgramRun first = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
  ASSERT_TRUE(first.Found().empty()) << first.out;
  ASSERT_EQ(CatalogueValue(data.path(), "SELECT count(*) FROM files WHERE hashedctimens IS NOT NULL"), "2");
  CatalogueValue(data.path(), "UPDATE files SET checksum = 'MARK' || filename");
  test::ProgramRun repeat = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
  EXPECT_EQ(CatalogueValue(data.path(), "SELECT checksum FROM files WHERE filename = 'future'"), "MARKfuture");
  // The markers differ: the file is now reported, which only a kept
  // checksum explains.
  EXPECT_EQ(repeat.Found(), std::vector<std::string>{dir / "A/future"});
}

// A catalogue written by release 1.0.4 (tests/fixtures), for a tree at a
// fixed place: its checksums have no recorded state, so they are not
// believed; A/changed.txt changed content with its time kept since then.
TEST(OlderCatalogue, OpensAndGivesRightAnswers) {
  const std::string root = "/tmp/varnotel-release-fixture";
  std::filesystem::remove_all(root);
  test::TempDir data;
  std::filesystem::create_directories(data / "Varnotel");
  std::filesystem::copy_file(VARNOTEL_SOURCE_DIR "/tests/fixtures/catalogue-1.0.4.sqlite",
                             data / "Varnotel/Varnotel.sqlite");
  auto write = [&](const std::string& relative, const std::string& contents, int64_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + relative).parent_path());
    FILE* file = fopen((root + "/" + relative).c_str(), "wb");
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
    timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimes((root + "/" + relative).c_str(), times);
  };
  write("A/changed.txt", "other version", 1577872800);  // as catalogued: same size and time
  write("A/sub/kept.txt", "kept same", 1580515200);
  write("A/missing.bin", "only in A", 1583020800);
  write("B/deep/copy-of-old.txt", "first version", 1609459200);
  write("B/kept.txt", "kept same", 1580515200);
  for (const char* mode : {"", "FULL"}) {
    std::vector<std::string> arguments = {root + "/A", root + "/B"};
    if (*mode) arguments.push_back(mode);
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), root);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Sorted(run.Found()), (std::vector<std::string>{root + "/A/changed.txt", root + "/A/missing.bin"}))
        << run.out;
  }
  EXPECT_EQ(CatalogueValue(data.path(), "SELECT count(*) FROM sqlite_master WHERE name IN ('filesA', 'filesB')"), "0");
  std::filesystem::remove_all(root);
}

// Searches of two processes on one catalogue, at the same time: each gives
// the answer it gives alone.
TEST(TwoProcesses, EachGetsItsOwnAnswer) {
  test::TempDir dir, data;
  for (int i = 0; i < 300; ++i) {
    dir.WriteFile("P/A/f" + std::to_string(i), "p" + std::to_string(i), 100);
    dir.WriteFile("Q/A/g" + std::to_string(i), "q" + std::to_string(i), 100);
    if (i % 40 != 0) dir.WriteFile("P/B/c" + std::to_string(i), "p" + std::to_string(i), 900);
    if (i % 50 != 0) dir.WriteFile("Q/B/d" + std::to_string(i), "q" + std::to_string(i), 900);
  }
  auto search = [&](const std::string& pair, bool full) {
    std::vector<std::string> arguments = {dir / (pair + "/A"), dir / (pair + "/B")};
    if (full) arguments.push_back("FULL");
    return test::RunVarnotel(arguments, data.path(), dir.path());
  };
  test::TempDir alone_data;
  const std::vector<std::string> alone_p =
      Sorted(test::RunVarnotel({dir / "P/A", dir / "P/B"}, alone_data.path(), dir.path()).Found());
  const std::vector<std::string> alone_q =
      Sorted(test::RunVarnotel({dir / "Q/A", dir / "Q/B"}, alone_data.path(), dir.path()).Found());
  ASSERT_EQ(alone_p.size(), 8u);
  ASSERT_EQ(alone_q.size(), 6u);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const bool full = round % 2 == 1;
    const std::string other = round < 4 ? "Q" : "P";  // the last rounds: the same pair twice
    auto first = std::async(std::launch::async, search, "P", full);
    auto second = std::async(std::launch::async, search, other, !full);
    test::ProgramRun p = first.get();
    test::ProgramRun q = second.get();
    EXPECT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(q.exit_code, 0) << q.err;
    EXPECT_EQ(Sorted(p.Found()), alone_p);
    EXPECT_EQ(Sorted(q.Found()), other == "Q" ? alone_q : alone_p);
    EXPECT_EQ(p.err.find("database is locked"), std::string::npos) << p.err;
    EXPECT_EQ(q.err.find("database is locked"), std::string::npos) << q.err;
  }
}

// Damage to the catalogue between two searches: the next search gives the
// right answer, the damaged file is kept aside, the user is told.
TEST(DamagedCatalogue, NextSearchIsRightAndTheFileIsKeptAside) {
  struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;
  };
  // Page numbers of the small catalogue below: 1 schema, then the table
  // and its index; overwriting the middle of the last page hits one of them.
  // A value read from the catalogue at path (its data folder's Varnotel/Varnotel.sqlite).
  auto value = [](const std::string& path, const std::string& sql) {
    return CatalogueValue(path.substr(0, path.rfind("/Varnotel/")), sql);
  };
  auto page_size = [&](const std::string& path) { return std::stol(value(path, "PRAGMA page_size")); };
  auto overwrite = [](const std::string& path, long offset, char byte) {
    FILE* file = fopen(path.c_str(), "r+b");
    fseek(file, offset, SEEK_SET);
    const std::string junk(512, byte);
    fwrite(junk.data(), 1, junk.size(), file);
    fclose(file);
  };
  const Damage damages[] = {
      {"IndexPage", [&](const std::string& path) {
         const std::string page = value(path, "SELECT rootpage FROM sqlite_master WHERE name = 'filepath'");
         overwrite(path, std::stol(page) * page_size(path) - 700, '\x41');  // among the index's cells
       }},
      {"TablePage", [&](const std::string& path) {
         const std::string page = value(path, "SELECT rootpage FROM sqlite_master WHERE name = 'files'");
         overwrite(path, (std::stol(page) - 1) * page_size(path) + 8, '\x00');
       }},
      {"PageNoSearchReads", [&](const std::string& path) {
         // A table of another program's: the walks and the comparison never
         // read it, only the check of the whole file does.
         value(path, "CREATE TABLE spare AS WITH RECURSIVE n(i) AS ( SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 300 ) SELECT i, randomblob(200) AS b FROM n");
         const std::string page = value(path, "SELECT rootpage FROM sqlite_master WHERE name = 'spare'");
         ASSERT_NE(page, "");
         overwrite(path, (std::stol(page) - 1) * page_size(path) + 8, '\x00');
       }},
      {"Truncated", [&](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), page_size(path) + 1000), 0); }},
      {"NotADatabase", [&](const std::string& path) { overwrite(path, 0, 'x'); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    test::TempDir dir, data;
    for (int i = 0; i < 40; ++i) {
      dir.WriteFile("A/f" + std::to_string(i), "content " + std::to_string(i), 100);
      if (i % 20 != 0) dir.WriteFile("B/c" + std::to_string(i), "content " + std::to_string(i), 900);
    }
    std::vector<std::string> expected = {dir / "A/f0", dir / "A/f20"};
    test::ProgramRun first = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
    ASSERT_EQ(Sorted(first.Found()), expected) << first.out;
    const std::string path = data / "Varnotel/Varnotel.sqlite";
    damage.apply(path);
    const std::string damaged = test::ReadWholeFile(path);
    // The next search has rows to write: a new file, one changed, one gone.
    dir.WriteFile("A/new", "new content", 300);
    dir.WriteFile("A/f1", "content 1, changed", 400);
    std::filesystem::remove(dir / "B/c39");
    expected = {dir / "A/f0", dir / "A/f1", dir / "A/f20", dir / "A/f39", dir / "A/new"};
    test::ProgramRun next = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
    EXPECT_EQ(Sorted(next.Found()), expected) << next.out << next.err;
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.err.find("Catalogue damaged"), std::string::npos) << next.err;
    // Kept aside as it was found: nothing of the search was written into it.
    bool kept_aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(data / "Varnotel")) {
      if (entry.path().filename().string().rfind("Varnotel.sqlite.damaged-", 0) != 0) continue;
      if (entry.path().string().find("-journal") != std::string::npos) continue;
      kept_aside = true;
      EXPECT_TRUE(test::ReadWholeFile(entry.path()) == damaged) << entry.path();
    }
    EXPECT_TRUE(kept_aside);
    test::ProgramRun again = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
    EXPECT_EQ(Sorted(again.Found()), expected) << again.out;
    EXPECT_EQ(again.err.find("Catalogue damaged"), std::string::npos) << again.err;
  }
}

// Pairs of roots, apart or not, searched first into an empty catalogue and
// then again after a folder of B is deleted and a copy of A's lost file is
// put into B's root. Each search's answer is right, no file has two rows,
// and the catalogue keeps its path index.
struct RootPair {
  const char* name;
  std::string a, b;                   // relative to the test folder
  std::vector<std::string> first;     // found by the first search
  std::vector<std::string> next;      // found after the change
};

TEST(RootPairs, FirstAndNextSearchesAreRightWithOneRowPerFile) {
  const RootPair pairs[] = {
      {"apart", "A", "B", {"A/lost.txt", "A/sub/inner.txt"}, {"A/sub/inner.txt"}},
      {"name is a prefix of the other", "x/foo", "x/foobar", {"x/foo/f.txt"}, {"x/foo/f.txt"}},
      {"trailing slash", "A/", "B", {"A/lost.txt", "A/sub/inner.txt"}, {"A/sub/inner.txt"}},
      {"B inside A", "A", "A/sub", {"A/keep.txt", "A/lost.txt"}, {"A/keep.txt"}},
      {"A inside B", "B/nested", "B", {}, {}},
      {"same tree", "A", "A", {}, {}},
      {"B a link to A", "A", "link-to-A", {}, {}},
  };
  for (const RootPair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    test::TempDir dir, data;
    dir.WriteFile("A/keep.txt", "kept", 1000);
    dir.WriteFile("A/lost.txt", "lost", 1000);
    dir.WriteFile("A/sub/inner.txt", "inner", 1000);
    dir.WriteFile("B/k.txt", "kept", 2000);
    dir.WriteFile("B/gone/old.txt", "old", 2000);
    dir.WriteFile("B/nested/n.txt", "nested", 2000);
    dir.WriteFile("x/foo/f.txt", "foo only", 3000);
    dir.WriteFile("x/foobar/g.txt", "other", 3000);
    ASSERT_EQ(symlink((dir / "A").c_str(), (dir / "link-to-A").c_str()), 0);
    auto expect_search = [&](const std::vector<std::string>& found) {
      test::ProgramRun run = test::RunVarnotel({dir / pair.a, dir / pair.b}, data.path(), dir.path());
      EXPECT_EQ(run.exit_code, 0) << run.err;
      std::vector<std::string> expected;
      for (const std::string& name : found) expected.push_back(dir / name);
      EXPECT_EQ(Sorted(run.Found()), Sorted(expected)) << run.out;
      EXPECT_EQ(CatalogueValue(data.path(), "SELECT count(*) FROM ( SELECT 1 FROM files GROUP BY dirpath, filename "
                                            "HAVING count(*) > 1 )"),
                "0");
      EXPECT_EQ(CatalogueValue(data.path(), "SELECT count(*) FROM sqlite_master WHERE name = 'filepath'"), "1");
    };
    expect_search(pair.first);
    std::filesystem::remove_all(dir / "B/gone");
    std::string b_root = pair.b;
    if (!b_root.empty() && b_root.back() == '/') b_root.pop_back();
    dir.WriteFile(b_root + "/copy-of-lost", "lost", 4000);
    expect_search(pair.next);
  }
}

// Every file below root as "dirpath|name|size|mtime", the way the
// catalogue keeps it, sorted.
std::vector<std::string> FilesOnDisk(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    const size_t slash = path.rfind('/');
    files.push_back(path.substr(0, slash + 1) + "|" + path.substr(slash + 1) + "|" +
                    std::to_string(entry.file_size()) + "|" + std::to_string(MtimeOf(path)));
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> CatalogueRows(const std::string& data_home, const std::string& root) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open((data_home + "/Varnotel/Varnotel.sqlite").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT dirpath || '|' || filename || '|' || size || '|' || mtime FROM files "
                               "WHERE substr(dirpath, 1, length(?1)) = ?1",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      const std::string prefix = root + "/";
      sqlite3_bind_text(stmt, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A repeat search brings the rows of every folder up to date, in a tree of
// many folders, wide and deep, with changes in most of them: files added,
// removed, rewritten, a folder removed, one renamed, one made. The rows
// must be exactly the files on disk, and the answer exactly the files of A
// whose content B lacks.
TEST(RepeatSearch, RowsOfEveryFolderFollowTheTree) {
  test::TempDir dir, data;
  std::map<std::string, std::string> content_of_a;  // relative path below A
  auto write_a = [&](const std::string& relative, const std::string& content, int64_t mtime) {
    dir.WriteFile("A/" + relative, content, mtime);
    content_of_a[relative] = content;
  };
  std::vector<std::string> in_b;  // contents B holds
  int next = 0;
  for (int w = 0; w < 90; ++w) {
    for (int f = 0; f < 2; ++f) {
      const std::string content = "wide " + std::to_string(next++);
      write_a("wide/w" + std::to_string(w) + "/f" + std::to_string(f), content, 1000 + next);
      if (next % 3 != 0) in_b.push_back(content);
    }
  }
  std::string deep;
  for (int d = 0; d < 12; ++d) {
    deep += "d" + std::to_string(d) + "/";
    for (int f = 0; f < 3; ++f) {
      const std::string content = "deep " + std::to_string(next++);
      write_a("deep/" + deep + "g" + std::to_string(f), content, 1000 + next);
      if (next % 4 != 0) in_b.push_back(content);
    }
  }
  for (size_t i = 0; i < in_b.size(); ++i) dir.WriteFile("B/c/" + std::to_string(i % 7) + "/x" + std::to_string(i), in_b[i], 9000);

  auto expect_search = [&] {
    test::ProgramRun run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> expected;
    for (const auto& [relative, content] : content_of_a)
      if (std::find(in_b.begin(), in_b.end(), content) == in_b.end()) expected.push_back(dir / ("A/" + relative));
    EXPECT_EQ(Sorted(run.Found()), Sorted(expected));
    EXPECT_EQ(CatalogueRows(data.path(), dir / "A"), FilesOnDisk(dir / "A"));
    EXPECT_EQ(CatalogueRows(data.path(), dir / "B"), FilesOnDisk(dir / "B"));
  };
  expect_search();

  for (int w = 0; w < 90; w += 3) {
    const std::string folder = "wide/w" + std::to_string(w) + "/";
    write_a(folder + "added", "added " + std::to_string(w), 5000);
    std::filesystem::remove(dir / ("A/" + folder + "f0"));
    content_of_a.erase(folder + "f0");
    write_a(folder + "f1", "rewritten, longer " + std::to_string(w), 6000);
  }
  std::filesystem::remove_all(dir / "A/wide/w40");
  for (auto it = content_of_a.begin(); it != content_of_a.end();)
    it = it->first.rfind("wide/w40/", 0) == 0 ? content_of_a.erase(it) : std::next(it);
  std::filesystem::rename(dir / "A/deep/d0/d1/d2", dir / "A/deep/d0/d1/moved");
  std::map<std::string, std::string> renamed;
  for (const auto& [relative, content] : content_of_a) {
    const std::string from = "deep/d0/d1/d2/";
    renamed[relative.rfind(from, 0) == 0 ? "deep/d0/d1/moved/" + relative.substr(from.size()) : relative] = content;
  }
  content_of_a = renamed;
  write_a("deep/d0/new/h", "new folder", 7000);
  in_b.push_back("added 3");
  dir.WriteFile("B/c/late", "added 3", 9000);
  expect_search();
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// A file written with its time given to the nanosecond (nanoseconds -1:
// whole seconds, as FAT or an archive keep them).
struct TimedFile {
  const char* path;
  const char* contents;
  int64_t seconds;
  long nanoseconds;
};

void WriteTimed(const test::TempDir& dir, const TimedFile& file) {
  dir.WriteFile(file.path, file.contents);
  struct timespec times[2] = {{file.seconds, file.nanoseconds < 0 ? 0 : file.nanoseconds},
                              {file.seconds, file.nanoseconds < 0 ? 0 : file.nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / file.path).c_str(), times, 0), 0) << file.path;
}

struct SameSecondCase {
  const char* name;
  std::vector<TimedFile> files;
  std::vector<std::string> found;  // below the fixture's root
};

// Same size and the same second are no proof of a copy: where both sides
// keep nanoseconds they must agree to the nanosecond, and where A holds more
// files of one size and time than B, the time settles none of them.
const SameSecondCase kSameSecondCases[] = {
    {"TimesDifferBelowTheSecond",
     {{"A/part.aa", "chunk-aa", 5000, 100}, {"A/part.ab", "chunk-ab", 5000, 200}, {"B/part.aa", "chunk-aa", 5000, 100}},
     {"A/part.ab"}},
    {"OneSideKeepsWholeSeconds",  // the time rule of whole seconds, as before: counted as the copy
     {{"A/photo", "content1", 5000, 123456789}, {"B/card/photo", "content2", 5000, -1}},
     {}},
    {"ThreeBurstShotsOneCopiedNanoseconds",
     {{"A/s1", "shot-1", 7000, 1000000}, {"A/s2", "shot-2", 7000, 4000000}, {"A/s3", "shot-3", 7000, 8000000},
      {"B/s2", "shot-2", 7000, 4000000}},
     {"A/s1", "A/s3"}},
    {"ThreeBurstShotsOneCopiedWholeSeconds",
     {{"A/s1", "shot-1", 7000, -1}, {"A/s2", "shot-2", 7000, -1}, {"A/s3", "shot-3", 7000, -1},
      {"B/s2", "shot-2", 7000, -1}},
     {"A/s1", "A/s3"}},
    {"TwoIdenticalFilesOfAOneCopy",
     {{"A/one", "same", 8000, -1}, {"A/two", "same", 8000, -1}, {"B/copy", "same", 8000, -1}},
     {}},
    {"TwoIdenticalFilesOfAOneCopyNanoseconds",
     {{"A/one", "same", 8000, 5}, {"A/two", "same", 8000, 7}, {"B/copy", "same", 8000, 5}},
     {}},
    {"AsManyInBAsInAAllCopied",
     {{"A/x", "xx", 9000, -1}, {"A/y", "yy", 9000, -1}, {"B/x", "xx", 9000, -1}, {"B/y", "yy", 9000, -1}},
     {}},
};

void PrintTo(const SameSecondCase& c, std::ostream* os) { *os << c.name; }

class SameSecond : public ::testing::TestWithParam<SameSecondCase> {};

// Both the first normal search and the repeat give the answer.
TEST_P(SameSecond, NormalSearchListsTheFilesWithoutCopy) {
  const SameSecondCase& c = GetParam();
  test::TempDir dir, data;
  for (const TimedFile& file : c.files) WriteTimed(dir, file);
  std::vector<std::string> expected;
  for (const std::string& path : c.found) expected.push_back(dir / path);
  for (const char* round : {"first", "repeat"}) {
    test::ProgramRun run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
    EXPECT_EQ(run.exit_code, 0) << round << run.err;
    EXPECT_EQ(Sorted(run.Found()), expected) << round << "\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SameSecond, ::testing::ValuesIn(kSameSecondCases),
                         [](const ::testing::TestParamInfo<SameSecondCase>& row) { return row.param.name; });

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// Runs one statement on the catalogue as another program would, waiting
// while the search holds its write lock. True once it is committed.
bool WriteAsAnotherProgram(const std::string& data_home, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = false;
  if (sqlite3_open((data_home + "/Varnotel/Varnotel.sqlite").c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 20000);
    done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return done;
}

// Another program empties the catalogue while a search runs, at moments
// spread over the search: every answer is the right one, or the search
// says it is incomplete (exit 3); never a short list with exit 0.
TEST(AnotherWriter, EmptyingTheCatalogueDuringASearchNeverGivesAShortList) {
  test::TempDir dir, data;
  for (int i = 0; i < 3000; ++i) {
    const std::string content = "content of file " + std::to_string(i);
    dir.WriteFile("A/d" + std::to_string(i % 30) + "/f" + std::to_string(i), content, 1000 + i);
    if (i % 10 != 0) dir.WriteFile("B/e" + std::to_string(i % 20) + "/c" + std::to_string(i), content, 5000 + i);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; i += 10) expected.push_back(dir / ("A/d" + std::to_string(i % 30) + "/f" + std::to_string(i)));
  std::sort(expected.begin(), expected.end());
  const auto started = std::chrono::steady_clock::now();
  test::ProgramRun alone = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(alone.exit_code, 0) << alone.err;
  ASSERT_EQ(Sorted(alone.Found()), expected);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> arguments = {dir / "A", dir / "B"};
    if (round % 2 == 1) arguments.push_back("FULL");
    // A search that ended before the rows went is run again, sooner.
    bool landed = false;
    for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
      std::chrono::steady_clock::time_point ended;
      auto search = std::async(std::launch::async, [&] {
        test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path());
        ended = std::chrono::steady_clock::now();
        return run;
      });
      std::this_thread::sleep_for(took * round / kRounds / (1 << attempt));
      ASSERT_TRUE(WriteAsAnotherProgram(data.path(), "DELETE FROM files"));
      const auto deleted = std::chrono::steady_clock::now();
      test::ProgramRun run = search.get();
      landed = deleted < ended;  // the rows went while the search ran
      if (run.exit_code == 0) {
        EXPECT_EQ(Sorted(run.Found()), expected) << run.out;
      } else {
        EXPECT_EQ(run.exit_code, 3) << run.err;
        EXPECT_NE(run.err.find("varnotel:"), std::string::npos) << run.err;
      }
    }
    EXPECT_TRUE(landed);
  }
}

}  // namespace
}  // namespace varnotel
