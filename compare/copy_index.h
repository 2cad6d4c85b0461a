// The test of a file of A against the files of B, held in memory: sorted
// arrays searched by halving, built from one read of B's side table.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

namespace varnotel {

// Sorts values and keeps one of each, in no more memory than they need.
template <typename T>
void SortUnique(std::vector<T>* values) {
  std::sort(values->begin(), values->end());
  values->erase(std::unique(values->begin(), values->end()), values->end());
  values->shrink_to_fit();
}

// A checksum as a side table holds it. The usual form, 40 upper-case hex
// digits, is kept as its 20 bytes; any other text is kept as it is. Two
// checksums are equal exactly when their texts are.
struct StoredChecksum {
  enum class Kind : uint8_t { kNone, kDigest, kText };
  Kind kind = Kind::kNone;
  std::array<uint8_t, 20> digest{};
  std::string text;  // kText only

  // From a column's text; null (no checksum) gives kNone.
  static StoredChecksum FromColumn(const unsigned char* text, int length);
  bool present() const { return kind != Kind::kNone; }
  // Both present and the same text.
  bool Equals(const StoredChecksum& other) const {
    return present() && kind == other.kind && digest == other.digest && text == other.text;
  }
};

// One row of a side table, as the tests read it.
struct SideRow {
  int64_t keyfiles = 0;  // the row's key in the catalogue
  int64_t size = 0;
  bool has_mtime = false;
  int64_t mtime = 0;     // whole seconds
  // The same time in nanoseconds since 1970; a whole number of seconds
  // where the file system or the row kept no finer part.
  int64_t mtime_ns = 0;
  StoredChecksum checksum;
  // A size that is not a whole number, a time that is neither a whole
  // number nor NULL, or a checksum that is not text: nothing this program
  // stores. Such a file of B is no copy, and such a file of A is missing.
  bool odd = false;
};

// mtime_ns of a row whose `mtimens` is NULL or does not fall in its second
// `mtime`: that second, whole. has_mtime is cleared when that does not fit.
void SetWholeSecondTime(SideRow* row);

// The time rule of the quick test. Two times are the same when they are
// equal to the nanosecond, or, where either has no part below the second
// (a file system or a tool that keeps whole seconds), in whole seconds.
bool SameTime(int64_t a_ns, int64_t b_ns);

// A file's size and the second of its time: the group in which files of A
// and B are counted against each other.
using SizeSecond = std::pair<int64_t, int64_t>;

// What the files of B offer: their sizes, their sizes with times (all, and
// those without a checksum), and their sizes with checksums.
//
// A file of A is settled by size and time only while B holds at least as
// many files of that size and second as A does: three same-size files of A
// made in one second with one copy in B cannot all be that copy. Where B
// holds fewer, the time settles none of them and only checksums count.
class CopyIndex {
 public:
  // Room for rows files of B, so that a million rows are not copied over
  // and over as the arrays grow.
  void Reserve(size_t rows);
  void Add(const SideRow& b);
  // Only b's size: an index that answers HasSize alone.
  void AddSize(const SideRow& b);
  // Only b's checksum: an index that answers Copied in Full Checksums alone.
  void AddChecksum(const SideRow& b);
  // One sealed index of sealed parts, each of other files of B, as if all
  // had been added to one; the parts are emptied as they are taken.
  static CopyIndex Merge(std::vector<CopyIndex> parts);
  // Sorts what was added; call once before the tests.
  void Seal();
  // After Seal: the size and second of every file of A (any order) whose
  // time the tests may use; the groups of A that outnumber B's files of the
  // same size and second are noted, and their time settles nothing.
  void NoteFilesOfA(std::vector<SizeSecond> files_of_a);
  // The same for the files of A given in runs, each already sorted.
  void NoteSortedFilesOfA(std::vector<std::vector<SizeSecond>> runs);
  // The same for the files of A given in one sorted array.
  void NoteFilesOfAInOrder(const std::vector<SizeSecond>& files_of_a);
  // The groups noted, for an index of the same trees built later.
  const std::vector<SizeSecond>& outnumbered() const { return outnumbered_; }
  void SetOutnumbered(std::vector<SizeSecond> groups) { outnumbered_ = std::move(groups); }

  bool HasSize(int64_t size) const;
  // True when a has a copy among the files added: a file of the same size
  // and checksum; in normal mode (full false) also a file of the same size
  // and time when either of the two has no checksum.
  bool Copied(const SideRow& a, bool full) const;

 private:
  // Ordered by digest first: digests are spread evenly, so the first two
  // bytes of one say where among a million it lies (digest_starts_).
  struct SizeDigest {
    int64_t size;
    std::array<uint8_t, 20> digest;
    bool operator<(const SizeDigest& other) const {
      return digest != other.digest ? digest < other.digest : size < other.size;
    }
    bool operator==(const SizeDigest& other) const = default;
  };
  using SizeTime = std::pair<int64_t, int64_t>;  // size, time in nanoseconds
  using SizeText = std::pair<int64_t, std::string>;

  // A file of B in times with a's size whose time is the same as a's.
  static bool HoldsSameTime(const std::vector<SizeTime>& times, const SideRow& a);
  // How many files of B have this size and a time in this second.
  size_t CountInSecond(const SizeSecond& group) const;
  // A file of B with this size and digest.
  bool HoldsDigest(const SizeDigest& wanted) const;
  // digest_starts_ for size_digests_ as they are.
  void FindDigestStarts();

  std::vector<int64_t> sizes_;
  std::vector<SizeTime> size_times_;           // every file with a time, each one (sorted, not unique)
  std::vector<SizeTime> unhashed_size_times_;  // files with a time and no checksum
  std::vector<SizeSecond> outnumbered_;        // sorted
  std::vector<SizeDigest> size_digests_;
  // Sealed: where in size_digests_ the digests of each first two bytes
  // begin (and, last, their end), so that a look-up searches a few dozen
  // of them rather than halving a million, each step a miss of the cache.
  std::vector<uint32_t> digest_starts_;
  std::vector<SizeText> size_texts_;
};

// Sorted runs of sizes and seconds as one sorted array.
std::vector<SizeSecond> MergeSortedRuns(std::vector<std::vector<SizeSecond>> runs);

// Reads the rows the statement selects, in the columns keyfiles, size,
// mtime, checksum and, where the statement has it, mtimens, and hands each
// to row(). Holds the connection while it
// reads. Returns the last step's result (SQLITE_DONE when every row was
// read); *message gets the connection's message on a failure.
int ReadSideRows(const std::string& sql, const std::function<void(const SideRow&)>& row, std::string* message);
// The same for a statement prepared and bound by the caller, on any
// connection; holds that connection while it reads.
int ReadSideRows(Statement& statement, const std::function<void(const SideRow&)>& row, std::string* message);
// The same, handing row() the statement too, for its further columns.
int ReadSideRows(Statement& statement, const std::function<void(const SideRow&, sqlite3_stmt*)>& row,
                 std::string* message);

}  // namespace varnotel
