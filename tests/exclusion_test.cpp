// What a search leaves out: the patterns, read as the manual says, and
// the walk that leaves excluded entries out of the catalogue.
#include "scan/exclusions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "compare/results.h"
#include "compare/unmatched.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/scan_worker.h"
#include "tests/recording_window.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {
namespace {

struct MatchCase {
  const char* pattern;
  const char* relative;  // the entry's path below the root
  bool folder;
  bool excluded;
};

std::string_view NameOf(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

TEST(ExclusionPattern, MatchesAsTheManualSays) {
  const MatchCase cases[] = {
      // A name pattern is tried at any depth, on files only.
      {"*.swp", ".notes.txt.swp", false, true},
      {"*.swp", "a/b/.x.swp", false, true},
      {"*.swp", "a.swp.txt", false, false},
      {"*.swp", "dir.swp", true, false},
      {"*.JPG", "a.jpg", false, false},  // byte for byte: letter case counts
      {"*~", "notes.txt~", false, true},
      {"*~", "~notes", false, false},
      {".#*", "src/.#main.c", false, true},
      {"*", "a/x", false, true},
      {"*", "x", true, false},
      {"?.txt", "a.txt", false, true},
      {"?.txt", "ab.txt", false, false},
      {"[abc].txt", "b.txt", false, true},
      {"[abc].txt", "d.txt", false, false},
      {"[!abc].txt", "d.txt", false, true},
      {"[^abc].txt", "a.txt", false, false},
      {"[a-c]x", "bx", false, true},
      {"[]]x", "]x", false, true},
      {"[\xe0-\xff]*", "\xe9t\xe9", false, true},  // bytes above 0x7f compare unsigned
      {"\\*star", "*star", false, true},
      {"\\*star", "xstar", false, false},
      {"caf\xc3\xa9*", "d/caf\xc3\xa9 au lait", false, true},
      {"a*b*c", "axxbyyc", false, true},
      {"a*b*c", "axxbyy", false, false},
      // A final '/' makes a folder pattern.
      {".Trash-*/", "x/.Trash-1000", true, true},
      {".Trash-*/", ".Trash-1000", false, false},
      {"lost+found/", "lost+found", true, true},
      // A '/' inside or in front ties the pattern to the root.
      {"photos/raw/", "photos/raw", true, true},
      {"photos/raw/", "old/photos/raw", true, false},
      {"/build/", "build", true, true},
      {"/build/", "src/build", true, false},
      {"/notes.txt", "notes.txt", false, true},
      {"/notes.txt", "a/notes.txt", false, false},
      {"x/*/y", "x/a/y", false, true},
      {"x/*/y", "x/a/b/y", false, false},
      {"x/a*b", "x/a/b", false, false},  // '*' never takes a '/'
      // "**" as a whole part: any number of folders, none included.
      {"**/cache/", "cache", true, true},
      {"**/cache/", "a/b/cache", true, true},
      {"**/cache/", "a/cachex", true, false},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "a/xb", false, false},
      {"a/**/b", "ab", false, false},
      {"docs/**", "docs/x", false, true},
      {"docs/**", "docs/x/y", false, true},
      {"docs/**", "docs", false, false},
      {"docs/**/", "docs/x/y", true, true},
      {"**/*.tmp", "t.tmp", false, true},
      {"**/*.tmp", "a/b/t.tmp", false, true},
  };
  for (const MatchCase& c : cases) {
    ExclusionSet set;
    std::string error;
    ASSERT_TRUE(set.Add(c.pattern, &error)) << c.pattern << ": " << error;
    const bool excluded =
        c.folder ? set.ExcludesFolder(c.relative, NameOf(c.relative)) : set.ExcludesFile(c.relative, NameOf(c.relative));
    EXPECT_EQ(excluded, c.excluded) << "'" << c.pattern << "' on " << (c.folder ? "folder " : "file ") << c.relative;
  }
}

TEST(ExclusionPattern, UnusablePatternsAreRefusedWithTheReason) {
  const struct {
    const char* pattern;
    const char* reason;
  } cases[] = {
      {"", "names no entry"},       {"/", "names no entry"},         {"//x", "empty part"},
      {"a//b", "empty part"},       {"a/../b", "'.' or '..'"},       {"./x", "'.' or '..'"},
      {"[abc", "unclosed '['"},     {"x\\", "lone '\\'"},            {"a[b/c]d", "cannot hold '/'"},
  };
  for (const auto& c : cases) {
    ExclusionSet set;
    std::string error;
    EXPECT_FALSE(set.Add(c.pattern, &error)) << c.pattern;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.pattern << ": " << error;
    EXPECT_TRUE(set.empty());
  }
}

// A file is left out by its own pattern or by any folder above it.
TEST(ExclusionPattern, PathsBelowAnExcludedFolderAreExcluded) {
  ExclusionSet junk;
  std::string error;
  for (const std::string& pattern : JunkPatterns()) ASSERT_TRUE(junk.Add(pattern, &error)) << error;
  EXPECT_TRUE(junk.ExcludesPath("home/.Trash-1000/files/report.pdf"));
  EXPECT_TRUE(junk.ExcludesPath("lost+found/#12345"));
  EXPECT_TRUE(junk.ExcludesPath("src/.main.c.swp"));
  EXPECT_TRUE(junk.ExcludesPath("Pictures/.thumbnails/normal/x.png"));
  EXPECT_FALSE(junk.ExcludesPath("src/main.c"));
  EXPECT_FALSE(junk.ExcludesPath("lost+found"));  // a file of that name is no folder
  EXPECT_FALSE(ExclusionSet().ExcludesPath("anything/at/all"));
}

TEST(ExclusionPattern, ListsSkipCommentsAndEmptyLines) {
  EXPECT_EQ(PatternLines("# build output\n\n*.o\r\n\\#keep#\nout/\nlast"),
            (std::vector<std::string>{"*.o", "#keep#", "out/", "last"}));
  EXPECT_EQ(PatternLines(""), std::vector<std::string>{});
}

TEST(ExclusionPattern, CountsAreSaidWithTheirPatterns) {
  EXPECT_EQ(ExcludedText(Side::kA, {1204, 3328599654u, 2}, 3),
            "1,204 files (3.1 GiB) and 2 folders of A excluded by 3 patterns");
  EXPECT_EQ(ExcludedText(Side::kB, {1, 5, 0}, 1), "1 file (5 bytes) of B excluded by 1 pattern");
  EXPECT_EQ(GroupedCount(1000000), "1,000,000");
  EXPECT_EQ(GroupedCount(999), "999");
}

// Whole searches of fixture trees, with the folders each walk lists
// counted through the listing call.
class ExcludingSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetSearchStateForTest();
    SetCompareWorker(CompareWorker);
    SetMessageBoxHandler([](const std::string&, const std::string&) {});
    testing::internal::CaptureStdout();
    test::ReplaceSystemCalls([this](SystemCalls& calls) {
      calls.list_directory = [this, real = calls.list_directory](int fd, std::vector<DirectoryEntry>* entries) {
        const std::string path = DescriptorPath(fd);
        {
          std::lock_guard<std::mutex> lock(listed_mutex_);
          ++listed_[path];
        }
        return real(fd, entries);
      };
    });
  }
  void TearDown() override {
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out.c_str(), stdout);
    SetMessageBoxHandler(nullptr);
    ASSERT_TRUE(StopAndWaitForAllWorkers(10000));
    test::RestoreSystemCalls();
    SetCompareWorker(nullptr);
    ResetCatalogueForTest();
  }

  // One search of a and b (below the fixture) with the patterns given;
  // returns the files found missing, below the fixture, sorted.
  std::vector<std::string> Search(const std::vector<std::string>& patterns_a,
                                  const std::vector<std::string>& patterns_b, const std::string& a = "A",
                                  const std::string& b = "B") {
    {
      std::lock_guard<std::mutex> lock(listed_mutex_);
      listed_.clear();
    }
    window_.SetDirectoryText(IDC_PATH_A, tree_ / a);
    window_.SetDirectoryText(IDC_PATH_B, tree_ / b);
    window_.SetExclusionPatterns(Side::kA, patterns_a);
    window_.SetExclusionPatterns(Side::kB, patterns_b);
    EXPECT_TRUE(DoScanDir(&window_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (RunningWorkerCount() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(RunningWorkerCount(), 0) << "the search did not end";
    std::vector<std::string> found;
    MutexLock lock(&ShownResults.mutex);
    if (ShownResults.rows)
      for (size_t i = 0; i < ShownResults.rows->RowCount(); ++i)
        found.push_back(
            (std::string(ShownResults.rows->RowAt(i).dirpath()) + std::string(ShownResults.rows->RowAt(i).filename())).substr(tree_.path().size() + 1));
    std::sort(found.begin(), found.end());
    return found;
  }

  // How often the walks listed the folder below the fixture.
  int Listed(const std::string& relative) {
    std::lock_guard<std::mutex> lock(listed_mutex_);
    auto it = listed_.find(tree_ / relative);
    return it == listed_.end() ? 0 : it->second;
  }

  // The catalogue's rows below the fixture folder, as relative paths.
  std::vector<std::string> Rows() {
    RowSetPtr rows = RunRowQuery("SELECT dirpath, filename FROM files ORDER BY dirpath, filename");
    std::vector<std::string> out;
    for (size_t i = 0; i < rows->RowCount(); ++i) {
      const std::string path = rows->RowAt(i)[0] + rows->RowAt(i)[1];
      if (path.rfind(tree_.path() + "/", 0) == 0) out.push_back(path.substr(tree_.path().size() + 1));
    }
    return out;
  }

  test::RecordingWindow window_;
  test::TempDir tree_;
  std::mutex listed_mutex_;
  std::map<std::string, int> listed_;
};

// Each row: the patterns of A and of B, the files of A without a copy,
// the folders that must never be listed, and the log's count for each side.
struct ExcludingCase {
  const char* name;
  std::vector<std::string> exclude_a;
  std::vector<std::string> exclude_b;
  std::vector<std::string> missing;
  std::vector<std::string> never_listed;
  std::vector<std::string> counts;  // lines the log must hold
};

void WriteCaseTrees(const test::TempDir& d) {
  d.WriteFile("A/keep.txt", "keep", 100);
  d.WriteFile("A/.keep.txt.swp", "swap", 100);
  d.WriteFile("A/sub/.other.swp", "swap 2", 100);
  d.WriteFile("A/.Trash-1000/files/big.iso", "in the trash", 100);
  d.WriteFile("A/photos/raw/x.cr2", "raw picture", 100);
  d.WriteFile("A/old/photos/raw/y.cr2", "older raw", 100);
  d.WriteFile("A/a/b/cache/c.bin", "cached", 100);
  d.WriteFile("A/backed.txt", "backed up", 100);
  d.WriteFile("A/doc.txt", "document", 100);
  // The only copy of backed.txt lies in a folder B may exclude; that of
  // doc.txt has a name A's patterns would exclude.
  d.WriteFile("B/old/backed.copy", "backed up", 100);
  d.WriteFile("B/doc.bak", "document", 100);
}

const ExcludingCase kExcludingCases[] = {
    {"NothingExcludedUnlessAsked", {}, {},
     {"A/.Trash-1000/files/big.iso", "A/.keep.txt.swp", "A/a/b/cache/c.bin", "A/keep.txt",
      "A/old/photos/raw/y.cr2", "A/photos/raw/x.cr2", "A/sub/.other.swp"},
     {}, {}},
    {"NamePatternAtAnyDepth", {"*.swp"}, {},
     {"A/.Trash-1000/files/big.iso", "A/a/b/cache/c.bin", "A/keep.txt", "A/old/photos/raw/y.cr2",
      "A/photos/raw/x.cr2"},
     {}, {"2 files (10 bytes) of A excluded by 1 pattern"}},
    {"FolderNamePatternIsNotRead", {".Trash-*/"}, {},
     {"A/.keep.txt.swp", "A/a/b/cache/c.bin", "A/keep.txt", "A/old/photos/raw/y.cr2", "A/photos/raw/x.cr2",
      "A/sub/.other.swp"},
     {"A/.Trash-1000", "A/.Trash-1000/files"}, {"0 files (0 bytes) and 1 folder of A excluded by 1 pattern"}},
    {"PathPatternIsTiedToTheRoot", {"photos/raw/"}, {},
     {"A/.Trash-1000/files/big.iso", "A/.keep.txt.swp", "A/a/b/cache/c.bin", "A/keep.txt",
      "A/old/photos/raw/y.cr2", "A/sub/.other.swp"},
     {"A/photos/raw"}, {}},
    {"AnyDepthFolder", {"**/cache/", "*.swp", ".Trash-*/"}, {},
     {"A/keep.txt", "A/old/photos/raw/y.cr2", "A/photos/raw/x.cr2"},
     {"A/a/b/cache"}, {"2 files (10 bytes) and 2 folders of A excluded by 3 patterns"}},
    // What B excludes is no copy: the file of A whose only copy is there
    // is missing. A's patterns leave B alone.
    {"ExcludedFromBIsNoBackup", {"*.swp", ".Trash-*/", "photos/", "a/", "*.bak"}, {"old/"},
     {"A/backed.txt", "A/keep.txt"},
     {"B/old", "A/photos", "A/a"}, {"0 files (0 bytes) and 1 folder of B excluded by 1 pattern"}},
};

TEST_F(ExcludingSearch, EachKindOfPatternLeavesOutWhatItNames) {
  WriteCaseTrees(tree_);
  for (const ExcludingCase& c : kExcludingCases) {
    SCOPED_TRACE(c.name);
    window_.ResetStatusFields();
    const size_t log_start = window_.LogLines().size();
    EXPECT_EQ(Search(c.exclude_a, c.exclude_b), c.missing);
    EXPECT_FALSE(SearchIncomplete());
    EXPECT_EQ(Listed("A"), 2) << "each walk lists a folder it enters once";
    for (const std::string& folder : c.never_listed) EXPECT_EQ(Listed(folder), 0) << folder;
    std::string log;
    const std::vector<std::string> lines = window_.LogLines();
    for (size_t i = log_start; i < lines.size(); ++i) log += lines[i];
    for (const std::string& count : c.counts) EXPECT_NE(log.find(count), std::string::npos) << count << "\n" << log;
    if (c.exclude_a.empty() && c.exclude_b.empty()) {
      EXPECT_EQ(log.find("excluded"), std::string::npos) << log;
    }
  }
}

// Rows of an earlier search that did not exclude them never count as
// copies: the folder B now excludes loses its rows, as does a file of a
// folder that is walked.
TEST_F(ExcludingSearch, RowsOfWhatIsExcludedNowAreGone) {
  tree_.WriteFile("A/f1", "first file", 100);
  tree_.WriteFile("A/f2", "second file", 100);
  tree_.WriteFile("B/old/copy1", "first file", 100);
  tree_.WriteFile("B/copy2.swp", "second file", 100);
  EXPECT_EQ(Search({}, {}), std::vector<std::string>{});
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A/f1", "A/f2", "B/copy2.swp", "B/old/copy1"}));
  EXPECT_EQ(Search({}, {"old/", "*.swp"}), (std::vector<std::string>{"A/f1", "A/f2"}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"A/f1", "A/f2"}));
  EXPECT_FALSE(SearchIncomplete());
}

// One tree inside the other: the rows of what one side excludes stay for
// the other side, and take no part in the side that excludes them.
TEST_F(ExcludingSearch, TreeInsideTheOtherLeavesOutWhatEachSideExcludes) {
  tree_.WriteFile("Home/notes.txt", "notes", 100);
  tree_.WriteFile("Home/draft.txt", "draft", 100);
  tree_.WriteFile("Home/backup/notes.txt", "notes", 100);
  tree_.WriteFile("Home/backup/only-in-backup.txt", "only here", 100);
  // B inside A, A leaving B out: B's files are not A's, and A's notes.txt
  // has its copy.
  EXPECT_EQ(Search({"backup/"}, {}, "Home", "Home/backup"), std::vector<std::string>{"Home/draft.txt"});
  EXPECT_FALSE(SearchIncomplete());
  EXPECT_EQ(Listed("Home/backup"), 2) << "B's own walks only";
  // A inside B, B leaving A's folder out: A's files are no copies of
  // themselves, so all of them are missing but the one copied elsewhere.
  EXPECT_EQ(Search({}, {"backup/"}, "Home/backup", "Home"), std::vector<std::string>{"Home/backup/only-in-backup.txt"});
  EXPECT_FALSE(SearchIncomplete());
  // A file pattern of one side in a folder both walk.
  EXPECT_EQ(Search({}, {"only-in-backup.txt"}, "Home/backup", "Home"),
            std::vector<std::string>{"Home/backup/only-in-backup.txt"});
  EXPECT_FALSE(SearchIncomplete());
  EXPECT_EQ(Search({"only-in-backup.txt"}, {}, "Home/backup", "Home"), std::vector<std::string>{});
  EXPECT_FALSE(SearchIncomplete());
}

// The folder A leaves out is B's to decide: A's sweep leaves its rows
// (and checksums) alone even when B enters it only after A has ended.
TEST_F(ExcludingSearch, FolderOneSideExcludesKeepsItsRowsForTheOther) {
  tree_.WriteFile("Home/notes.txt", "notes", 100);
  tree_.WriteFile("Home/backup/deep/notes.txt", "notes", 100);
  EXPECT_EQ(Search({"backup/"}, {}, "Home", "Home/backup"), std::vector<std::string>{});
  RowSetPtr before = RunRowQuery("SELECT key FROM files WHERE filename = 'notes.txt' AND dirpath LIKE '%/deep/'");
  ASSERT_EQ(before->RowCount(), 1u);
  const size_t lines_before = window_.LogLines().size();
  auto a_has_ended = [this, lines_before] {
    const std::vector<std::string> lines = window_.LogLines();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end(),
                       [](const std::string& line) { return line.find(":A - Added ") != std::string::npos; });
  };
  test::ReplaceSystemCalls([a_has_ended](SystemCalls& calls) {
    calls.openat = [a_has_ended, real = calls.openat](int dir, const char* name, int flags, mode_t mode) {
      if (std::string(name) == "deep") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!a_has_ended() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return real(dir, name, flags, mode);
    };
  });
  EXPECT_EQ(Search({"backup/"}, {}, "Home", "Home/backup"), std::vector<std::string>{});
  EXPECT_TRUE(a_has_ended());
  RowSetPtr after = RunRowQuery("SELECT key FROM files WHERE filename = 'notes.txt' AND dirpath LIKE '%/deep/'");
  ASSERT_EQ(after->RowCount(), 1u);
  EXPECT_EQ(after->Cell(0, 0), before->Cell(0, 0)) << "the row was removed and made again";
}

TEST_F(ExcludingSearch, AnUnusablePatternRefusesTheSearch) {
  tree_.WriteFile("A/f", "f", 100);
  tree_.MakeDirs("B");
  std::vector<std::string> boxes;
  SetMessageBoxHandler([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + ": " + text); });
  window_.SetDirectoryText(IDC_PATH_A, tree_ / "A");
  window_.SetDirectoryText(IDC_PATH_B, tree_ / "B");
  window_.SetExclusionPatterns(Side::kB, {"[oops"});
  EXPECT_FALSE(DoScanDir(&window_));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Directory B: the pattern '[oops' cannot be used: it has an unclosed '['"), std::string::npos)
      << boxes[0];
  EXPECT_EQ(RunningWorkerCount(), 0);
}

}  // namespace
}  // namespace varnotel
