// The result of the last search and the list that shows it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/row_set.h"
#include "scan/exclusions.h"
#include "window/window_ops.h"
#include "platform/mutex.h"

namespace varnotel {

// A search of several backups: the backups (as scanned, in the order
// named), the copies asked for, and for each file of A listed (by its
// catalogue key, column 0 of its row) the backups that hold a copy of it,
// by their place in backups. A search of one backup leaves backups empty.
// Guarded by ShownResults.mutex; written with ShownResults.rows.
struct BackupHoldings {
  std::vector<std::string> backups;
  int copies = 1;
  std::map<int64_t, std::vector<uint32_t>> holders;
  // Per backup: the time of its last scan (seconds since 1970) when it is
  // not mounted and was searched from its rows alone, else 0; and then the
  // files of A (sorted keys) that it may hold but that cannot be settled
  // without reading it (counted as not held).
  std::vector<int64_t> not_mounted_since;
  std::vector<std::vector<int64_t>> unsettled;
  bool NotMounted(size_t backup) const {
    return backup < not_mounted_since.size() && not_mounted_since[backup] != 0;
  }
  bool AnyNotMounted() const;
  // The list's lines say which backups hold each file: several were
  // named, or one that is not mounted.
  bool Marked() const { return Several() || AnyNotMounted(); }
  // "/media/me/Disk2: holds 99,120 of 100,000 files of A", and for a
  // backup not mounted what that rests on.
  std::string SummaryText(size_t backup) const;
  // "not mounted; as scanned on 2026-12-01 14:03".
  std::string NotMountedText(size_t backup) const;
  // How many backups hold the file of key.
  size_t HeldCount(int64_t key) const;
  // For the list: a line per backup, in the order named, saying whether it
  // holds the file of key ("holds a copy", "no copy", "cannot be settled
  // while it is not mounted") and, for one not mounted, NotMountedText.
  std::string HoldersText(int64_t key) const;
  // How many files of A take part, and how many of them each backup
  // holds (by place); files_of_a is -1 when they could not be counted.
  int64_t files_of_a = -1;
  std::vector<int64_t> held;
  bool Several() const { return backups.size() > 1; }
  // The heading of the list and the log line's text, for n files listed:
  // "n files of A are in none of the 3 backups".
  std::string FoundText(size_t n) const;
  // The line that follows a file's FILEFOUND line i: how many and which
  // backups hold the file (see the man page, OUTPUT).
  std::string CopiesLine(size_t i, int64_t key) const;
};

class ResultRows;

// A row of ShownResults.rows with its columns named: a view, valid while
// the rows are neither changed nor freed.
class ResultRow {
 public:
  ResultRow(const ResultRows& rows, size_t index) : rows_(rows), index_(index) {}
  int64_t key() const;
  std::string_view dirpath() const;
  std::string_view filename() const;
  // As the catalogue gave it (a number, as text).
  std::string_view size() const;
  // The modification time in nanoseconds since 1970: mtimens, else (a row
  // an earlier release wrote) the whole seconds of mtime.
  int64_t TimeNs() const;
  // The file's path: dirpath and filename with a '/' between them.
  std::string FullPath() const;

 private:
  const ResultRows& rows_;
  size_t index_;
};

// The files of A a search lists, kept compactly: each folder once, the
// names and sizes in one buffer, the key and the time as numbers: about
// 60 bytes a file, where a row of texts took 420. Not copied: the folders'
// places are views of its own folders.
class ResultRows {
 public:
  ResultRows() = default;
  ResultRows(const ResultRows&) = delete;
  ResultRows& operator=(const ResultRows&) = delete;
  // A row as the catalogue gives it: key, dirpath, filename, size, mtime,
  // mtimens (empty for none).
  struct Texts {
    int64_t key = 0;
    std::string_view dirpath;
    std::string_view filename;
    std::string_view size;
    std::string_view mtime;
    std::string_view mtimens;
  };
  size_t RowCount() const { return rows_.size(); }
  ResultRow RowAt(size_t i) const { return ResultRow(*this, i); }
  // The folders of the rows, each once, by place (one may have no row
  // left), and the place of row i's.
  uint32_t DirectoryCount() const { return static_cast<uint32_t>(directories_.size()); }
  std::string_view Directory(uint32_t place) const { return directories_[place]; }
  uint32_t DirectoryOf(size_t i) const { return rows_[i].directory; }
  void Append(const Texts& row);
  // Puts the rows in the order given: order[i] is the index, before, of
  // the row that comes i-th (every index once).
  void Reorder(const std::vector<size_t>& order);
  // Removes the rows for which drop returns true, keeping the others' order.
  void RemoveRows(const std::function<bool(const ResultRow&)>& drop);

