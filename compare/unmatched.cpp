#include "compare/unmatched.h"

#include <cstdlib>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "checksum/checksum_pass.h"
#include "compare/results.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/tree_scan.h"
#include "ui/control_ids.h"

namespace varnotel {
namespace {

// The side tables are temporary tables of this process's connection: a
// search running at the same time in another process has its own.
const char* const kRebuildSideTables[] = {
    "DROP TABLE IF EXISTS temp.filesA",
    "DROP TABLE IF EXISTS temp.filesB",
    "CREATE TEMP TABLE filesA ( key INTEGER PRIMARY KEY, keyfiles INTEGER, checksum VARCHAR( 32 ), size INTEGER, "
    "mtime INTEGER )",
    "CREATE TEMP TABLE filesB ( key INTEGER PRIMARY KEY, keyfiles INTEGER, checksum VARCHAR( 32 ), size INTEGER, "
    "mtime INTEGER )",
    "DROP TABLE IF EXISTS temp.unmatchedsizes",
    "CREATE TEMP TABLE unmatchedsizes ( size INTEGER PRIMARY KEY )",
    "DROP TABLE IF EXISTS temp.sharedsizes",
    "CREATE TEMP TABLE sharedsizes ( size INTEGER PRIMARY KEY )",
};

// Made after the fill: they let every test of a file of A against B seek
// instead of scanning all files of B that share its size.
// Holds every column the tests of a file of A read, in size order: the
// tests then walk filesA and seek in filesB's indexes in the same order,
// which keeps a catalogue far larger than the page cache from being read
// again page by page.
const char kSideTableIndexA[] = "CREATE INDEX filesA_size ON filesA ( size, mtime, checksum, keyfiles )";
const char* const kSideTableIndexesB[] = {
    "CREATE INDEX filesB_size_checksum ON filesB ( size, checksum )",
    "CREATE INDEX filesB_size_mtime_checksum ON filesB ( size, mtime, checksum )",
};

void ReportComparisonFailure(const std::string& message);

// Runs one statement of the comparison; a failure (a side table not made,
// a size list left short) is reported and the search marked incomplete:
// it would change which files are read and so the answer.
bool RunChecked(const std::string& sql) {
  Statement statement(sql);
  int rc = statement.ok() ? statement.StepAndReset() : statement.prepare_result();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (IsCatalogueDamageCode(rc)) NoteCatalogueDamage(statement.error_message());
  ReportComparisonFailure(statement.error_message().empty() ? sqlite3_errstr(rc) : statement.error_message());
  return false;
}

void ReportComparisonFailure(const std::string& message) {
  SearchIncomplete = true;
  ReportErrorText(message, "FindUnmatchedFiles", true, "the catalogue could not be read; the result is incomplete");
}

// An empty checksum is a stale one that the scan cleared: it is copied in
// as NULL, so it counts as missing and never equals another cleared one.
// The rows are read from the table itself, in its order, not through an
// index: a sequential read, and an index that does not match its table
// cannot hide a row. Paths stay in the catalogue; the checksum pass joins
// them in for the few rows it hashes.
// Returns false (and says why) when the table could not be filled: an
// empty side A would otherwise read as "nothing missing".
// *rows receives the number of rows copied.
bool FillSideTable(const char* table, const std::string& tree_path, int* rows) {
  TreePattern pattern = MakeTreePattern(tree_path);
  Statement fill(std::string("INSERT INTO ") + table +
                 " ( keyfiles, checksum, size, mtime ) SELECT key, NULLIF(checksum, ''), size, mtime FROM files "
                 "NOT INDEXED WHERE " + pattern.Condition("dirpath", 1) + " AND size > 0");
  int rc = fill.prepare_result();
  std::string message = fill.error_message();
  if (fill.ok()) {
    fill.BindText(1, pattern.lower);
    fill.BindText(2, pattern.upper);
    rc = fill.StepAndReset(rows);
    if (rc != SQLITE_DONE) message = fill.error_message();
  }
  if (rc == SQLITE_DONE) return true;
  if (IsCatalogueDamageCode(rc)) NoteCatalogueDamage(message);
  ReportComparisonFailure(message);
  return false;
}

// The rows a side table received must be the files of size > 0 that the
// side's scan has just recorded: fewer would hide files of A, more would
// let files that are not B's count as copies. A difference that the full
// integrity check explains is damage; otherwise the tree changed under the
// scan (one tree inside the other, a file deleted meanwhile).
void CheckSideTableRows(const char* table, const std::string& tree_path, int rows) {
  int64_t recorded = 0;
  if (!TakeRecordedFileCount(tree_path, &recorded) || recorded == rows) return;
  LogPrintf(LogWindow, "%s holds %d files of %s; its scan recorded %lld. Checking the catalogue.\r\n", table, rows,
            tree_path.c_str(), static_cast<long long>(recorded));
  std::string problem = CatalogueIntegrityProblem();
  if (!problem.empty()) NoteCatalogueDamage(problem);
}

// True for a row A of filesA that has a copy in filesB: same size and
// checksum, or (normal mode) a missing checksum on either side and the same
// time. Each branch is one index seek.
std::string CopiedCondition(bool full) {
  std::string by_checksum =
      "EXISTS ( SELECT 1 FROM filesB B WHERE B.size = A.size AND B.checksum = A.checksum )";
  if (full) return by_checksum;
  return "( " + by_checksum +
         " OR ( A.checksum IS NULL AND EXISTS ( SELECT 1 FROM filesB B WHERE B.size = A.size AND B.mtime = A.mtime ) )"
         " OR EXISTS ( SELECT 1 FROM filesB B WHERE B.size = A.size AND B.mtime = A.mtime AND B.checksum IS NULL ) )";
}

// The candidates of a side that still need a checksum: a row that already
// carries one would only be counted off by the pass, and a repeat search
// of a million files would read them all for nothing.
// The size test is kept off the size index ("+"): the rows are walked in
// key order from the last slice on, so each slice costs only its own rows.
std::string CandidatesWhere(const char* table, const std::string& size_filter) {
  return std::string("+") + table + ".size IN ( " + size_filter + " ) AND " + table + ".checksum IS NULL";
}

// Candidates are read and hashed a slice at a time, in key order, so that a
// million of them never sit in memory at once.
constexpr int kCandidateSlice = 10000;
int candidate_slice = kCandidateSlice;

// How many candidates of a side still need a checksum, and their bytes:
// one pass over the side table gives both.
struct CandidateTotals {
  int files = 0;
  uint64_t bytes = 0;
};
CandidateTotals CountCandidates(const char* table, const std::string& size_filter) {
  RowSetPtr sum = RunRowQuery(std::string("SELECT count(*), total(size) FROM ") + table + " WHERE " +
                              CandidatesWhere(table, size_filter));
  CandidateTotals totals;
  if (sum->RowCount() == 1) {
    totals.files = std::atoi(sum->Cell(0, 0).c_str());
    totals.bytes = static_cast<uint64_t>(std::strtod(sum->Cell(0, 1).c_str(), nullptr));
  }
  FreeRowSet(sum);
  return totals;
}

bool HashCandidates(WindowOps* dialog, const char* table, const std::string& size_filter, int field, int files,
                    HashBytes* bytes) {
  ChecksumProgress progress;
  progress.bytes = bytes;
  progress.total = files;
  if (progress.total == 0) dialog->SetFieldText(field, "0/0");  // nothing of this side needs reading
  int64_t last_key = -1;
  for (;;) {
    RowSetPtr rows = RunRowQuery(std::string("SELECT ") + table + ".key, files.dirpath, files.filename, " + table +
                                 ".size, " + table + ".checksum, " + table + ".keyfiles FROM " + table +
                                 " JOIN files ON files.key = " + table + ".keyfiles WHERE " +
                                 CandidatesWhere(table, size_filter) + " AND " + table + ".key > " +
                                 std::to_string(last_key) + " ORDER BY " + table + ".key LIMIT " +
                                 std::to_string(candidate_slice));
    const size_t n = rows->RowCount();
    if (n == 0) return true;
    last_key = std::strtoll(rows->Cell(n - 1, 0).c_str(), nullptr, 10);
    bool completed = CalcCheckSumAndUpdate(dialog, table, *rows, field, &progress);
    FreeRowSet(rows);
    if (!completed) return false;
    if (n < static_cast<size_t>(candidate_slice)) return true;
  }
}

}  // namespace

int FindUnmatchedFiles(WindowOps* dialog, const std::string& directory_a, const std::string& directory_b, bool full) {
  WindowOps* log_box = LogWindow;
  {
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    FreeRowSet(ResultRows);
  }
  LogPrintf(log_box, "Working out files in A not in B:\r\n");
  dialog->SetProgressTitle("comparing");
  const std::string tree_a = MakeTreePath(directory_a);
  const std::string tree_b = MakeTreePath(directory_b);

  for (const char* sql : kRebuildSideTables) RunChecked(sql);
  int rows_a = 0;
  int rows_b = 0;
  bool complete = FillSideTable("filesA", tree_a, &rows_a);
  complete = FillSideTable("filesB", tree_b, &rows_b) && complete;
  if (complete) {
    CheckSideTableRows("filesA", tree_a, rows_a);
    CheckSideTableRows("filesB", tree_b, rows_b);
  }
  // A damaged catalogue's answer is not shown: the worker starts over with
  // a fresh one.
  if (!CatalogueDamage().empty()) return kCatalogueDamaged;
  // With Full Checksums nothing seeks in the side tables before the final
  // query, and almost every row gets a checksum: their indexes are made
  // after the hashing rather than kept up to date through it.
  LogPrintf(nullptr, "Side tables filled: %d rows of A, %d of B\r\n", rows_a, rows_b);
  if (!full) {
    RunChecked(kSideTableIndexA);
    for (const char* sql : kSideTableIndexesB) RunChecked(sql);
    LogPrintf(nullptr, "Side tables indexed\r\n");
  }
  if (StopRequested()) return -1;

  if (full) {
    // The candidates depend on sizes only, so reading each side's as it is
    // hashed selects the same rows as reading both first.
    // A file of A is a candidate when B has a file of its size, and the other
    // way round: both sides' candidates have the sizes found on both sides,
    // listed once rather than worked out again for every slice.
    RunChecked("INSERT OR IGNORE INTO sharedsizes SELECT size FROM filesA INTERSECT SELECT size FROM filesB");
    const std::string shared = "SELECT size FROM sharedsizes";
    const CandidateTotals a = CountCandidates("filesA", shared);
    const CandidateTotals b = CountCandidates("filesB", shared);
    HashBytes bytes;
    bytes.total = a.bytes + b.bytes;
    LogPrintf(log_box, "Getting Checksums for dir A\r\n");
    bool completed = HashCandidates(dialog, "filesA", shared, IDC_CHECKSUMS_A, a.files, &bytes);
    if (completed) LogPrintf(log_box, "Getting Checksums for dir B\r\n");
    completed = completed && HashCandidates(dialog, "filesB", shared, IDC_CHECKSUMS_B, b.files, &bytes);
    EndHashProgress(&bytes);
    if (!completed) return -1;
    RunChecked(kSideTableIndexA);
    for (const char* sql : kSideTableIndexesB) RunChecked(sql);
  } else {
    // The sizes of the files of A that the quick test leaves without a copy,
    // kept in a table rather than written into the statement, so that any
    // number of them fits. Both sides use the list as it stands before
    // either pass stores a checksum.
    // A size that B lacks altogether needs no checksum on either side: its
    // files of A are missing whatever they hold.
    RunChecked("INSERT OR IGNORE INTO unmatchedsizes SELECT A.size FROM filesA A WHERE NOT " + CopiedCondition(false) +
            " AND EXISTS ( SELECT 1 FROM filesB B WHERE B.size = A.size )");
    if (StopRequested()) return -1;
    LogPrintf(nullptr, "Sizes without a quick match listed\r\n");
    const std::string unmatched = "SELECT size FROM unmatchedsizes";
    const CandidateTotals a = CountCandidates("filesA", unmatched);
    const CandidateTotals b = CountCandidates("filesB", unmatched);
    HashBytes bytes;
    bytes.total = a.bytes + b.bytes;
    LogPrintf(nullptr, "Candidates: %d files of A, %d of B, %s\r\n", a.files, b.files, ByteCountText(bytes.total).c_str());
    bool completed = HashCandidates(dialog, "filesA", unmatched, IDC_CHECKSUMS_A, a.files, &bytes) &&
                     HashCandidates(dialog, "filesB", unmatched, IDC_CHECKSUMS_B, b.files, &bytes);
    EndHashProgress(&bytes);
    if (!completed) return -1;
  }
  if (StopRequested()) return -1;
  LogPrintf(nullptr, "Checksums done\r\n");

  int rc = SQLITE_OK;
  RowSetPtr results = RunRowQuery(
      "SELECT key, dirpath, filename, size, checksum, key FROM files WHERE files.key IN ( SELECT A.keyfiles FROM "
      "filesA A WHERE NOT " + CopiedCondition(full) + " ) ORDER BY key", &rc);
  if (IsCatalogueDamageCode(rc)) NoteCatalogueDamage(ConnectionErrorMessage());
  if (!CatalogueDamage().empty()) {
    FreeRowSet(results);
    return kCatalogueDamaged;
  }
  if (rc != SQLITE_DONE && complete) ReportComparisonFailure(ConnectionErrorMessage());
  int count = static_cast<int>(results->RowCount());
  {
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    ResultRows = std::move(results);
    ResultTreeA = tree_a;
    ResultTreeB = tree_b;
  }
  LogPrintf(log_box, "Found %d files in A not anywhere in B\r\n", count);
  ShowResults(-1);
  return count;
}

void SetCandidateSliceForTest(int rows) { candidate_slice = rows > 0 ? rows : kCandidateSlice; }

int CompareWorker(WorkOrder order) {
  if (!order) return 1;
  WindowOps* dialog = order->dialog;
  const bool full = dialog->IsFullChecksumsChecked();
  LogPrintf(LogWindow, "Finding Unmatched files.\r\n");
  int found = FindUnmatchedFiles(dialog, order->directory_a, order->directory_b, full);
  if (found == kCatalogueDamaged && !StopRequested()) {
    // The scans have ended; only this worker uses the catalogue now. Both
    // trees are read again into a fresh one, once; what the damaged one
    // refused says nothing about the new search.
    ReplaceDamagedCatalogue();
    ResetCatalogueFailures();
    ResetUnreadItems();
    SearchIncomplete = false;
    if (!ScanTree(0, order->directory_a, dialog) || !ScanTree(1, order->directory_b, dialog)) return kWorkerStopped;
    found = FindUnmatchedFiles(dialog, order->directory_a, order->directory_b, full);
    if (found == kCatalogueDamaged) {
      SearchIncomplete = true;
      LogPrintf(LogWindow, "The new catalogue is damaged as well: %s\r\n", CatalogueDamage().c_str());
      ShowMessageBox("Catalogue damaged", "The catalogue is damaged again: " + CatalogueDamage() +
                                              "\r\nThe result of this search is incomplete.");
      found = 0;
    }
  }
  if (found < 0 || StopRequested()) return kWorkerStopped;
  const std::string unread = UnreadSummary();
  if (!unread.empty()) {
    SearchIncomplete = true;
    LogPrintf(LogWindow, "%s", unread.c_str());
    ShowMessageBox("Search incomplete", unread);
  }
  dialog->SetProgressTitle("");
  LogPrintf(LogWindow, "Done Finding Unmatched files.\r\n");
  order.reset();
  if (SingleSearch) {
    LogPrintf(LogWindow, "Exitting after single search.\r\n");
    dialog->RequestClose();
  }
  return 0;
}

}  // namespace varnotel
