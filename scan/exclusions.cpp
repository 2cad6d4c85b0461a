/*
 * Decides from an entry's name, or its path below the root, whether a pattern leaves it out. Add
 * checks each pattern once, so that matching can rely on well-formed globs, then files it as a
 * whole-path glob or in one of two name tables, for files and for folders. A lookup tries the
 * cheap name table first and the whole-path globs last. The remaining functions supply pattern
 * lists, built in or read from a text file, and word the counts of what was left out.
 */
#include "scan/exclusions.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <fcntl.h>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace varnotel {
namespace {

// Means "not found" as a result of find, and "up to the end" as the length given to compare.
constexpr size_t kNone = std::string_view::npos;

// The backslash counts too: a name with an escape cannot be compared byte by byte and has to go
// through GlobMatches.
bool IsWildcard(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool HasWildcard(std::string_view text) {
  for (char c : text)
    if (IsWildcard(c)) return true;
  return false;
}

// "**" standing as a whole part of the glob at i.
bool DoubleStarAt(std::string_view glob, size_t i) {
  // In "a**" the stars are not a whole part, so they act as two plain '*' and stay within one
  // part.
  return glob.compare(i, 2, "**") == 0 && (i == 0 || glob[i - 1] == '/') &&
         (i + 2 == glob.size() || glob[i + 2] == '/');
}

// The set at glob[i] == '[' tried on c; *end receives the place after its
// ']'. The set was checked when its pattern was added.
bool SetMatches(std::string_view glob, size_t i, char c, size_t* end) {
  size_t k = i + 1;
  const bool negated = k < glob.size() && (glob[k] == '!' || glob[k] == '^');
  if (negated) ++k;
  bool found = false;
  // A ']' right after '[' or '[!' is a member, not the end: "[]a]" holds ']' and 'a'.
  for (bool first = true; k < glob.size() && (first || glob[k] != ']'); first = false) {
    char low = glob[k] == '\\' && k + 1 < glob.size() ? glob[++k] : glob[k];
    char high = low;
    // A '-' makes a range only with a member after it; in "[a-]" it stands for itself.
    if (k + 2 < glob.size() && glob[k + 1] == '-' && glob[k + 2] != ']') {
      k += 2;
      high = glob[k] == '\\' && k + 1 < glob.size() ? glob[++k] : glob[k];
    }
    // Compared unsigned, so that bytes above 127 sort after ASCII in a range where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u >= static_cast<unsigned char>(low) && u <= static_cast<unsigned char>(high)) found = true;
    ++k;
  }
  *end = k + 1;
  return found != negated;
}

// Why a glob cannot be used, or empty.
std::string GlobProblem(std::string_view glob) {
  if (glob.empty()) return "it names no entry";
  size_t part_start = 0;
  // Runs one step past the last byte so that the final part, which no '/' ends, is checked as
  // well.
  for (size_t i = 0; i <= glob.size(); ++i) {
    if (i < glob.size() && glob[i] != '/') continue;
    const std::string_view part = glob.substr(part_start, i - part_start);
    if (part.empty()) return "it has an empty part ('//')";
    if (part == "." || part == "..") return "a path below the root has no '.' or '..' part";
    part_start = i + 1;
  }
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (i + 1 == glob.size()) return "it ends with a lone '\\'";
      ++i;
    } else if (glob[i] == '[') {
      size_t k = i + 1;
      if (k < glob.size() && (glob[k] == '!' || glob[k] == '^')) ++k;
      if (k < glob.size() && glob[k] == ']') ++k;  // a first ']' is one of the set
      while (k < glob.size() && glob[k] != ']') {
        if (glob[k] == '/') return "a '[' set cannot hold '/'";
        // An escaped byte is stepped over with its backslash, so the ']' in "[\]]" does not close
        // the set. A step past the end is caught by the unclosed test below.
        k += glob[k] == '\\' ? 2 : 1;
      }
      if (k >= glob.size()) return "it has an unclosed '['";
      i = k;
    }
  }
  return std::string();
}

}  // namespace

