#include "catalogue/tree_scans.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include <sqlite3.h>

#include "catalogue/catalogue.h"
#include "catalogue/disk_trees.h"
#include "platform/cores.h"

namespace varnotel {
namespace {

const char kCreateScansTable[] =
    "CREATE TABLE IF NOT EXISTS scans ( treepath TEXT PRIMARY KEY collate binary, scannedat INTEGER NOT NULL, "
    "files INTEGER NOT NULL, bytes INTEGER NOT NULL ) WITHOUT ROWID";

TreeScanRecord RecordFromRow(sqlite3_stmt* row) {
  // Both selects must list their columns in this order. The byte count is stored as a signed
  // integer, and the cast here reverses the one in RecordTreeScan.
  return {ColumnText(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2),
          static_cast<uint64_t>(sqlite3_column_int64(row, 3))};
}

// Runs one statement of a transaction that tree_path's pattern binds; the
// SQLite code of its last step.
int RunOnTree(const std::string& sql, const TreePattern& pattern, int* changes = nullptr) {
  Statement statement(sql);
  if (!statement.ok()) return statement.prepare_result();
  // The condition in sql must be built with 1 as its first parameter, to match these two binds.
  statement.BindText(1, pattern.lower);
  statement.BindText(2, pattern.upper);
  return statement.StepAndReset(changes);
}

}  // namespace

int RecordTreeScan(const TreeScanRecord& record) {
  ConnectionLock lock;
  int rc = RunOnce(kCreateScansTable);
  if (rc != SQLITE_OK) return rc;
  Statement insert("INSERT OR REPLACE INTO scans ( treepath, scannedat, files, bytes ) VALUES ( ?1, ?2, ?3, ?4 )");
  if (!insert.ok()) return insert.prepare_result();
  insert.BindText(1, record.tree_path);
  insert.BindInt64(2, record.scanned_at);
  insert.BindInt64(3, record.files);
  insert.BindInt64(4, static_cast<int64_t>(record.bytes));
  rc = insert.StepAndReset();
  // A finished step gives SQLITE_DONE, which is turned into the SQLITE_OK that callers test for.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::optional<TreeScanRecord> StoredTreeScan(const std::string& tree_path) {
  std::optional<TreeScanRecord> record;
  // A catalogue in which no backup was scanned yet has no table: no record.
  Statement select("SELECT treepath, scannedat, files, bytes FROM scans WHERE treepath = ?1");
  if (!select.ok()) return record;
  select.BindText(1, tree_path);
  // treepath is the primary key, so at most one row arrives.
  select.ForEachRow([&record](sqlite3_stmt* row) { record = RecordFromRow(row); });
  return record;
}

std::vector<TreeScanRecord> StoredTreeScans() {
  std::vector<TreeScanRecord> records;
  Statement select("SELECT treepath, scannedat, files, bytes FROM scans ORDER BY treepath");
  if (select.ok()) select.ForEachRow([&records](sqlite3_stmt* row) { records.push_back(RecordFromRow(row)); });
  return records;
}

namespace {

// The counts of one range of keys, summed as read.
struct RangeCounts {
  int64_t files = 0;
  int64_t hashed = 0;
  double bytes = 0;
  bool read = false;
};

// The counts of the keys first to last (all of them: INT64_MIN to
// INT64_MAX) through db; read false when they could not be read.
RangeCounts CountRange(sqlite3* db, const TreePattern& pattern, int64_t first, int64_t last) {
  RangeCounts counts;
  Statement count("SELECT count(*), count(NULLIF(checksum, '')), total(size) FROM files NOT INDEXED WHERE " +
                      pattern.Condition("dirpath", 1) + " AND size > 0 AND key BETWEEN ?3 AND ?4",
                  db);
  if (!count.ok()) return counts;
  count.BindText(1, pattern.lower);
  count.BindText(2, pattern.upper);
  count.BindInt64(3, first);
  count.BindInt64(4, last);
  const int rc = count.ForEachRow([&](sqlite3_stmt* row) {
    counts.files = sqlite3_column_int64(row, 0);
    counts.hashed = sqlite3_column_int64(row, 1);
    counts.bytes = sqlite3_column_double(row, 2);
  });
  counts.read = rc == SQLITE_DONE;
  return counts;
}

// The counts of a tree read in ranges (TreeRowCounts starts as unknown).
TreeRowCounts FromRanges(const std::vector<RangeCounts>& ranges) {
  TreeRowCounts counts;
  counts.files = 0;
  counts.hashed = 0;
  double bytes = 0;
  for (const RangeCounts& range : ranges) {
    counts.files += range.files;
    counts.hashed += range.hashed;
    bytes += range.bytes;
  }
  counts.bytes = static_cast<uint64_t>(bytes);
  return counts;
}

}  // namespace

TreeRowCounts CountTreeRows(const std::string& tree_path) {
  const TreePattern pattern = MakeTreePattern(tree_path);
  sqlite3* db = CatalogueConnection();
  TreeRowCounts counts;
  if (db == nullptr) return counts;
  // The table is read once from end to end (an index that did not match it
  // could not hide a row), in ranges of keys, each on a reader and a core
  // of its own: the window asks as GO is pressed, for a backup of a million
  // files. Readers see what is committed: only where nothing is left
  // uncommitted on the shared connection (which then holds no lock that a
  // reader could wait for), which reads it all otherwise.
  // A range of a few thousand keys already pays for its reader (a quarter
  // of a millisecond to open): at 65,536 a range, a catalogue of 400,000
  // rows was read at once, in 50 ms.
  constexpr size_t kRowsPerRange = 4096;
  // The readers are opened before the shared connection is held: opening
  // takes the lock that guards the catalogue's opening, always taken first.
  std::vector<CatalogueReader> readers(std::clamp<size_t>(UsableCores(), 1, 8));
  if (readers.size() > 1)
    for (CatalogueReader& reader : readers) reader = OpenCatalogueReader();
  // Held throughout: nothing is written meanwhile.
  ConnectionLock lock(db);
  std::vector<KeyRange> ranges;
  if (readers.size() > 1 && sqlite3_get_autocommit(db) != 0 &&
      std::all_of(readers.begin(), readers.end(), [](const CatalogueReader& reader) { return reader != nullptr; }))
    ranges = SplitKeys(db, readers.size(), kRowsPerRange);
  if (ranges.size() > 1) {
    std::vector<RangeCounts> counted(ranges.size());
    AtOnce(ranges.size(), [&](size_t i) {
      counted[i] = CountRange(readers[i].get(), pattern, ranges[i].first, ranges[i].last);
    });
    if (std::all_of(counted.begin(), counted.end(), [](const RangeCounts& range) { return range.read; }))
      return FromRanges(counted);
  }
  // At once, through the shared connection.
  const RangeCounts all = CountRange(db, pattern, INT64_MIN, INT64_MAX);
  return all.read ? FromRanges({all}) : counts;
}

int ForgetTree(const std::string& tree_path, int* removed) {
  *removed = 0;
  ConnectionLock lock;
  // Immediate mode takes the write lock at the start, so a competing writer shows up here, before
  // anything is deleted.
  Transaction transaction(CatalogueConnection(), Transaction::Mode::kImmediate);
  if (!transaction.ok()) return transaction.begun().code();
  const TreePattern pattern = MakeTreePattern(tree_path);
  int rc = RunOnTree("DELETE FROM files WHERE " + pattern.Condition("dirpath", 1), pattern, removed);
  // The table must exist before the DELETE on scans can be prepared. Success is SQLITE_DONE after
  // a step but SQLITE_OK after RunOnce, so each test below names the success code of the step
  // before it; an error code matches neither and falls through to the end.
  if (rc == SQLITE_DONE) rc = RunOnce(kCreateScansTable);
  if (rc == SQLITE_OK) {
    Statement scan("DELETE FROM scans WHERE treepath = ?1");
    rc = scan.prepare_result();
    if (scan.ok()) {
      scan.BindText(1, tree_path);
      rc = scan.StepAndReset();
    }
  }
  // The disk recorded there: its record, and the rows kept aside for it
  // while another disk was at its place.
  int loaded = SQLITE_DONE;
  const std::vector<DiskTree> disks = LoadDiskTrees(&loaded);
  // An earlier failure keeps its own code.
  if (rc == SQLITE_DONE) rc = loaded;
  for (const DiskTree& disk : disks) {
    if (rc != SQLITE_DONE || disk.tree_path != tree_path) continue;
    int aside = 0;
    if (disk.set_aside) {
      // Rows set aside lie under a place made from the disk's uuid and inner path, so they need a
      // pattern and a DELETE of their own.
      const TreePattern place = MakeTreePattern(SetAsidePlace(disk.uuid, disk.path_inside));
      rc = RunOnTree("DELETE FROM files WHERE " + place.Condition("dirpath", 1), place, &aside);
      *removed += aside;
    }
    if (rc != SQLITE_DONE) continue;
    Statement record("DELETE FROM trees WHERE uuid = ?1 AND pathinside = ?2");
    if (!record.ok()) {
      rc = record.prepare_result();
      continue;
    }
    record.BindText(1, disk.uuid);
    record.BindText(2, disk.path_inside);
    rc = record.StepAndReset();
  }
  if (rc == SQLITE_DONE) rc = transaction.Commit().code();  // else rolled back as it ends
  // The rollback brings the deleted rows back, so the count gathered so far no longer holds.
  if (rc != SQLITE_OK) *removed = 0;
  return rc;
}

std::string ScanTimeText(int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[32] = "";
  // A time that localtime_r cannot convert leaves the text empty.
  if (localtime_r(&time, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace varnotel
