/*
 * Decides whether a file of A has a copy among the files of B by searching sorted arrays held in
 * memory. ReadSideRows turns database rows into SideRow values, the add methods append them
 * unsorted, and Seal, or Merge on sealed parts, brings the arrays into the order the searches rely
 * on. The files of A are then counted against B's by size and second, which gives the groups whose
 * time settles nothing. Copied consults those groups after the checksums, so they must be in place
 * before the first test in normal mode.
 */
#include "compare/copy_index.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>

#include "hash/sha1.h"
#include "platform/cores.h"

namespace varnotel {
namespace {

template <typename T>
bool Holds(const std::vector<T>& values, const T& value) {
  return std::binary_search(values.begin(), values.end(), value);
}

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Division rounds toward zero, so a time before 1970 with a part below the second needs one less:
// -1500000000 gives -1 with remainder -500000000, hence second -2.
int64_t FloorSeconds(int64_t ns) {
  int64_t seconds = ns / kNanosecondsPerSecond;
  if (ns % kNanosecondsPerSecond < 0) --seconds;
  return seconds;
}

// The first nanosecond of the second that ns lies in; it always fits.
int64_t SecondStart(int64_t ns) { return ns - (ns % kNanosecondsPerSecond + kNanosecondsPerSecond) % kNanosecondsPerSecond; }

bool WholeSecond(int64_t ns) { return ns % kNanosecondsPerSecond == 0; }

}  // namespace

void SetWholeSecondTime(SideRow* row) {
  if (!row->has_mtime) return;
  // On overflow mtime_ns is left holding the wrapped product, so it means nothing once has_mtime
  // is false.
  if (__builtin_mul_overflow(row->mtime, kNanosecondsPerSecond, &row->mtime_ns)) row->has_mtime = false;
}

// Not transitive, so it cannot serve as a sort or grouping key: 5000000000 matches both 5300000000
// and 5400000000, yet those two differ from each other.
bool SameTime(int64_t a_ns, int64_t b_ns) {
  if (a_ns == b_ns) return true;
  return SecondStart(a_ns) == SecondStart(b_ns) && (WholeSecond(a_ns) || WholeSecond(b_ns));
}

StoredChecksum StoredChecksum::FromColumn(const unsigned char* text, int length) {
  StoredChecksum checksum;
  // An empty checksum is one the scan cleared, as stale: none.
  if (text == nullptr || length == 0) return checksum;
  const std::string_view view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  if (Sha1DigestFromHex(view, &checksum.digest)) {
    checksum.kind = Kind::kDigest;
    return checksum;
  }
  checksum.kind = Kind::kText;
  // Equals compares the digest for texts too, so it must be the same for every kText value.
  checksum.digest = {};
  checksum.text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  return checksum;
}

void CopyIndex::Reserve(size_t rows) {
  sizes_.reserve(rows);
  size_times_.reserve(rows);
}

void CopyIndex::AddSize(const SideRow& b) {
  if (!b.odd) sizes_.push_back(b.size);
}

void CopyIndex::AddChecksum(const SideRow& b) {
  if (b.odd) return;
  if (b.checksum.kind == StoredChecksum::Kind::kDigest) size_digests_.push_back({b.size, b.checksum.digest});
  if (b.checksum.kind == StoredChecksum::Kind::kText) size_texts_.emplace_back(b.size, b.checksum.text);
}

void CopyIndex::Add(const SideRow& b) {
  if (b.odd) return;
  sizes_.push_back(b.size);
  if (b.has_mtime) {
    size_times_.emplace_back(b.size, b.mtime_ns);
    // A subset of size_times_: the only files of B that time may match to a file of A that has a
    // checksum.
    if (!b.checksum.present()) unhashed_size_times_.emplace_back(b.size, b.mtime_ns);
  }
  AddChecksum(b);
}

namespace {

// Sorted runs into one sorted array, two at a time; each run is let go
// once merged, so that no more than one array's worth is held twice.
template <typename T>
std::vector<T> MergeRuns(std::vector<std::vector<T>> runs) {
  // Each run must already be sorted. Five runs become three, then two, then one; an odd run at the
  // end is carried into the next round as it is.
  if (runs.empty()) return {};
  while (runs.size() > 1) {
    std::vector<std::vector<T>> merged_runs;
    for (size_t i = 0; i + 1 < runs.size(); i += 2) {
      std::vector<T> merged;
      merged.reserve(runs[i].size() + runs[i + 1].size());
      std::merge(std::make_move_iterator(runs[i].begin()), std::make_move_iterator(runs[i].end()),
                 std::make_move_iterator(runs[i + 1].begin()), std::make_move_iterator(runs[i + 1].end()),
                 std::back_inserter(merged));
      runs[i] = {};
      runs[i + 1] = {};
      merged_runs.push_back(std::move(merged));
    }
    if (runs.size() % 2 == 1) merged_runs.push_back(std::move(runs.back()));
    runs = std::move(merged_runs);
  }
  return std::move(runs.front());
}

template <typename T, typename Part>
std::vector<T> MergeMember(std::vector<Part>* parts, std::vector<T> Part::*member, bool unique) {
  std::vector<std::vector<T>> runs;
  runs.reserve(parts->size());
  for (Part& part : *parts) runs.push_back(std::move(part.*member));
  std::vector<T> merged = MergeRuns(std::move(runs));
  // Parts without duplicates can still share values with each other, so these are dropped again
  // after the merge.
  if (unique) merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

}  // namespace

CopyIndex CopyIndex::Merge(std::vector<CopyIndex> parts) {
  CopyIndex index;
  // A single part is handed back as it is, noted groups included. With several parts those groups
  // are not carried over, so the files of A must be noted on the merged index.
  if (parts.size() == 1) return std::move(parts.front());
  // Each array on a thread of its own: they have nothing in common.
  AtOnce(5, [&](size_t member) {
    switch (member) {
      case 0:
        index.size_digests_ = MergeMember(&parts, &CopyIndex::size_digests_, true);
        // Has to follow the digests' merge in the same case, since the starts are positions in the
        // merged array.
        index.FindDigestStarts();
        break;
      case 1:
        index.size_times_ = MergeMember(&parts, &CopyIndex::size_times_, false);
        break;
      case 2:
        index.unhashed_size_times_ = MergeMember(&parts, &CopyIndex::unhashed_size_times_, true);
        break;
      case 3:
        index.sizes_ = MergeMember(&parts, &CopyIndex::sizes_, true);
        index.sizes_.shrink_to_fit();
        break;
      default:
        index.size_texts_ = MergeMember(&parts, &CopyIndex::size_texts_, true);
    }
  });
  return index;
}

void CopyIndex::Seal() {
  SortUnique(&sizes_);
  // Every file of B is kept, the same time twice too: NoteFilesOfA counts them.
  std::sort(size_times_.begin(), size_times_.end());
  size_times_.shrink_to_fit();
  SortUnique(&unhashed_size_times_);
  SortUnique(&size_digests_);
  FindDigestStarts();
  SortUnique(&size_texts_);
}

namespace {

// The first byte is the high one, so prefixes rise in the same order as the sorted digests: bytes
// 0x12 and 0x34 give 0x1234.
size_t DigestPrefix(const std::array<uint8_t, 20>& digest) { return size_t{digest[0]} << 8 | digest[1]; }

}  // namespace

void CopyIndex::FindDigestStarts() {
  constexpr size_t kPrefixes = size_t{1} << 16;
  digest_starts_.assign(kPrefixes + 1, 0);
  // Each digest is counted one place after its prefix, so the running sum turns counts into
  // starts. Prefixes 0, 0 and 2 give starts 0, 2, 2, 3: prefix 0 spans [0, 2), prefix 1 is empty
  // and prefix 2 spans [2, 3).
  for (const SizeDigest& entry : size_digests_) ++digest_starts_[DigestPrefix(entry.digest) + 1];
  for (size_t i = 1; i <= kPrefixes; ++i) digest_starts_[i] += digest_starts_[i - 1];
}

bool CopyIndex::HoldsDigest(const SizeDigest& wanted) const {
  if (digest_starts_.empty()) return false;  // not sealed: nothing added
  const size_t prefix = DigestPrefix(wanted.digest);
  const auto first = size_digests_.begin() + digest_starts_[prefix];
  const auto past = size_digests_.begin() + digest_starts_[prefix + 1];
  return std::binary_search(first, past, wanted);
}

bool CopyIndex::HasSize(int64_t size) const { return Holds(sizes_, size); }

size_t CopyIndex::CountInSecond(const SizeSecond& group) const {
  const int64_t start = group.second * kNanosecondsPerSecond;  // the second of a time that fits
  auto first = std::lower_bound(size_times_.begin(), size_times_.end(), SizeTime{group.first, start});
  // Size is compared first, so the subtraction is made only for times of the same size, which
  // lower_bound has placed at or after start.
  auto past = std::partition_point(first, size_times_.end(), [&](const SizeTime& b) {
    return b.first == group.first && b.second - start < kNanosecondsPerSecond;
  });
  return static_cast<size_t>(past - first);
}

void CopyIndex::NoteFilesOfA(std::vector<SizeSecond> files_of_a) {
  std::sort(files_of_a.begin(), files_of_a.end());
  std::vector<std::vector<SizeSecond>> runs;
  runs.push_back(std::move(files_of_a));
  NoteSortedFilesOfA(std::move(runs));
}

std::vector<SizeSecond> MergeSortedRuns(std::vector<std::vector<SizeSecond>> runs) {
  return MergeRuns(std::move(runs));
}

void CopyIndex::NoteSortedFilesOfA(std::vector<std::vector<SizeSecond>> runs) {
  NoteFilesOfAInOrder(MergeRuns(std::move(runs)));
}

// Equal entries lie side by side, so each group is counted in one step. Three files of A with size
// 10 in second 5 against one such file of B are noted; against three they are not. Going through
// sorted input keeps outnumbered_ sorted, as Copied's binary search needs.
void CopyIndex::NoteFilesOfAInOrder(const std::vector<SizeSecond>& files_of_a) {
  outnumbered_.clear();
  for (auto it = files_of_a.begin(); it != files_of_a.end();) {
    auto past = std::upper_bound(it, files_of_a.end(), *it);
    const size_t in_a = static_cast<size_t>(past - it);
    // A lone file of A needs no note: if B has none in that second, the time search finds nothing
    // anyway.
    if (in_a > 1 && CountInSecond(*it) < in_a) outnumbered_.push_back(*it);
    it = past;
  }
}

bool CopyIndex::HoldsSameTime(const std::vector<SizeTime>& times, const SideRow& a) {
  // One search finds the second's first time of that size; the few times
  // of that size in the second follow it.
  const int64_t start = SecondStart(a.mtime_ns);
  const bool whole = a.mtime_ns == start;
  for (auto it = std::lower_bound(times.begin(), times.end(), SizeTime{a.size, start});
       it != times.end() && it->first == a.size && it->second - start < kNanosecondsPerSecond; ++it) {
    // A whole second takes any time in it; a finer time only its own, or
    // the second's start (a side that keeps whole seconds).
    if (whole || it->second == a.mtime_ns || it->second == start) return true;
    // The times ascend, so no later one can equal a's or be the second's start.
    if (it->second > a.mtime_ns) return false;
  }
  return false;
}

bool CopyIndex::Copied(const SideRow& a, bool full) const {
  if (a.odd) return false;
  const bool by_checksum =
      (a.checksum.kind == StoredChecksum::Kind::kDigest && HoldsDigest(SizeDigest{a.size, a.checksum.digest})) ||
      (a.checksum.kind == StoredChecksum::Kind::kText && Holds(size_texts_, SizeText{a.size, a.checksum.text}));
  if (by_checksum || full || !a.has_mtime) return by_checksum;
  if (Holds(outnumbered_, SizeSecond{a.size, FloorSeconds(a.mtime_ns)})) return false;
  // A file of A without a checksum may match any file of B by time; one with a checksum only those
  // without. Two files that both have checksums are thus never taken for copies by time when their
  // checksums differ.
  return (!a.checksum.present() && HoldsSameTime(size_times_, a)) || HoldsSameTime(unhashed_size_times_, a);
}

int ReadSideRows(const std::string& sql, const std::function<void(const SideRow&)>& row, std::string* message) {
  Statement statement(sql);
  return ReadSideRows(statement, row, message);
}

int ReadSideRows(Statement& statement, const std::function<void(const SideRow&)>& row, std::string* message) {
  // The lambda's two parameters select the overload below, which does the reading.
  return ReadSideRows(statement, [&row](const SideRow& read, sqlite3_stmt*) { row(read); }, message);
}

int ReadSideRows(Statement& statement, const std::function<void(const SideRow&, sqlite3_stmt*)>& row,
                 std::string* message) {
  if (!statement.ok()) {
    *message = statement.error_message();
    return statement.prepare_result();
  }
  sqlite3_stmt* stmt = statement.get();
  sqlite3* db = sqlite3_db_handle(stmt);
  ConnectionLock lock(db);
  // Through a reader of this process's own, a write that waits meanwhile
  // waits for it (OwnRead).
  std::optional<OwnRead> own_read;
  if (db != CatalogueConnection()) own_read.emplace();
  const bool with_ns = sqlite3_column_count(stmt) > 4;
  // One SideRow is refilled for every row, so row() must copy whatever it wants to keep.
  SideRow side_row;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // The types of these columns are taken before their values, because SQLite leaves a column's
    // type undefined once a value has been converted.
    const int size_type = sqlite3_column_type(stmt, 1);
    const int mtime_type = sqlite3_column_type(stmt, 2);
    const int checksum_type = sqlite3_column_type(stmt, 3);
    side_row.odd = size_type != SQLITE_INTEGER || (mtime_type != SQLITE_INTEGER && mtime_type != SQLITE_NULL) ||
                   (checksum_type != SQLITE_TEXT && checksum_type != SQLITE_NULL);
    side_row.keyfiles = sqlite3_column_int64(stmt, 0);
    side_row.size = sqlite3_column_int64(stmt, 1);
    side_row.has_mtime = mtime_type == SQLITE_INTEGER;
    side_row.mtime = sqlite3_column_int64(stmt, 2);
    // The time to the nanosecond, where the statement reads it and it falls
    // in the row's second.
    // The ends of the range stand for times that did not fit.
    side_row.mtime_ns = with_ns ? sqlite3_column_int64(stmt, 4) : 0;
    const bool has_ns = with_ns && sqlite3_column_type(stmt, 4) == SQLITE_INTEGER && side_row.mtime_ns != INT64_MIN &&
                        side_row.mtime_ns != INT64_MAX;
    // With mtime 5, an mtimens of 5300000000 is kept, while 6000000000 lies in second 6 and is
    // replaced by 5000000000.
    if (!has_ns || FloorSeconds(side_row.mtime_ns) != side_row.mtime) SetWholeSecondTime(&side_row);
    const unsigned char* text = checksum_type == SQLITE_TEXT ? sqlite3_column_text(stmt, 3) : nullptr;
    side_row.checksum = StoredChecksum::FromColumn(text, sqlite3_column_bytes(stmt, 3));
    row(side_row, stmt);
  }
  // The message is fetched before the reset, as a later call on the connection may replace it.
  if (rc != SQLITE_DONE) *message = sqlite3_errmsg(db);
  // Ends the read and leaves the statement ready for the caller to run again; the result returned
  // stays that of the last step.
  sqlite3_reset(stmt);
  return rc;
}

}  // namespace varnotel
