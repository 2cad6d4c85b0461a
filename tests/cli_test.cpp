// End to end: the built program on fixture trees, read from its console.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

struct SearchCase {
  const char* name;
  std::function<void(const test::TempDir&)> build;  // makes A/ and B/ below the folder
  bool full;
  std::vector<std::string> found;  // below A/, sorted
  const char* a = "A";             // the directories as typed
  const char* b = "B";
};

std::vector<std::string> Below(const std::vector<std::string>& paths, const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& path : paths) out.push_back(path.rfind(root, 0) == 0 ? path.substr(root.size()) : path);
  std::sort(out.begin(), out.end());
  return out;
}

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class Search : public ::testing::TestWithParam<SearchCase> {};

TEST_P(Search, ReportsExactlyTheFilesWithoutCopy) {
  const SearchCase& c = GetParam();
  test::TempDir dir, data;
  c.build(dir);
  std::vector<std::string> arguments = {dir / c.a, dir / c.b};
  if (c.full) arguments.push_back("FULL");
  test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path());
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Below(run.Found(), dir / "A/"), c.found) << run.out;
  // The log line always gives the count; the list heading comes only with files.
  EXPECT_NE(run.out.find("Found " + std::to_string(c.found.size()) + " files in A not anywhere in B\r\n"),
            std::string::npos);
  EXPECT_EQ(run.out.find("files in A not anywhere in B:\n") != std::string::npos, !c.found.empty());
  EXPECT_NE(run.out.find("Exitting after single search.\r\n"), std::string::npos);
}

const SearchCase kCases[] = {
    {"CopyElsewhereUnderOtherName", [](const test::TempDir& d) {
       d.WriteFile("A/x/photo.jpg", "pixels", 100);
       d.WriteFile("B/y/z/renamed.bin", "pixels", 200);
     }, false, {}},
    {"CopyElsewhereFull", [](const test::TempDir& d) {
       d.WriteFile("A/x/photo.jpg", "pixels", 100);
       d.WriteFile("B/y/z/renamed.bin", "pixels", 200);
     }, true, {}},
    {"SameSizeAndTimeOtherContentNormal", [](const test::TempDir& d) {
       d.WriteFile("A/f", "aaaa", 100);
       d.WriteFile("B/g", "bbbb", 100);
     }, false, {}},
    {"SameSizeAndTimeOtherContentFull", [](const test::TempDir& d) {
       d.WriteFile("A/f", "aaaa", 100);
       d.WriteFile("B/g", "bbbb", 100);
     }, true, {"f"}},
    {"SameContentOtherTime", [](const test::TempDir& d) {
       d.WriteFile("A/f", "same", 100);
       d.WriteFile("B/g", "same", 900);
     }, false, {}},
    {"EmptyFilesNeverReported", [](const test::TempDir& d) {
       d.WriteFile("A/empty", "", 100);
       d.WriteFile("A/real", "r", 100);
       d.MakeDirs("B");
     }, false, {"real"}},
    {"TwoEqualFilesOfABothReported", [](const test::TempDir& d) {
       d.WriteFile("A/one", "twin", 100);
       d.WriteFile("A/two", "twin", 100);
       d.WriteFile("B/other", "nope", 300);
     }, false, {"one", "two"}},
    {"AInsideB", [](const test::TempDir& d) {
       d.WriteFile("A/f", "1", 100);
       d.WriteFile("A/s/g", "22", 100);
     }, false, {}, "A", "."},
    {"AInsideBFull", [](const test::TempDir& d) {
       d.WriteFile("A/f", "1", 100);
       d.WriteFile("A/s/g", "22", 100);
     }, true, {}, "A", "."},
    {"EmptyBReportsEveryNonEmptyFile", [](const test::TempDir& d) {
       d.WriteFile("A/f", "1", 100);
       d.WriteFile("A/s/g", "22", 100);
       d.WriteFile("A/s/zero", "", 100);
       d.MakeDirs("B");
     }, false, {"f", "s/g"}},
    {"EmptyBFull", [](const test::TempDir& d) {
       d.WriteFile("A/f", "1", 100);
       d.MakeDirs("B");
     }, true, {"f"}},
    {"CaseTwinsAreTwoFiles", [](const test::TempDir& d) {
       d.WriteFile("A/Report.txt", "upper", 100);
       d.WriteFile("A/report.txt", "lower", 100);
       d.WriteFile("B/report.txt", "lower", 100);
     }, true, {"Report.txt"}},
};

