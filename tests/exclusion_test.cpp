// What a search leaves out: the patterns, read as the manual says, and
// the walk that leaves excluded entries out of the catalogue.
#include "scan/exclusions.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnotel
