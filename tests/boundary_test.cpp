// A search sees exactly the two trees the user named, and says what it
// could not see. The built program on fixture trees, as a user runs it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

constexpr int kExitUsage = 2;
// The program gives this code both when a named directory is refused outright and when a search
// finishes but could not read some item inside a tree.
constexpr int kExitIncomplete = 3;

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The target is stored as given, so a relative one resolves from the folder that holds the link,
// not from the working directory.
void Link(const std::string& target, const std::string& link) { ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0); }

struct TreeCase {
  const char* name;
  // Runs once for the normal pass and once for FULL, each time on a new empty fixture, so it must
  // build everything its row needs.
  std::function<void(const test::TempDir&)> build;
  // The directories as typed and the working directory, below the fixture.
  const char* a;
  const char* b;
  const char* cwd;
  // The expected list is compared in this order without being sorted again, so a new row must list
  // its paths in byte order.
  std::vector<std::string> found;  // below the fixture, sorted
  int exit_code = 0;
  const char* err = "";  // standard error holds this
  // Permission bits do not stop root, so a row that takes rights away with chmod must set this or
  // its outcome would depend on who runs the tests.
  bool as_nobody = false;
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// A/f has no copy in B; A/g has one (B/real/g-copy).
void BasicPair(const test::TempDir& d) {
  d.WriteFile("A/f", "only in A", 100);
  d.WriteFile("A/g", "copied", 100);
  d.WriteFile("B/real/g-copy", "copied", 900);
}

const TreeCase kTreeCases[] = {
    {"DotDotInA", BasicPair, "B/../A", "B", ".", {"A/f"}},
    {"RelativeFromInsideB", BasicPair, "../A", ".", "B", {"A/f"}},
    {"LinkInBToAllOfA", [](const test::TempDir& d) {
       BasicPair(d);
       // If the walk of B followed this link, A/f would be met again as its own backup and drop
       // out of the results.
       Link(d / "A", d / "B/all-of-A");
     }, "A", "B", ".", {"A/f"}},
    {"LinkInBToOneFileOfA", [](const test::TempDir& d) {
       BasicPair(d);
       Link(d / "A/f", d / "B/f-link");
     }, "A", "B", ".", {"A/f"}},
    {"LinkInsideBToAnotherFolderOfBCounts", [](const test::TempDir& d) {
       d.WriteFile("A/f", "only in A", 100);
       d.WriteFile("A/h", "deep copy", 100);
       d.WriteFile("elsewhere/not-b", "deep copy", 900);  // outside B: does not count
       d.WriteFile("B/real/sub/h-copy", "deep copy", 900);
       Link("real/sub", d / "B/alias");
       Link(d / "elsewhere", d / "B/outside");
     }, "A", "B", ".", {"A/f"}},
    {"FolderOfAListedNotEntered", [](const test::TempDir& d) {
       BasicPair(d);
       d.WriteFile("A/d/hidden", "hidden", 100);
       // Read without execute on a folder gives up its names but not the entries behind them, so
       // A/d/hidden is seen by name only. It counts as an unread item and not as a found file.
       ASSERT_EQ(chmod((d / "A/d").c_str(), 0644), 0);
     }, "A", "B", ".", {"A/f"}, kExitIncomplete, "1 item of Directory A could not be read", true},
    {"FileOfAUnreadableWhenItsChecksumIsNeeded", [](const test::TempDir& d) {
       BasicPair(d);
       d.WriteFile("A/secret", "secret!", 100);
       // Both contents are 7 bytes long, so size alone cannot tell A/secret from this file and its
       // checksum is needed. As that cannot be read, A/secret is still listed as having no copy.
       d.WriteFile("B/same-size", "other!!", 900);
       ASSERT_EQ(chmod((d / "A/secret").c_str(), 0), 0);
     }, "A", "B", ".", {"A/f", "A/secret"}, kExitIncomplete, "1 item of Directory A could not be read", true},
    {"FolderOfBUnreadable", [](const test::TempDir& d) {
       BasicPair(d);
       // This is a true copy of A/f, but behind a locked folder. A/f is therefore still reported,
       // and the exit code and message tell the user that B was not fully seen.
       d.WriteFile("B/locked/maybe-f", "only in A", 900);
       ASSERT_EQ(chmod((d / "B/locked").c_str(), 0), 0);
     }, "A", "B", ".", {"A/f"}, kExitIncomplete, "1 item of Directory B could not be read", true},
    {"MissingA", BasicPair, "Photoz", "B", ".", {}, kExitIncomplete, "Directory A does not exist: "},
    {"MissingB", BasicPair, "A", "B2", ".", {}, kExitIncomplete, "Directory B does not exist: "},
    {"AIsAFile", BasicPair, "A/f", "B", ".", {}, kExitIncomplete, "Directory A is not a folder: "},
    {"BUnreadable", [](const test::TempDir& d) {
       BasicPair(d);
       ASSERT_EQ(chmod((d / "B").c_str(), 0), 0);
     }, "A", "B", ".", {}, kExitIncomplete, "Directory B cannot be read: ", true},
    {"CopyLeftoverInBIsNotABackup", [](const test::TempDir& d) {
       d.WriteFile("A/f", "only in A", 100);
       d.WriteFile("B/.varnotel-999999-0badcafe-0.part", "only in A", 100);
     }, "A", "B", ".", {"A/f"}},
    {"EmptyBIsAValidSearch", [](const test::TempDir& d) {
       d.WriteFile("A/f", "only in A", 100);
       d.MakeDirs("B");
     }, "A", "B", ".", {"A/f"}},
};

class NamedTrees : public ::testing::TestWithParam<TreeCase> {};

TEST_P(NamedTrees, SearchExactlyThem) {
  const TreeCase& c = GetParam();
  // Each mode gets its own trees and its own data folder, so the FULL pass cannot draw on rows
  // stored by the normal one.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "FULL" : "normal");
    test::TempDir dir, data;
    // The restricted user has to pass through the fixture's top folder to reach the trees, and
    // needs the data folder as its own to write there.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(test::GiveToRestrictedUser(data.path()));
    c.build(dir);
    test::RunOptions options;
    if (c.as_nobody) options.run_as_uid = test::RestrictedUser();
    std::vector<std::string> arguments = {c.a, c.b};
    if (full) arguments.push_back("FULL");
    // Relative arguments resolve from this working directory: with cwd B, "../A" names the
    // fixture's A and "." names B.
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir / c.cwd, options);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    std::vector<std::string> expected;
    // Results are expected as full paths without dots or links, so "B/../A" must still give the
    // fixture path followed by A/f.
    for (const std::string& name : c.found) expected.push_back(dir / name);
    EXPECT_EQ(Sorted(run.Found()), expected) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NamedTrees, ::testing::ValuesIn(kTreeCases),
                         [](const ::testing::TestParamInfo<TreeCase>& row) { return std::string(row.param.name); });