bool GlobMatches(std::string_view glob, std::string_view text) {
  size_t g = 0;
  size_t t = 0;
  // The last '*' met and where its match would end next; '*' never takes a
  // '/', so the parts of glob and text pair up one by one and only the last
  // '*' of a part needs trying again (as in any one-'*' glob).
  size_t star = kNone;
  size_t star_end = 0;
  // Goes on while either side has bytes left: a match needs both used up together, though a
  // trailing '*' may still take nothing.
  while (t < text.size() || g < glob.size()) {
    if (g < glob.size()) {
      if (DoubleStarAt(glob, g)) {
        if (g + 2 == glob.size()) return true;  // "x/**": all that is below x
        // "**/": the rest at this part or after any '/' that follows. A '*'
        // before it lies in an earlier part, which the '/' ended.
        const std::string_view rest = glob.substr(g + 3);
        const std::string_view tail = text.substr(t);
        if (GlobMatches(rest, tail)) return true;
        for (size_t k = 0; k < tail.size(); ++k)
          if (tail[k] == '/' && GlobMatches(rest, tail.substr(k + 1))) return true;
        return false;
      }
      const char c = glob[g];
      if (c == '*') {
        star = g++;
        star_end = t;
        continue;
      }
      if (t < text.size()) {
        const char x = text[t];
        size_t next = g + 1;
        bool matched = false;
        if (c == '?') {
          matched = x != '/';
        } else if (c == '[') {
          matched = x != '/' && SetMatches(glob, g, x, &next);
        } else if (c == '\\' && g + 1 < glob.size()) {
          matched = glob[g + 1] == x;
          next = g + 2;
        } else {
          matched = c == x;
        }
        if (matched) {
          g = next;
          ++t;
          continue;
        }
      }
    }
    // On a mismatch the last '*' takes one byte more and the rest is tried again. For "*ab" on
    // "aab", 'b' fails against the second 'a'; the '*' then takes the first 'a' and "ab" fits. It
    // gives up at a '/' or at the end of text.
    if (star != kNone && star_end < text.size() && text[star_end] != '/') {
      g = star + 1;
      t = ++star_end;
      continue;
    }
    return false;
  }
  return true;
}

namespace {

// The cast keeps bytes above 127 from becoming negative, which would make a huge bit index. The
// text must not be empty.
unsigned char FirstByte(std::string_view text) { return static_cast<unsigned char>(text.front()); }
unsigned char LastByte(std::string_view text) { return static_cast<unsigned char>(text.back()); }
// Lengths of 63 and more share the last bit.
size_t LengthBit(std::string_view text) { return std::min<size_t>(text.size(), 63); }

}  // namespace

// Sorts a glob by the cheapest test that decides it: "desktop.ini" is exact, ".#*" is the prefix
// ".#", "*.swp" the suffix ".swp", and the rest, a lone "*" among them, stay globs. The glob must
// be non-empty and without '/', since the prefix and suffix tests would let '*' run across one.
void ExclusionSet::NameTests::Add(std::string_view glob) {
  if (!HasWildcard(glob)) {
    // Inserted in order because Match uses a binary search.
    exact.insert(std::lower_bound(exact.begin(), exact.end(), glob, std::less<>()), std::string(glob));
    exact_first.set(FirstByte(glob));
    exact_lengths.set(LengthBit(glob));
  } else if (glob.size() > 1 && glob.back() == '*' && !HasWildcard(glob.substr(0, glob.size() - 1))) {
    prefixes.emplace_back(glob.substr(0, glob.size() - 1));
    prefix_first.set(FirstByte(glob));
  } else if (glob.size() > 1 && glob.front() == '*' && !HasWildcard(glob.substr(1))) {
    suffixes.emplace_back(glob.substr(1));
    suffix_last.set(LastByte(glob));
  } else {
    globs.emplace_back(glob);
  }
}

// The bit sets only rule names out: a clear bit proves that no entry of that kind can match, a set
// one still needs the comparison. A new kind of entry must set its bits in Add or it is never
// found.
bool ExclusionSet::NameTests::Match(std::string_view name) const {
  if (name.empty()) return false;
  if (exact_first.test(FirstByte(name)) && exact_lengths.test(LengthBit(name)) &&
      std::binary_search(exact.begin(), exact.end(), name, std::less<>()))
    return true;
  if (prefix_first.test(FirstByte(name))) {
    for (const std::string& prefix : prefixes)
      if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  if (suffix_last.test(LastByte(name))) {
    for (const std::string& suffix : suffixes)
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), kNone, suffix) == 0) return true;
  }
  for (const std::string& glob : globs)
    if (GlobMatches(glob, name)) return true;
  return false;
}

// "build/" becomes a folder name, "/build" a file path at the root only, and "a/b" a path even
// without the leading '/'. A lone "/" leaves an empty glob and is refused. On failure nothing is
// stored and error is set.
bool ExclusionSet::Add(const std::string& pattern, std::string* error) {
  std::string_view glob = pattern;
  bool whole_path = false;
  bool folders = false;
  if (!glob.empty() && glob.front() == '/') {
    glob.remove_prefix(1);
    whole_path = true;
  }
  if (!glob.empty() && glob.back() == '/') {
    glob.remove_suffix(1);
    folders = true;
  }
  const std::string problem = GlobProblem(glob);
  if (!problem.empty()) {
    *error = "the pattern '" + EscapeName(pattern) + "' cannot be used: " + problem;
    return false;
  }
  // Kept as written, with its slashes; the public tests also take an empty list here to mean that
  // nothing is excluded.
  patterns_.push_back(pattern);
  if (whole_path || glob.find('/') != kNone) {
    whole_path_.push_back({std::string(glob), folders});
    return true;
  }
  names_[folders ? 1 : 0].Add(glob);
  return true;
}