 private:
  friend class ResultRow;
  struct Entry {
    int64_t key;
    int64_t time_ns;
    uint64_t text;  // where its name, then its size, begin in texts_
    uint32_t directory;
    uint32_t name_length;
    uint32_t size_length;
  };
  std::vector<Entry> rows_;
  std::deque<std::string> directories_;  // each folder once; a deque keeps them in place
  std::unordered_map<std::string_view, uint32_t> directory_places_;
  std::string texts_;
};

using ResultRowsPtr = std::unique_ptr<ResultRows>;

// Removes from ShownResults.rows the rows whose full path (dirpath and filename)
// is in paths.
void RemoveResultRows(const std::vector<std::string>& paths);

// The files at paths (full paths of rows of ShownResults.rows) were copied into
// the backup at place backup of ShownResults.holdings: each now counts as held
// there too, and a row that reaches the copies asked for leaves
// ShownResults.rows. Returns the paths of the rows that left, and for those that
// stay how many backups now hold them.
struct CopiedRows {
  std::vector<std::string> left;
  std::map<std::string, size_t> held;
};
CopiedRows RecordCopiedInto(const std::vector<std::string>& paths, size_t backup);

// The order of the list's texts (directory paths, file names): given the
// texts, and the group each is ranked in (groups[i] for text i; empty: all
// in one), returns each one's place among the texts of its group in that
// order, texts that sort alike sharing a place. A file's name needs a
// place only among the names of its folder, unless the list goes by name.
// The window puts in the user's collation; while none is set, the bytes
// decide. Guarded by ShownResults.mutex and called with it held, on
// whichever thread shows the results.
using TextRanking = std::function<std::vector<uint32_t>(const std::vector<std::string_view>& texts,
                                                        const std::vector<uint32_t>& groups)>;

// For a TextRanking: calls rank with the indexes of each group's texts in
// turn, in the order of the texts (count of them; groups as there).
void ForEachTextGroup(size_t count, const std::vector<uint32_t>& groups,
                      const std::function<void(std::span<const uint32_t> members)>& rank);

// For a TextRanking: the places of count texts (0 … count - 1) in the order
// less(a, b) gives; texts neither before the other share a place.
template <typename Less>
std::vector<uint32_t> PlacesInOrder(size_t count, Less less) {
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), less);
  std::vector<uint32_t> places(count);
  uint32_t place = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && less(order[i - 1], order[i])) ++place;
    places[order[i]] = place;
  }
  return places;
}

// How a search's result reaches standard output: the heading and one
// FILEFOUND line per file (kLines), the FILEFOUND lines alone (kQuiet),
// each full path as raw bytes followed by a NUL byte (kNull, for xargs -0),
// or one JSON object a line (kJson: {"type":"missing",...} per file).
// Set once at start-up, before the first search.
enum class ResultForm { kLines, kQuiet, kNull, kJson };

// Shows ShownResults.rows: sorted by a column (0 directory, 1 name, 2 size, 3 the
// backups that hold the file where ShownResults.holdings.Marked(); the
// sorted column again reverses the order), or, for -1, in the present sort
// order; then prints the heading and one FILEFOUND line per file to
// standard output and refills the list of ShownResults.window. Rows of a search
// that found nothing print nothing and empty the list; nothing happens
// before the first search. Any thread.
void ShowResults(int column);

// What the last search found besides its list: each side's files and
// bytes and what its exclusions left out, the files hashed and the time
// taken. Guarded by ShownResults.mutex; written by the comparison as it ends.
struct SearchOutcome {
  struct SideOutcome {
    std::string tree;  // as scanned
    int64_t files = 0;
    uint64_t bytes = 0;
    ExcludedCounts excluded;
    size_t patterns = 0;
  };
  bool ended = false;  // a comparison ran to its end and left its list
  std::array<SideOutcome, 2> sides;
  int64_t missing = 0;
  int64_t hashed = 0;
  uint32_t milliseconds = 0;  // from the request to the end of the comparison
};

// The results shown: the one owner of this layer's process state. Its
// mutex is a leaf, never held during a window call: the comparison worker
// writes a search's list and outcome, and whichever thread shows the
// results (the window thread, a command-line search's worker) sorts and
// reads them.
struct ShownResultSet {
  Mutex mutex;
  // The files of A without a copy in B, from the last comparison; null
  // before the first and while a comparison runs.
  ResultRowsPtr rows GUARDED_BY(mutex);
  // The two trees (as scanned) of the search whose rows are held.
  std::string tree_a GUARDED_BY(mutex);
  std::string tree_b GUARDED_BY(mutex);
  // Which backups hold each file listed (BackupHoldings); written with rows.
  BackupHoldings holdings GUARDED_BY(mutex);
  // Sort state, surviving from one search to the next; a first search is
  // shown by path. The list column the rows are sorted by: 0 path, 1 name,
  // 2 size, 3 copies (a list that says which backups hold each file).
  int sort_column GUARDED_BY(mutex) = 0;
  bool sort_descending GUARDED_BY(mutex) = false;
  // The order of the list's texts (TextRanking); called with the mutex
  // held.
  TextRanking text_ranking GUARDED_BY(mutex);
  // What the last search found besides its list (SearchOutcome).
  SearchOutcome last_outcome GUARDED_BY(mutex);
  // How a search's result reaches standard output (ResultForm); set once
  // at start-up, before the first search.
  std::atomic<ResultForm> output{ResultForm::kLines};
  // The window whose list shows the results: the dialog's from its start,
  // or the window of the search that ran last.
  std::atomic<WindowOps*> window{nullptr};
};
extern ShownResultSet ShownResults;

// Sorts result rows in place by a list column: the path (directory, then
// name), the name (then the directory), the size as a number (then the
// path) or, for ShownResults.rows, how many backups of ShownResults.holdings hold the file
// (then the path), the texts in the order of ShownResults.text_ranking. Rows alike in all of
// that keep byte order of their paths. REQUIRES: ShownResults.mutex held.
void SortResults(ResultRows* rows, int column, bool descending) REQUIRES(ShownResults.mutex);

// Frees ShownResults.rows, forgets ShownResults.window and ShownResults.last_outcome, and puts
// the sort state and the text order back to their start.
void ResetResultsForTest();

}  // namespace varnotel