// A refused directory scans nothing and removes nothing: the rows and
// checksums of the other tree and of earlier searches stay. A backup whose
// folder is gone is not refused once scanned: it is searched from those
// rows (exit 4), and they stay as well.
TEST(RefusedRoot, KeepsTheCatalogue) {
  test::TempDir dir, data;
  BasicPair(dir);
  // FULL is used so that rows with a checksum exist to be counted afterwards.
  test::ProgramRun first = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
  ASSERT_EQ(first.Found(), std::vector<std::string>{dir / "A/f"});
  // Opens its own connection for each count, after the program has exited, so it sees what that
  // run left on disk.
  auto rows = [&]() {
    sqlite3* db = nullptr;
    sqlite3_open((data / "Varnotel/Varnotel.sqlite").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE checksum <> ''", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    int count = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  };
  const int before = rows();
  // With no rows at the start, the later comparisons would hold even if nothing had been kept.
  ASSERT_GT(before, 0);
  // Renaming instead of deleting lets the same files come back under the same path for the next
  // step.
  ASSERT_EQ(rename((dir / "A").c_str(), (dir / "moved").c_str()), 0);
  test::ProgramRun refused = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(refused.exit_code, kExitIncomplete);
  EXPECT_NE(refused.err.find("Directory A does not exist: " + dir / "A"), std::string::npos) << refused.err;
  // B is still present here, yet it must not be scanned either once A is refused.
  EXPECT_EQ(refused.out.find("Scanning"), std::string::npos) << refused.out;
  EXPECT_EQ(rows(), before);
  ASSERT_EQ(rename((dir / "moved").c_str(), (dir / "A").c_str()), 0);
  ASSERT_EQ(rename((dir / "B").c_str(), (dir / "unmounted").c_str()), 0);
  test::ProgramRun stored = test::RunVarnotel({dir / "A", dir / "B", "FULL"}, data.path(), dir.path());
  EXPECT_EQ(stored.exit_code, 4) << stored.err;
  EXPECT_EQ(stored.Found(), std::vector<std::string>{dir / "A/f"}) << stored.out;
  EXPECT_EQ(stored.out.find("B - Scanning"), std::string::npos) << stored.out;
  EXPECT_EQ(rows(), before);
}

TEST(ArgumentTooLong, IsAnErrorNotAnotherFolder) {
  test::TempDir dir, data;
  test::ProgramRun run = test::RunVarnotel({std::string(40000, 'x'), dir.path()}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, kExitUsage);
  EXPECT_NE(run.err.find("too long"), std::string::npos) << run.err;
}

// Names that could break a result or log line come back byte for byte
// through the escaped output; an ordinary name prints as it is.
TEST(EscapedOutput, NamesRoundTrip) {
  test::TempDir dir, data;
  const std::vector<std::string> names = {"quote\"d",      "new\nline",  "carriage\rreturn", "tab\there",
                                          "back\\slash",   "bell\x07",   "del\x7f",           "x\"\nFILEFOUND 1: \"",
                                          "caf\xc3\xa9",   "raw\xff\xfe", "plain name.txt"};
  // The name is part of the content, so no two files are alike, and with B empty every one of them
  // must be reported.
  for (const std::string& name : names) dir.WriteFile("A/" + name, "content of " + name, 100);
  dir.MakeDirs("B");
  test::ProgramRun run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(dir / ("A/" + name));
  EXPECT_EQ(Sorted(run.Found()), Sorted(expected));
  EXPECT_NE(run.out.find("FILEFOUND"), std::string::npos);
  // One line a file: no name adds a line of its own.
  size_t lines = 0;
  // Stepping one past each match lets the next find move on. The name that holds a newline
  // followed by FILEFOUND would, if printed raw, add a twelfth line to the eleven expected.
  for (size_t pos = 0; (pos = run.out.find("\nFILEFOUND ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, names.size());
  EXPECT_NE(run.out.find("\"" + dir / "A/plain name.txt" + "\"\n"), std::string::npos);
  // In the output the quote appears as backslash quote and the newline as backslash n, which keeps
  // the forged result inside its own quoted path.
  EXPECT_NE(run.out.find(dir / "A/x\\\"\\nFILEFOUND 1: \\\""), std::string::npos);
}

}  // namespace
}  // namespace varnotel
