// When each backup was last scanned, and what its scan recorded. Table
// `scans` keeps one row per tree path scanned as Directory B, written as a
// complete scan of it ends; a backup that is not mounted later is searched
// from its rows only while they are still what that scan left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnotel {

// A row of `scans`.
struct TreeScanRecord {
  std::string tree_path;
  int64_t scanned_at = 0;  // seconds since 1970
  int64_t files = 0;       // files of size > 0 the scan recorded
  uint64_t bytes = 0;
};

// Keeps record as the last complete scan of its tree (replacing the one
// before). Returns the SQLite code; the table is made when missing. Holds
// the shared connection; the catalogue must be open.
int RecordTreeScan(const TreeScanRecord& record);

// The last complete scan of tree_path, if one is recorded. Any thread.
std::optional<TreeScanRecord> StoredTreeScan(const std::string& tree_path);

// Every recorded scan, by tree path. Any thread.
std::vector<TreeScanRecord> StoredTreeScans();

// The catalogue's files of size > 0 under tree_path and how many of them
// carry a checksum; -1 for both when they could not be counted.
struct TreeRowCounts {
  int64_t files = -1;
  int64_t hashed = -1;
  uint64_t bytes = 0;
};
TreeRowCounts CountTreeRows(const std::string& tree_path);

// Removes every row of the tree at tree_path: its files, its scan record
// and the records of the disks whose tree lies there, in one transaction.
// Returns the SQLite code (nothing is removed on a failure) and the number
// of files removed in *removed. The caller holds the search lock.
int ForgetTree(const std::string& tree_path, int* removed);

// "2026-12-01 14:03": a scan's time as the local clock showed it.
std::string ScanTimeText(int64_t seconds);

}  // namespace varnotel