// Only the whole-path globs read relative, so a caller may leave it empty when there are none.
bool ExclusionSet::Excludes(std::string_view relative, std::string_view name, bool folder) const {
  if (names_[folder ? 1 : 0].Match(name)) return true;
  for (const Glob& glob : whole_path_)
    if (glob.folders == folder && GlobMatches(glob.text, relative)) return true;
  return false;
}

bool ExclusionSet::ExcludesFile(std::string_view relative, std::string_view name) const {
  return !patterns_.empty() && Excludes(relative, name, false);
}

bool ExclusionSet::ExcludesFolder(std::string_view relative, std::string_view name) const {
  return !patterns_.empty() && Excludes(relative, name, true);
}

// Tests each folder on the way down, as a walk would meet them: for "a/b/c" it tries "a", "a/b"
// and "a/b/c", each with its last part as the name. The root, an empty path, is not excluded.
bool ExclusionSet::ExcludesFolderPath(std::string_view relative) const {
  if (patterns_.empty() || relative.empty()) return false;
  size_t part = 0;
  for (size_t slash; (slash = relative.find('/', part)) != kNone; part = slash + 1)
    if (ExcludesFolder(relative.substr(0, slash), relative.substr(part, slash - part))) return true;
  return ExcludesFolder(relative, relative.substr(part));
}

// A file also counts as excluded when a folder above it is, because a walk would not have reached
// it.
bool ExclusionSet::ExcludesPath(std::string_view relative) const {
  if (patterns_.empty()) return false;
  const size_t slash = relative.rfind('/');
  if (slash == kNone) return ExcludesFile(relative, relative);
  return ExcludesFolderPath(relative.substr(0, slash)) || ExcludesFile(relative, relative.substr(slash + 1));
}

// A final '/' limits an entry to folders; the others apply to files alone.
const std::vector<std::string>& JunkPatterns() {
  static const std::vector<std::string> kJunk = {
      // Thumbnail caches and folder settings of file managers.
      "Thumbs.db", "ehthumbs.db", "desktop.ini", "Desktop.ini", ".DS_Store", ".directory", ".thumbnails/",
      // Trash, recovered pieces and indexes of a disk.
      ".Trash-*/", ".Trashes/", "$RECYCLE.BIN/", "lost+found/", "System Volume Information/", ".Spotlight-V100/",
      ".fseventsd/",
      // Editors' swap, lock and backup files.
      "*.swp", "*.swo", "*~", ".#*"};
  return kJunk;
}

std::vector<std::string> PatternLines(std::string_view text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == kNone) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Drops the '\r' of a CRLF line end, which would otherwise become part of the pattern. Other
    // spaces are kept, as names may hold them.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Must follow the comment test: "\#x" passes it and then becomes the plain name "#x".
    if (line.compare(0, 2, "\\#") == 0) line.remove_prefix(1);
    patterns.emplace_back(line);
  }
  return patterns;
}

// Patterns are appended only after the whole file has been read, so a failure halfway adds none.
// They are not checked here; that is left to Add.
bool ReadPatternFile(const std::string& path, std::vector<std::string>* patterns, std::string* error) {
  UniqueFd file(Sys().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  std::string text;
  int failure = file.valid() ? 0 : errno;
  char buffer[65536];
  while (failure == 0) {
    const ssize_t n = Sys().read(file.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (failure != 0) {
    *error = "the pattern file " + EscapeName(path) + " cannot be read: " + ErrorText(failure);
    return false;
  }
  for (std::string& pattern : PatternLines(text)) patterns->push_back(std::move(pattern));
  return true;
}

std::string GroupedCount(int64_t count) {
  std::string digits = std::to_string(count < 0 ? -count : count);
  // Works from the right, so earlier insertions do not shift later places: 1234567 becomes
  // 1234,567 and then 1,234,567.
  for (size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return (count < 0 ? "-" : "") + digits;
}

// Files inside an excluded folder are not in the file count or the bytes, since the walk does not
// enter it; the folder part is left out when there are none.
std::string ExcludedText(Side side, const ExcludedCounts& counts, size_t patterns) {
  std::string text = GroupedCount(counts.files) + (counts.files == 1 ? " file (" : " files (") +
                     ByteCountText(counts.bytes) + ")";
  if (counts.folders > 0) text += " and " + GroupedCount(counts.folders) + (counts.folders == 1 ? " folder" : " folders");
  return text + " of " + SideLetter(side) + " excluded by " + std::to_string(patterns) +
         (patterns == 1 ? " pattern" : " patterns");
}

}  // namespace varnotel
