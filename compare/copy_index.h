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
};

// One row of a side table, as the tests read it.
struct SideRow {
  int64_t keyfiles = 0;  // the row's key in the catalogue
  int64_t size = 0;
  bool has_mtime = false;
  int64_t mtime = 0;
  StoredChecksum checksum;
  // A size that is not a whole number, a time that is neither a whole
  // number nor NULL, or a checksum that is not text: nothing this program
  // stores. Such a file of B is no copy, and such a file of A is missing.
  bool odd = false;
};

// What the files of B offer: their sizes, their sizes with times (all, and
// those without a checksum), and their sizes with checksums.
class CopyIndex {
 public:
  // Room for rows files of B, so that a million rows are not copied over
  // and over as the arrays grow.
  void Reserve(size_t rows);
  void Add(const SideRow& b);
  // Sorts what was added; call once before the tests.
  void Seal();

  bool HasSize(int64_t size) const;
  // True when a has a copy among the files added: a file of the same size
  // and checksum; in normal mode (full false) also a file of the same size
  // and time when either of the two has no checksum.
  bool Copied(const SideRow& a, bool full) const;

 private:
  struct SizeDigest {
    int64_t size;
    std::array<uint8_t, 20> digest;
    bool operator<(const SizeDigest& other) const {
      return size != other.size ? size < other.size : digest < other.digest;
    }
    bool operator==(const SizeDigest& other) const = default;
  };
  using SizeTime = std::pair<int64_t, int64_t>;
  using SizeText = std::pair<int64_t, std::string>;

  std::vector<int64_t> sizes_;
  std::vector<SizeTime> size_times_;           // every file with a time
  std::vector<SizeTime> unhashed_size_times_;  // files with a time and no checksum
  std::vector<SizeDigest> size_digests_;
  std::vector<SizeText> size_texts_;
};

// Reads the rows the statement selects, in the columns keyfiles, size,
// mtime, checksum, and hands each to row(). Holds the connection while it
// reads. Returns the last step's result (SQLITE_DONE when every row was
// read); *message gets the connection's message on a failure.
int ReadSideRows(const std::string& sql, const std::function<void(const SideRow&)>& row, std::string* message);
// The same for a statement prepared and bound by the caller, on any
// connection; holds that connection while it reads.
int ReadSideRows(Statement& statement, const std::function<void(const SideRow&)>& row, std::string* message);

}  // namespace varnotel