INSTANTIATE_TEST_SUITE_P(Table, Search, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SearchCase>& row) { return std::string(row.param.name); });

TEST(SearchTrees, DirectoryTextWithQuoteUnderscoreAndPercentSelectsOnlyItsTree) {
  test::TempDir dir, data;
  // Siblings that a wildcard reading of the name would also select; B
  // holds copies of their files only.
  dir.WriteFile("it's_100%/mine", "mine", 100);
  dir.WriteFile("it's-100x/other", "other", 100);
  dir.WriteFile("it's_100%x/other2", "other2", 100);
  dir.WriteFile("B/c1", "other", 500);
  dir.WriteFile("B/c2", "other2", 500);
  test::ProgramRun run = test::RunVarnotel({dir / "it's_100%", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(run.Found(), std::vector<std::string>{dir / "it's_100%/mine"});
  run = test::RunVarnotel({dir / "it's-100x", dir / "it's_100%"}, data.path(), dir.path());
  EXPECT_EQ(run.Found(), std::vector<std::string>{dir / "it's-100x/other"});
}

TEST(SearchTrees, StaleChecksumsOnBothSidesDoNotMatch) {
  test::TempDir dir, data;
  dir.WriteFile("A/a", "same!", 100);
  dir.WriteFile("B/b", "same!", 200);
  test::ProgramRun run = test::RunVarnotel({dir / "A", dir / "B", "full"}, data.path(), dir.path());
  ASSERT_TRUE(run.Found().empty()) << run.out;
  // Both files rewritten after their checksums were stored: equal size,
  // different contents, different times.
  const int64_t later = time(nullptr) + 1000;
  dir.WriteFile("A/a", "diff1", later);
  dir.WriteFile("B/b", "diff2", later + 50);
  run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(run.Found(), std::vector<std::string>{dir / "A/a"}) << run.out;
}

TEST(SearchTrees, RepeatSearchReusesChecksumsAndStaysRight) {
  test::TempDir dir, data;
  dir.WriteFile("A/a", "content-a", 100);
  dir.WriteFile("A/b", "content-b", 100);
  dir.WriteFile("B/a2", "content-a", 300);
  test::ProgramRun first = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  test::ProgramRun second = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(first.Found(), std::vector<std::string>{dir / "A/b"});
  EXPECT_EQ(second.Found(), first.Found());
  EXPECT_NE(second.out.find("A - Added 0 new to already seen 2 files"), std::string::npos);
}

TEST(CommandLine, NoDirectoriesAndNoDisplayIsAClearError) {
  test::TempDir dir, data;
  test::ProgramRun run = test::RunVarnotel({}, data.path(), dir.path());
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("two directories"), std::string::npos) << run.err;
}

// Under cron there is neither a display nor a runtime folder: a search
// that met no problem prints nothing on standard error, so cron mails
// nothing.
TEST(CommandLine, SearchWithoutWindowPrintsNothingButItsOwnOnStandardError) {
  test::TempDir dir, data;
  dir.WriteFile("A/f", "kept", 100);
  dir.WriteFile("B/g", "kept", 100);
  test::RunOptions cron;
  cron.unset_environment = {"XDG_RUNTIME_DIR"};
  const std::vector<std::string> lines[] = {{"--quiet", "--no-window", dir / "A", dir / "B"},
                                            {dir / "A", dir / "B", "FULL"}};
  for (const std::vector<std::string>& arguments : lines) {
    SCOPED_TRACE(arguments.front());
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path(), cron);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.Found().empty()) << run.out;
  }
}

