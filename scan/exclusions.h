// What a search leaves out: files and folders of a tree that the user asked
// not to check (an editor's swap files, a folder of scratch), and in
// Directory B what must not count as a backup. Nothing is left out unless
// a pattern asks for it.
//
// A pattern is a glob on the path of an entry relative to its tree's root,
// with '/' between the folders:
//   *            any run of characters but '/'
//   ?            any one character but '/'
//   [abc] [a-z]  one character of the set; [!abc] or [^abc] one not in it;
//                never '/'
//   **           as a whole part ("**/x", "x/**", "x/**/y"): any number of
//                folders, none included
//   \c           the character c itself
// A pattern with no '/' but a final one is tried on the name of every entry,
// at any depth; one with a '/' elsewhere is tried on the whole relative
// path (a leading '/' only says so). A final '/' makes a folder pattern,
// which matches folders only: an excluded folder is not read at all. Any
// other pattern matches files only. Names are compared byte for byte.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "window/side.h"

namespace varnotel {

class ExclusionSet {
 public:
  // Adds a pattern. Returns false, with *error saying why ("an unclosed
  // '['"), for one that cannot be read or can match no entry.
  bool Add(const std::string& pattern, std::string* error);

  // True when a pattern leaves out the file or the folder at relative
  // (its path below the root; name is its last part). Any thread, once the
  // set is built.
  bool ExcludesFile(std::string_view relative, std::string_view name) const;
  bool ExcludesFolder(std::string_view relative, std::string_view name) const;
  // True when the file at relative lies in an excluded folder, or is
  // excluded itself: whether a walk would have left it out.
  bool ExcludesPath(std::string_view relative) const;
  // The same for the folder at relative: it, or a folder above it, is
  // excluded.
  bool ExcludesFolderPath(std::string_view relative) const;

  // Whether a test needs the entry's relative path, or its name alone does.
  bool NeedsRelativePath() const { return !whole_path_.empty(); }

  bool empty() const { return patterns_.empty(); }
  size_t size() const { return patterns_.size(); }
  // The patterns as given, in order.
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  struct Glob {
    std::string text;  // without the leading and the final '/'
    bool folders;      // a folder pattern
  };
  // Name patterns of the common shapes are tested without the glob
  // machinery: an exact name, "prefix*" and "*suffix" (no other wildcard).
  // Every entry of a tree is tested: most are told apart by their first
  // or last byte, or their length, before any text is compared.
  struct NameTests {
    std::vector<std::string> exact;  // sorted
    std::vector<std::string> prefixes;
    std::vector<std::string> suffixes;
    std::vector<std::string> globs;
    std::bitset<256> exact_first;   // first bytes of the exact names
    std::bitset<64> exact_lengths;  // their lengths (63 stands for 63 and longer)
    std::bitset<256> prefix_first;  // first bytes of the prefixes
    std::bitset<256> suffix_last;   // last bytes of the suffixes
    void Add(std::string_view glob);
    bool Match(std::string_view name) const;
  };
  bool Excludes(std::string_view relative, std::string_view name, bool folder) const;

  std::vector<std::string> patterns_;
  std::array<NameTests, 2> names_;  // [0] files, [1] folders
  std::vector<Glob> whole_path_;
};

// The exclusions of one search, a set for each side, fixed when it starts.
struct SearchExclusions {
  std::array<ExclusionSet, 2> sides;
  const ExclusionSet& Of(Side side) const { return sides[SideIndex(side)]; }
  bool empty() const { return sides[0].empty() && sides[1].empty(); }
};

// Matches text against one glob as the patterns above read it (no leading
// or final '/' rule: the glob is tried on text as it is).
bool GlobMatches(std::string_view glob, std::string_view text);

// The OS and desktop junk that --exclude-junk leaves out: thumbnail
// caches, folder settings, trash and recovered-file folders, editor swap
// and backup files.
const std::vector<std::string>& JunkPatterns();

// The patterns of a text as a list editor or an --exclude-from file holds
// them: one a line; empty lines and lines beginning with '#' are skipped
// ("\#" begins a pattern with '#'), a final '\r' is dropped.
std::vector<std::string> PatternLines(std::string_view text);

// Reads the patterns of an --exclude-from file. Returns false, with *error
// naming the file and the reason, when it cannot be read.
bool ReadPatternFile(const std::string& path, std::vector<std::string>* patterns, std::string* error);

// What a side's walk left out: the files excluded (their bytes), and the
// folders excluded, which were not read and whose content is not counted.
struct ExcludedCounts {
  int64_t files = 0;
  uint64_t bytes = 0;
  int64_t folders = 0;
};

// "1,204 files (3.1 GiB) and 2 folders of A excluded by 3 patterns".
std::string ExcludedText(Side side, const ExcludedCounts& counts, size_t patterns);

// A count with its thousands grouped: "1,204".
std::string GroupedCount(int64_t count);

}  // namespace varnotel
