// The result of the last search and the list that shows it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/row_set.h"
#include "window/window_ops.h"

namespace varnotel {

// Rows (key, dirpath, filename, size, checksum, key) of the files of A
// without a copy in B, from the last comparison; null before the first and
// while a comparison runs. Guarded by ResultRowsMutex, which is never held
// during a window call.
extern RowSetPtr ResultRows;
extern std::mutex ResultRowsMutex;

// The two trees (as scanned) of the search whose rows ResultRows holds;
// guarded by ResultRowsMutex.
extern std::string ResultTreeA;
extern std::string ResultTreeB;

// A row of ResultRows with its columns named.
class ResultRow {
 public:
  explicit ResultRow(const Row& row) : row_(row) {}
  const std::string& dirpath() const { return row_.at(1); }
  const std::string& filename() const { return row_.at(2); }
  const std::string& size() const { return row_.at(3); }
  // The file's path: dirpath and filename with a '/' between them.
  std::string FullPath() const;

 private:
  const Row& row_;
};

// Removes from ResultRows the rows whose full path (dirpath and filename)
// is in paths.
void RemoveResultRows(const std::vector<std::string>& paths);

// Sort state, surviving from one search to the next; guarded by
// ResultRowsMutex.
extern int SortColumn;        // list column of the last sort, -1 for none
extern bool SortDescending;

// How a search's result reaches standard output: the heading and one
// FILEFOUND line per file (kLines), the FILEFOUND lines alone (kQuiet), or
// each full path as raw bytes followed by a NUL byte (kNull, for xargs -0).
// Set once at start-up, before the first search.
enum class ResultForm { kLines, kQuiet, kNull };
extern std::atomic<ResultForm> ResultOutput;

// The window whose list shows the results: the dialog's from its start, or
// the window of the search that ran last.
extern std::atomic<WindowOps*> ResultsWindow;

// Shows ResultRows: with a column (0 directory, 1 name, 2 size) and more
// than one row, sorts first (the same column again reverses the order);
// then prints the heading and one FILEFOUND line per file to standard
// output and refills the list of ResultsWindow. -1 shows the present order.
// Nothing happens while there are no rows. Any thread.
void ShowResults(int column);

// Sorts a row set in place by one field; numeric compares the field as a
// signed 64-bit number, else byte for byte.
void SortResults(CArrayArraysStrings* rows, int key_field, bool numeric, bool descending);

// Compares field key_field of two rows: negative, zero or positive.
int CompareRows(const Row& first, const Row& second, int key_field, bool numeric, bool reverse);

// Frees ResultRows, forgets ResultsWindow and resets the sort state.
void ResetResultsForTest();

}  // namespace varnotel