TEST(CommandLine, DisplayThatCannotBeOpened) {
  test::TempDir dir, data;
  dir.WriteFile("A/f", "only here", 10);
  dir.MakeDirs("B");
  test::RunOptions unreachable;
  unreachable.display = ":97";
  // A search still runs, without a window.
  test::ProgramRun search = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path(), unreachable);
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(search.Found(), std::vector<std::string>{dir / "A/f"});
  // The window alone cannot be shown: a plain sentence, the exit code of a
  // command line that cannot be used, no crash.
  test::ProgramRun window = test::RunVarnotel({}, data.path(), dir.path(), unreachable);
  EXPECT_EQ(window.exit_code, 2);
  EXPECT_NE(window.err.find("varnotel: no display could be opened (DISPLAY=:97); start it on a desktop, or give "
                            "two directories: varnotel DIR_A DIR_B [FULL]\n"),
            std::string::npos)
      << window.err;
}

TEST(CommandLine, HelpAndVersion) {
  test::TempDir dir, data;
  test::ProgramRun version = test::RunVarnotel({"--version"}, data.path(), dir.path());
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Varnotel 1.0.4.0\n");
  test::ProgramRun help = test::RunVarnotel({"--help"}, data.path(), dir.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("DIR_A DIR_B [FULL]"), std::string::npos);
  for (const char* option : {"--full", "--quiet", "--null", "--no-window", "--help", "--version", "--"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Options before the directories, the old forms unchanged. Each row: the
// arguments (A and B stand for the fixture's folders), the exit code, and
// what standard output must be: the usual log and result lines, the result
// lines alone, or NUL-ended paths.
TEST(CommandLine, Options) {
  test::TempDir dir;
  dir.WriteFile("A/same", "same size", 100);
  dir.WriteFile("A/other", "x", 100);
  dir.WriteFile("B/copy", "SAME SIZE", 100);  // same size and time: a copy, unless FULL
  enum class Out { kLog, kLinesOnly, kNull, kNone };
  struct Row {
    std::vector<std::string> arguments;
    int exit_code;
    Out out;
    std::vector<std::string> found;  // below A
    const char* err = "";
  };
  const Row rows[] = {
      {{"A", "B"}, 0, Out::kLog, {"other"}},
      {{"A", "B", "FULL"}, 0, Out::kLog, {"other", "same"}},
      {{"A", "B", "full"}, 0, Out::kLog, {"other", "same"}},
      {{"--full", "A", "B"}, 0, Out::kLog, {"other", "same"}},
      {{"-q", "A", "B"}, 0, Out::kLinesOnly, {"other"}},
      {{"--quiet", "--full", "A", "B"}, 0, Out::kLinesOnly, {"other", "same"}},
      {{"-0", "A", "B"}, 0, Out::kNull, {"other"}},
      {{"-q0", "--no-window", "A", "B", "FULL"}, 0, Out::kNull, {"other", "same"}},
      {{"--null", "--", "A", "B"}, 0, Out::kNull, {"other"}},
      {{"--no-window", "A", "B"}, 0, Out::kLog, {"other"}},
      {{"--", "--full", "B"}, 3, Out::kNone, {}, "Directory A does not exist"},
      {{"--fast", "A", "B"}, 2, Out::kNone, {}, "unknown option '--fast'"},
      {{"-x", "A", "B"}, 2, Out::kNone, {}, "unknown option '-x'"},
      {{"--no-window"}, 2, Out::kNone, {}, "needs two directories"},
      {{"", "B"}, 2, Out::kNone, {}, "varnotel: Directory A is empty\n"},
      {{"A", "B", "FOO"}, 3, Out::kNone, {}, "Directory B does not exist"},  // a second backup
      {{"A", "B", "FULL", "extra"}, 2, Out::kNone, {}, "unexpected argument 'extra'"},
      {{"--exclude", "other", "A", "B"}, 0, Out::kLog, {}},
      {{"--exclude=oth*", "--exclude-junk", "A", "B"}, 0, Out::kLog, {}},
      {{"--exclude-b", "copy", "A", "B"}, 0, Out::kLog, {"other", "same"}},
      {{"-q", "--exclude", "zzz", "A", "B"}, 0, Out::kLinesOnly, {"other"}},  // the value is no directory
      {{"--exclude"}, 2, Out::kNone, {}, "the option '--exclude' needs a value"},
      {{"--exclude", "[x", "A", "B"}, 2, Out::kNone, {}, "varnotel: the pattern '[x' cannot be used: it has an unclosed '['"},
      {{"--exclude-b", "a//b", "A", "B"}, 2, Out::kNone, {}, "varnotel: --exclude-b: the pattern 'a//b' cannot be used"},
      {{"--exclude-from", "/no/such/list", "A", "B"}, 2, Out::kNone, {}, "the pattern file /no/such/list cannot be read"},
      {{"--json", "-0", "A", "B"}, 2, Out::kNone, {}, "--json and --null cannot be used together"},
      {{"--json"}, 2, Out::kNone, {}, "--json needs two directories"},
      {{"--exit-code"}, 2, Out::kNone, {}, "--exit-code needs two directories"},
      {{"--exclude", "x", "--verify", "A"}, 2, Out::kNone, {}, "are for a search, not for --verify"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& argument : row.arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments)
      arguments.push_back(argument == "A" || argument == "B" ? dir / argument : argument);
    test::TempDir fresh;  // a catalogue of its own: checksums of a FULL row would change the next
    test::ProgramRun run = test::RunVarnotel(arguments, fresh.path(), dir.path());
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_NE(run.err.find(row.err), std::string::npos) << run.err;
    std::vector<std::string> expected;
    for (const std::string& name : row.found) expected.push_back(dir / ("A/" + name));
    switch (row.out) {
      case Out::kLog:
        EXPECT_EQ(Below(run.Found(), ""), expected) << run.out;
        EXPECT_NE(run.out.find("Exitting after single search."), std::string::npos);
        break;
      case Out::kLinesOnly: {
        std::string lines;
        for (size_t i = 0; i < expected.size(); ++i)
          lines += "FILEFOUND " + std::to_string(i) + ": \"" + run.Found().at(i) + "\"\n";
        EXPECT_EQ(run.out, lines);
        EXPECT_EQ(Below(run.Found(), ""), expected);
        break;
      }
      case Out::kNull: {
        std::vector<std::string> paths;
        for (size_t start = 0, end; (end = run.out.find('\0', start)) != std::string::npos; start = end + 1)
          paths.push_back(run.out.substr(start, end - start));
        EXPECT_EQ(Below(paths, ""), expected);
        EXPECT_TRUE(!run.out.empty() && run.out.back() == '\0');
        break;
      }
      case Out::kNone:
        EXPECT_TRUE(run.Found().empty());
        break;
    }
  }
}

// --null gives the bytes of every name, whatever they are.
TEST(CommandLine, NullOutputKeepsEveryByte) {
  test::TempDir dir, data;
  const std::vector<std::string> names = {"new\nline", "quote\"d", "back\\slash", "raw\xff\xfe", "tab\t"};
  for (const std::string& name : names) dir.WriteFile("A/" + name, "content " + name, 100);
  dir.MakeDirs("B");
  test::ProgramRun run = test::RunVarnotel({"--null", dir / "A", dir / "B"}, data.path(), dir.path());
  std::vector<std::string> paths;
  for (size_t start = 0, end; (end = run.out.find('\0', start)) != std::string::npos; start = end + 1)
    paths.push_back(run.out.substr(start, end - start));
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(dir / ("A/" + name));
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

// The settings hold the directories as absolute paths, for a window that
// may be started from any folder: typed relative, and with a link, they are
// stored resolved.
TEST(CommandLine, SettingsFileHoldsTheResolvedDirectoriesAfterASearch) {
  test::TempDir dir, data;
  dir.MakeDirs("trees/A");
  dir.MakeDirs("trees/B");
  ASSERT_EQ(symlink("trees", (dir / "link").c_str()), 0);
  test::ProgramRun run = test::RunVarnotel({"trees/A", "./link/B/"}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(access((dir / "Zirizozovi.ini").c_str(), F_OK), 0);  // never the working directory
  std::string ini = test::ReadWholeFile(data / "config/Varnotel/Zirizozovi.ini");
  EXPECT_NE(ini.find("[DevIduzEzev]"), std::string::npos);
  EXPECT_NE(ini.find("PathDirA=" + dir / "trees/A\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("PathDirB=" + dir / "trees/B\r\n"), std::string::npos) << ini;
}

// A file's permission bits in octal ("0600"), or "missing".
std::string ModeText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Every file Varnotel writes holds the names of the user's files: each is
// its owner's alone, and so are the folders it makes, whatever the umask.
TEST(CommandLine, FilesItWritesAreTheUsersAloneUnderAnyUmask) {
  test::TempDir dir, data;
  dir.WriteFile("A/f", "only here", 100);
  dir.MakeDirs("B");
  test::RunOptions open_umask;
  open_umask.umask = 0;
  test::ProgramRun run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path(), open_umask);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string folder = data / "Varnotel";
  const std::pair<std::string, const char*> modes[] = {
      {folder, "0700"},
      {folder + "/Varnotel.sqlite", "0600"},
      {folder + "/Varnotel-DEBUG.log", "0600"},
      {folder + "/Varnotel.lock", "0600"},
      {folder + "/New Doc.txt", "0600"},
      {data / "config", "0700"},
      {data / "config/Varnotel", "0700"},
      {data / "config/Varnotel/Zirizozovi.ini", "0600"},
  };
  for (const auto& [path, mode] : modes) EXPECT_EQ(ModeText(path), mode) << path;

  // A data folder others may read is closed to them; a damaged catalogue
  // moved aside keeps its mode, and the new one is made as the first was.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const int catalogue = open((folder + "/Varnotel.sqlite").c_str(), O_WRONLY);
  ASSERT_GE(catalogue, 0);
  const std::string garbage(5000, 'g');
  ASSERT_EQ(write(catalogue, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  close(catalogue);
  run = test::RunVarnotel({dir / "A", dir / "B"}, data.path(), dir.path(), open_umask);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(ModeText(folder), "0700");
  EXPECT_EQ(ModeText(folder + "/Varnotel.sqlite"), "0600");
  std::vector<std::string> aside;
  DIR* listing = opendir(folder.c_str());
  ASSERT_NE(listing, nullptr);
  while (const dirent* entry = readdir(listing))
    if (std::string(entry->d_name).rfind("Varnotel.sqlite.damaged-", 0) == 0) aside.push_back(entry->d_name);
  closedir(listing);
  ASSERT_EQ(aside.size(), 1u) << run.err;
  EXPECT_EQ(ModeText(folder + "/" + aside[0]), "0600");
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// Trees that are not two separate places: one inside the other, a file of
// A that is in B only as a hard link to itself, a folder both reach (a
// bind mount). The answer stays as it is; the search says what it saw,
// once, on standard error.
TEST(SameFiles, SaidOnceAndTheAnswerStays) {
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> make;
    std::string a, b;  // below the fixture
    std::vector<std::string> found;
    std::string said;  // on standard error; empty: no word of it
  };
  const auto hard_link = [](const test::TempDir& d, const std::string& from, const std::string& to) {
    ASSERT_EQ(link((d / from).c_str(), (d / to).c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"AInsideB", [](const test::TempDir& d) { d.WriteFile("A/2023/x", "x", 100); }, "A/2023", "A", {},
       "Directory A lies inside Directory B: every file of A is its own copy there."},
      {"TheSameFolder", [](const test::TempDir& d) { d.WriteFile("A/x", "x", 100); }, "A", "A", {},
       "Directory A lies inside Directory B: every file of A is its own copy there."},
      {"BInsideA", [](const test::TempDir& d) { d.WriteFile("A/B/x", "x", 100); d.WriteFile("A/y", "y", 200); },
       "A", "A/B", {"A/y"}, "Directory B lies inside Directory A: every file of A in it is its own copy there."},
      {"HardLinkOnly", [&](const test::TempDir& d) {
         d.WriteFile("A/linked", "linked", 100);
         d.WriteFile("A/copied", "copied", 200);
         d.WriteFile("A/lost", "lost!!", 300);
         d.WriteFile("B/copied", "copied", 200);
         hard_link(d, "A/linked", "B/link");
       }, "A", "B", {"A/lost"}, "1 file of A is in B only as the same file, not as a separate copy"},
      {"HardLinkAndACopy", [&](const test::TempDir& d) {
         d.WriteFile("A/linked", "linked", 100);
         d.WriteFile("B/copy", "linked", 100);
         hard_link(d, "A/linked", "B/link");
       }, "A", "B", {}, ""},
      {"HardLinkWithinAOnly", [&](const test::TempDir& d) {
         d.WriteFile("A/one", "twice", 100);
         hard_link(d, "A/one", "A/two");
         d.WriteFile("B/copy", "twice", 100);
       }, "A", "B", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir, data;
    c.make(dir);
    for (const bool full : {false, true}) {
      std::vector<std::string> arguments = {"--no-window", dir / c.a, dir / c.b};
      if (full) arguments.push_back("FULL");
      test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path());
      EXPECT_EQ(run.exit_code, 0) << run.err;
      std::vector<std::string> expected;
      for (const std::string& path : c.found) expected.push_back(dir / path);
      EXPECT_EQ(run.Found(), expected) << run.out;
      const size_t at = c.said.empty() ? std::string::npos : run.err.find("varnotel: " + c.said + "\n");
      if (c.said.empty()) {
        EXPECT_EQ(run.err.find("same file"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("lies inside"), std::string::npos) << run.err;
      } else {
        EXPECT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.said, at + 10 + c.said.size()), std::string::npos) << "said twice: " << run.err;
      }
    }
  }
}

// A folder that both trees reach, mounted twice: its files are B's as the
// same files. Needs root for the bind mount.
TEST(SameFiles, FolderMountedInBothTrees) {
  test::TempDir dir, data;
  dir.WriteFile("shared/x", "x", 100);
  dir.WriteFile("A/own", "own", 200);
  dir.WriteFile("B/own-copy", "own", 200);
  dir.MakeDirs("A/m");
  dir.MakeDirs("B/m");
  if (system(("mount --bind '" + dir / "shared" + "' '" + dir / "A/m" + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot bind-mount a folder here (needs root)";
  const bool b_mounted = system(("mount --bind '" + dir / "shared" + "' '" + dir / "B/m" + "'").c_str()) == 0;
  test::ProgramRun run;
  if (b_mounted) run = test::RunVarnotel({"--no-window", dir / "A", dir / "B"}, data.path(), dir.path());
  system(("umount '" + dir / "A/m" + "'").c_str());
  if (b_mounted) system(("umount '" + dir / "B/m" + "'").c_str());
  ASSERT_TRUE(b_mounted);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.Found(), std::vector<std::string>{});
  EXPECT_NE(run.err.find("varnotel: 1 file of A is in B only as the same file, not as a separate copy\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace varnotel

namespace varnotel {
namespace {

// Every line of standard output parsed as one JSON object; a line that is
// not one fails the test.
std::vector<QJsonObject> JsonLines(const std::string& out) {
  std::vector<QJsonObject> objects;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const QByteArray line = QByteArray::fromStdString(out.substr(start, end - start));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << line.toStdString();
    EXPECT_TRUE(document.isObject()) << line.toStdString();
    objects.push_back(document.object());
  }
  EXPECT_EQ(start, out.size()) << "standard output does not end with a whole line";
  return objects;
}

QJsonValue Text(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A search with a file of each kind: without a copy, unreadable, excluded.
// Standard output holds JSON lines only, which equal the objects expected;
// the summary's seconds vary and are only checked to be a number.
TEST(JsonOutput, SearchGivesTheExpectedObjects) {
  test::TempDir dir, data;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(test::GiveToRestrictedUser(data.path()));
  dir.WriteFile("A/lost.txt", "lost!", 100);  // no file of B has its size
  dir.WriteFile("A/sub/also lost.txt", "also", 1700000000);  // its size is hashed on both sides
  dir.WriteFile("A/kept.txt", "kept", 100);
  dir.WriteFile("A/notes.swp", "swap!", 100);
  dir.WriteFile("A/.Trash-1000/files/old.txt", "trash", 100);
  dir.WriteFile("A/locked/inside.txt", "secret", 100);
  dir.WriteFile("B/kept-copy.txt", "kept", 100);
  ASSERT_TRUE(test::GiveToRestrictedUser(dir / "A"));
  ASSERT_TRUE(test::GiveToRestrictedUser(dir / "B"));
  ASSERT_EQ(chmod((dir / "A/locked").c_str(), 0), 0);
  test::RunOptions options;
  options.run_as_uid = test::RestrictedUser();
  test::ProgramRun run = test::RunVarnotel({"--json", "--exclude-junk", dir / "A", dir / "B"}, data.path(),
                                           dir.path(), options);
  chmod((dir / "A/locked").c_str(), 0755);
  EXPECT_EQ(run.exit_code, 3) << run.err;
  std::vector<QJsonObject> objects = JsonLines(run.out);
  ASSERT_EQ(objects.size(), 4u) << run.out;
  EXPECT_TRUE(objects[3]["seconds"].isDouble()) << run.out;
  objects[3].remove("seconds");
  const QJsonObject no_exclusions{{"files", 0}, {"bytes", 0}, {"folders", 0}, {"patterns", 0}};
  const std::vector<QJsonObject> expected = {
      {{"type", "missing"}, {"path", Text(dir / "A/lost.txt")}, {"size", 5},
       {"mtime", "1970-01-01T00:01:40.000000000Z"}},
      {{"type", "missing"}, {"path", Text(dir / "A/sub/also lost.txt")}, {"size", 4},
       {"mtime", "2023-11-14T22:13:20.000000000Z"}},
      {{"type", "unreadable"}, {"side", "A"}, {"path", Text(dir / "A/locked")}, {"reason", "Permission denied"}},
      {{"type", "summary"},
       {"a", QJsonObject{{"path", Text(dir / "A")}, {"files", 3}, {"bytes", 13},
                         {"excluded", QJsonObject{{"files", 1}, {"bytes", 5}, {"folders", 1}, {"patterns", 18}}}}},
       {"b", QJsonObject{{"path", Text(dir / "B")}, {"files", 1}, {"bytes", 4}, {"excluded", no_exclusions}}},
       {"missing", 2}, {"unreadable", 1}, {"hashed", 3}, {"complete", false}, {"stopped", false}},
  };
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(objects[i], expected[i]) << i << ": " << QJsonDocument(objects[i]).toJson().toStdString()
                                       << "expected " << QJsonDocument(expected[i]).toJson().toStdString();
  EXPECT_NE(run.err.find("1 item of Directory A could not be read"), std::string::npos) << run.err;
}

// Names of every awkward kind come back byte for byte: as "path" where
// they are UTF-8, from "path_bytes" (base64) where they are not.
TEST(JsonOutput, AwkwardNamesComeBackByteForByte) {
  test::TempDir dir, data;
  const std::vector<std::string> names = {
      "new\nline",          "quote\"d",          "back\\slash",        "control \x01\x1f\x7f",
      "tab\tand\rreturn",   "emoji \xf0\x9f\x98\x80", "line sep \xe2\x80\xa8", "latin-1 caf\xe9",
      "raw \xff\xfe",        "surrogate \xed\xa0\x80", "overlong \xc0\xaf",
  };
  for (size_t i = 0; i < names.size(); ++i) dir.WriteFile("A/" + names[i], "content " + std::to_string(i), 100);
  dir.MakeDirs("B");
  test::ProgramRun run = test::RunVarnotel({"--json", dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> paths;
  for (const QJsonObject& object : JsonLines(run.out)) {
    if (object["type"] != "missing") continue;
    const std::string text = object["path"].toString().toStdString();
    if (object.contains("path_bytes")) {
      paths.push_back(QByteArray::fromBase64(object["path_bytes"].toString().toLatin1()).toStdString());
      EXPECT_NE(text, paths.back()) << "path_bytes beside a path that is UTF-8";
    } else {
      paths.push_back(text);
    }
  }
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(dir / ("A/" + name));
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

// --exit-code: 1 once a complete search has a file of A without a copy;
// an incomplete answer keeps 3; without the option the codes are as
// before. Each row runs on a fixture of its own.
TEST(ExitCode, OneOnlyForACompleteListWithFiles) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    bool missing;     // A holds a file without a copy
    bool unreadable;  // a folder of A cannot be read
    bool b_absent;
    int exit_code;
  };
  const Row rows[] = {
      {"NothingMissing", {"--exit-code"}, false, false, false, 0},
      {"MissingWithoutTheOption", {}, true, false, false, 0},
      {"Missing", {"--exit-code"}, true, false, false, 1},
      {"MissingAsJson", {"--exit-code", "--json"}, true, false, false, 1},
      {"MissingButExcluded", {"--exit-code", "--exclude", "only-in-a"}, true, false, false, 0},
      {"MissingAndUnreadable", {"--exit-code"}, true, true, false, 3},
      {"BAbsent", {"--exit-code"}, true, false, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir, data;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(test::GiveToRestrictedUser(data.path()));
    dir.WriteFile("A/copied", "copied", 100);
    if (!row.b_absent) dir.WriteFile("B/copy", "copied", 100);
    if (row.missing) dir.WriteFile("A/only-in-a", "only here", 100);
    if (row.unreadable) dir.WriteFile("A/locked/f", "locked", 100);
    ASSERT_TRUE(test::GiveToRestrictedUser(dir / "A"));
    if (row.unreadable) {
      ASSERT_EQ(chmod((dir / "A/locked").c_str(), 0), 0);
    }
    test::RunOptions options;
    options.run_as_uid = test::RestrictedUser();
    std::vector<std::string> arguments = row.options;
    arguments.push_back(dir / "A");
    arguments.push_back(dir / "B");
    test::ProgramRun run = test::RunVarnotel(arguments, data.path(), dir.path(), options);
    if (row.unreadable) chmod((dir / "A/locked").c_str(), 0755);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
  }
}

// An --exclude-from file: comments and empty lines skipped, each other
// line a pattern for A.
TEST(Exclusions, PatternFileAndRepeatedOptionsAddUp) {
  test::TempDir dir, data;
  dir.WriteFile("list", "# scratch and caches\n\nscratch/\n*.cache\n");
  dir.WriteFile("A/scratch/s", "scratch", 100);
  dir.WriteFile("A/x.cache", "cache", 100);
  dir.WriteFile("A/x.tmp", "tmp", 100);
  dir.WriteFile("A/kept", "kept", 100);
  dir.MakeDirs("B");
  test::ProgramRun run = test::RunVarnotel(
      {"--exclude-from", dir / "list", "--exclude", "*.tmp", dir / "A", dir / "B"}, data.path(), dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.Found(), std::vector<std::string>{dir / "A/kept"});
  EXPECT_NE(run.out.find("Excluded from A by 3 patterns: scratch/, *.cache, *.tmp\r\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 files (8 bytes) and 1 folder of A excluded by 3 patterns\r\n"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace varnotel
