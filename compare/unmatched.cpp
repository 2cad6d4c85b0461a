#include "compare/unmatched.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "catalogue/tree_scans.h"
#include "checksum/checksum_pass.h"
#include "compare/copy_index.h"
#include "compare/results.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/cores.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/worker.h"
#include "scan/same_files.h"
#include "scan/tree_scan.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {
namespace {

// The side tables are temporary tables of this process's connection: a
// search running at the same time in another process has its own.
const char* const kRebuildSideTables[] = {
    "DROP TABLE IF EXISTS temp.filesA",
    "DROP TABLE IF EXISTS temp.filesB",
    "CREATE TEMP TABLE filesA ( key INTEGER PRIMARY KEY, keyfiles INTEGER, checksum VARCHAR( 32 ), size INTEGER, "
    "mtime INTEGER, mtimens INTEGER )",
    "CREATE TEMP TABLE filesB ( key INTEGER PRIMARY KEY, keyfiles INTEGER, checksum VARCHAR( 32 ), size INTEGER, "
    "mtime INTEGER, mtimens INTEGER )",
    "DROP TABLE IF EXISTS temp.unmatchedsizes",
    "CREATE TEMP TABLE unmatchedsizes ( size INTEGER PRIMARY KEY )",
    "DROP TABLE IF EXISTS temp.sharedsizes",
    "CREATE TEMP TABLE sharedsizes ( size INTEGER PRIMARY KEY )",
    "DROP TABLE IF EXISTS temp.missing",
    "CREATE TEMP TABLE missing ( key INTEGER PRIMARY KEY )",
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
  MarkSearchIncomplete();
  ReportErrorText(message, "FindUnmatchedFiles", true, "the catalogue could not be read; the result is incomplete");
}

// The rows of what a side's exclusions leave out, where the catalogue may
// still hold them: when one tree holds the other, the rows of a folder one
// side excludes are left for the other side's scan (see ScanTree), and a
// root that could not be scanned keeps the rows of an earlier scan. There,
// every read of the side's rows leaves them out, through the function
// varnotel_excluded(side, dirpath, filename) of each connection that
// reads. Where the trees lie apart and were scanned, the catalogue holds
// no such row and nothing is tested. Set by FindUnmatched before the
// reads begin and cleared after they end; read meanwhile by the comparison
// worker and its reader threads.
struct RowFilter {
  std::array<const ExclusionSet*, 2> sets{};  // nullptr: no row of that side is left out
  std::array<size_t, 2> below{};              // bytes of the side's tree path and its final '/'
  bool LeavesOut() const { return sets[0] != nullptr || sets[1] != nullptr; }
};

// Candidates are read and hashed a slice at a time, in key order, so that a
// million of them never sit in memory at once.
constexpr int kCandidateSlice = 10000;

// The comparison's process state, its one owner: the row filter of the
// comparison running (set and cleared by the comparison worker, read by
// its reader threads while it is set), and what tests ask of the
// candidate reads (set before a search).
struct Comparison {
  RowFilter row_filter;
  std::atomic<int> candidate_slice{kCandidateSlice};
  std::atomic<bool> refuse_later_slices{false};  // RefuseLaterCandidateSlicesForTest
  std::atomic<size_t> row_read_ranges{0};       // SetRowReadRangesForTest
  // Readers a comparison has done with, kept for its next reads while it
  // lasts (IdleReadersScope): opening one reads the catalogue's schema,
  // and a search of three backups reads both trees at least once a backup,
  // through a reader for each core. The comparison worker only.
  std::vector<CatalogueReader> idle_readers;
};
Comparison comparison;

void ExcludedRow(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* filter = static_cast<const RowFilter*>(sqlite3_user_data(context));
  const int side = sqlite3_value_int(values[0]) == 1 ? 1 : 0;
  const ExclusionSet* set = filter->sets[side];
  const auto* dirpath = reinterpret_cast<const char*>(sqlite3_value_text(values[1]));
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(values[2]));
  if (set == nullptr || dirpath == nullptr || name == nullptr) return sqlite3_result_int(context, 0);
  std::string_view folder(dirpath, static_cast<size_t>(sqlite3_value_bytes(values[1])));
  folder.remove_prefix(std::min(filter->below[side], folder.size()));
  const std::string relative = std::string(folder) + name;
  sqlite3_result_int(context, set->ExcludesPath(relative) ? 1 : 0);
}

// Gives db the function of the row filter. False when it could not.
bool AddRowFilter(sqlite3* db) {
  return db != nullptr && sqlite3_create_function_v2(db, "varnotel_excluded", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                                     &comparison.row_filter, ExcludedRow, nullptr, nullptr,
                                                     nullptr) == SQLITE_OK;
}

// A reader of the comparison's own, which knows the row filter: an idle
// one if there is one, else a new one.
CatalogueReader OpenSideReader() {
  CatalogueReader reader;
  if (!comparison.idle_readers.empty()) {
    reader = std::move(comparison.idle_readers.back());
    comparison.idle_readers.pop_back();
  } else {
    reader = OpenCatalogueReader();
  }
  const RowFilter& filter = comparison.row_filter;
  if (reader != nullptr && filter.LeavesOut() && !AddRowFilter(reader.get()))
    reader.reset();  // its side is read through the shared connection
  return reader;
}

// A reader done with, kept for the comparison's next read.
void KeepSideReader(CatalogueReader reader) {
  if (reader != nullptr) comparison.idle_readers.push_back(std::move(reader));
}

// The readers kept live as long as this: a comparison's.
class IdleReadersScope {
 public:
  IdleReadersScope() = default;
  ~IdleReadersScope() { comparison.idle_readers.clear(); }
  IdleReadersScope(const IdleReadersScope&) = delete;
  IdleReadersScope& operator=(const IdleReadersScope&) = delete;
};

Side SideOfTable(const char* table) { return std::string_view(table) == "filesB" ? Side::kB : Side::kA; }

// A side's rows in the catalogue: the files of size > 0 under its tree,
// but those the row filter leaves out. An
// empty checksum is a stale one that the scan cleared: it is taken for
// none (NULLIF where the text is copied, StoredChecksum::FromColumn where
// it is read), so it counts as missing and never equals another cleared
// one. The rows
// are read from the table itself, in its order, not through an index: a
// sequential read, and an index that does not match its table cannot hide
// a row.
std::string CatalogueSideRows(const std::string& columns, const TreePattern& pattern, Side side) {
  const size_t index = SideIndex(side);
  return "SELECT " + columns + " FROM files NOT INDEXED WHERE " + pattern.Condition("dirpath", 1) + " AND size > 0" +
         (comparison.row_filter.sets[index] != nullptr
              ? " AND NOT varnotel_excluded(" + std::to_string(index) + ", dirpath, filename)"
              : std::string());
}

// Copies a side's rows into its side table; with only_sizes, those of the
// sizes that query selects. Paths stay in the catalogue; the checksum pass
// joins them in for the few rows it hashes.
// Returns false (and says why) when the table could not be filled: an
// empty side A would otherwise read as "nothing missing".
// *rows receives the number of rows copied.
bool FillSideTable(const char* table, const std::string& tree_path, int* rows, const std::string& only_sizes = "") {
  TreePattern pattern = MakeTreePattern(tree_path);
  Statement fill(std::string("INSERT INTO ") + table + " ( keyfiles, checksum, size, mtime, mtimens ) " +
                 CatalogueSideRows("key, NULLIF(checksum, ''), size, mtime, mtimens", pattern, SideOfTable(table)) +
                 (only_sizes.empty() ? "" : " AND +size IN ( " + only_sizes + " )"));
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

// The rows read of a side must be the files of size > 0 that the side's
// scan has just recorded: fewer would hide files of A, more would let files
// that are not B's count as copies. A difference that the full integrity
// check explains is damage; otherwise the tree changed under the scan (one
// tree inside the other, a file deleted meanwhile).
// Either way the answer is not given: damage starts the search over with a
// fresh catalogue, a change (the search's rows_changed) with both trees
// scanned again.
void CheckSideRows(Search& search, const char* side, const std::string& tree_path, int rows) {
  const std::optional<int64_t> recorded = search.TakeRecordedFileCount(tree_path);
  if (!recorded || *recorded == rows) return;
  LogPrintf(LogWindow(), "%s holds %d files of %s; its scan recorded %lld. Checking the catalogue.\r\n", side, rows,
            EscapeName(tree_path).c_str(), static_cast<long long>(*recorded));
  std::string problem = CatalogueIntegrityProblem();
  if (!problem.empty()) {
    NoteCatalogueDamage(problem);
  } else {
    search.rows_changed = true;
  }
}

// The candidates of a side that still need a checksum: a row that already
// carries one would only be counted off by the pass, and a repeat search
// of a million files would read them all for nothing.
// The size test is kept off the size index ("+"): the rows are walked in
// key order from the last slice on, so each slice costs only its own rows.
std::string CandidatesWhere(const char* table, const std::string& size_filter) {
  return std::string("+") + table + ".size IN ( " + size_filter + " ) AND " + table + ".checksum IS NULL";
}


// The read of a slice after a side's first, refused as a test asks.
bool RefusedForTest(int64_t last_key) { return comparison.refuse_later_slices && last_key != -1; }

// How often, and how long between, a read of candidates refused by another
// program's write is tried again (about ten seconds in all).
constexpr int kReadRefusalsWaited = 1000;
constexpr int kReadRefusalPauseMs = 10;
// A refusal by this program's own writer, asked to commit, ends within
// moments: the limit (two minutes) is for a writer that no longer moves.
constexpr int kOwnRefusalsWaited = 12000;

// How many candidates of a side still need a checksum, and their bytes:
// one pass over the side table gives both.
struct CandidateTotals {
  int files = 0;
  uint64_t bytes = 0;
  bool counted = false;  // false: the count could not be taken, and says nothing
  bool None() const { return counted && files == 0; }
};
CandidateTotals CountCandidates(const char* table, const std::string& size_filter) {
  int rc = SQLITE_OK;
  RowSetPtr sum = RunRowQuery(std::string("SELECT count(*), total(size) FROM ") + table + " WHERE " +
                                  CandidatesWhere(table, size_filter),
                              &rc);
  CandidateTotals totals;
  if (rc == SQLITE_DONE && sum->RowCount() == 1) {
    totals.counted = true;
    totals.files = std::atoi(sum->Cell(0, 0).c_str());
    totals.bytes = static_cast<uint64_t>(std::strtod(sum->Cell(0, 1).c_str(), nullptr));
  }
  FreeRowSet(sum);
  return totals;
}

// A set of sizes that answers with a multiplication and a probe or two: the
// counts below ask it of nearly every file of both trees.
class SizeSet {
 public:
  explicit SizeSet(const std::vector<int64_t>& sizes) {
    size_t slots = 16;
    while (slots < sizes.size() * 2) slots *= 2;
    mask_ = slots - 1;
    values_.assign(slots, 0);
    used_.assign(slots, false);
    for (int64_t size : sizes) {
      size_t slot = SlotOf(size);
      while (used_[slot] && values_[slot] != size) slot = (slot + 1) & mask_;
      values_[slot] = size;
      used_[slot] = true;
    }
  }
  bool Has(int64_t size) const {
    for (size_t slot = SlotOf(size); used_[slot]; slot = (slot + 1) & mask_)
      if (values_[slot] == size) return true;
    return false;
  }

 private:
  size_t SlotOf(int64_t size) const {
    return static_cast<size_t>((static_cast<uint64_t>(size) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  size_t mask_ = 0;
  std::vector<int64_t> values_;
  std::vector<bool> used_;
};

// The same count from the sizes of a side's files that have no checksum
// (in any order), taken while the quick test read them: the candidates are
// those of the sizes listed (sorted, each once). Nothing is sorted: most
// files of a repeat search have no checksum, and the sizes to hash are few.
CandidateTotals CountCandidates(const std::vector<int64_t>& unhashed_sizes, const std::vector<int64_t>& sizes) {
  CandidateTotals totals;
  totals.counted = true;
  if (sizes.empty()) return totals;
  const SizeSet listed(sizes);
  for (int64_t size : unhashed_sizes) {
    if (!listed.Has(size)) continue;
    ++totals.files;
    totals.bytes += static_cast<uint64_t>(std::max<int64_t>(size, 0));
  }
  return totals;
}

bool SideRowsRead(int rc, const std::string& message);

// Where the checksum pass reads a side's candidates: its side table, or,
// when the quick test has read both trees in full, the catalogue's own rows
// of the side's tree, which then need no copy. Either way the files of
// size > 0 under the tree, an empty checksum read as none.
struct SideRowsSource {
  const char* table;                  // the side table, "filesA" or "filesB"
  const TreePattern* tree = nullptr;  // set: the catalogue's rows of this tree instead
  // With a tree: the sizes to hash (sorted), which let the pass read the
  // rows through a second connection of its own.
  const std::vector<int64_t>* sizes = nullptr;
};

// The catalogue's rows of tree (?1, ?2) after key ?3 that have no checksum,
// in key order, as candidates, with the further condition size_test.
std::string TreeCandidatesSql(const TreePattern& tree, Side side, const std::string& size_test) {
  return CatalogueSideRows("key, dirpath, filename, size, NULLIF(checksum, ''), key", tree, side) + " AND key > ?3" +
         size_test + " AND ( checksum IS NULL OR checksum = '' ) ORDER BY key";
}

// A slice of candidates, and how its read ended (SQLITE_DONE, or the
// failure with its message).
struct SliceRead {
  std::vector<ChecksumCandidate> candidates;
  int rc = SQLITE_DONE;
  std::string message;
};

// One slice of a side's candidates through the shared connection: those
// after last_key, in key order (the side table's, or the catalogue's, which
// is then also keyfiles). Reports nothing: the caller says what failed.
SliceRead ReadCandidates(const SideRowsSource& source, const std::string& size_filter, int64_t last_key) {
  SliceRead read;
  if (RefusedForTest(last_key)) {
    read.rc = SQLITE_BUSY;
    read.message = "database is locked";
    return read;
  }
  std::string sql;
  if (source.tree != nullptr) {
    // Through the row numbers only: the rows of a slice lie after last_key,
    // and the size test is kept off any index ("+").
    sql = TreeCandidatesSql(*source.tree, SideOfTable(source.table), " AND +size IN ( " + size_filter + " )") +
          " LIMIT ?4";
  } else {
    const std::string t(source.table);
    sql = "SELECT " + t + ".key, files.dirpath, files.filename, " + t + ".size, " + t + ".checksum, " + t +
          ".keyfiles FROM " + t + " JOIN files ON files.key = " + t + ".keyfiles WHERE " +
          CandidatesWhere(source.table, size_filter) + " AND " + t + ".key > ?3 ORDER BY " + t + ".key LIMIT ?4";
  }
  Statement select(sql);
  std::vector<ChecksumCandidate>& candidates = read.candidates;
  if (select.ok()) {
    if (source.tree != nullptr) {
      select.BindText(1, source.tree->lower);
      select.BindText(2, source.tree->upper);
    }
    select.BindInt64(3, last_key);
    select.BindInt64(4, comparison.candidate_slice);
  }
  read.rc = select.ForEachRow(
      [&candidates](sqlite3_stmt* row) { candidates.push_back(ChecksumCandidate::FromColumns(row)); });
  if (read.rc != SQLITE_DONE) read.message = select.error_message();
  return read;
}

// The same slice of a tree's rows in the catalogue read through reader,
// which cannot see the table of sizes: the rows are tested against the
// sorted sizes here, and only those admitted are copied. While the batch's
// commit writes the catalogue the read waits, and a read refused by a
// commit of another program is tried again for a while. Reports nothing,
// so that any thread may read (one at a time).
SliceRead ReadCandidatesApart(sqlite3* reader, const TreePattern& tree, Side side, const std::vector<int64_t>& sizes,
                              int64_t last_key, ChecksumBatch* batch) {
  SliceRead read;
  if (RefusedForTest(last_key)) {
    read.rc = SQLITE_BUSY;
    read.message = "database is locked";
    return read;
  }
  Statement select(TreeCandidatesSql(tree, side, ""), reader);
  std::vector<ChecksumCandidate>& candidates = read.candidates;
  int rc = select.prepare_result();
  if (select.ok()) {
    select.BindText(1, tree.lower);
    select.BindText(2, tree.upper);
    select.BindInt64(3, last_key);
    sqlite3_stmt* stmt = select.get();
    const size_t slice = static_cast<size_t>(comparison.candidate_slice);
    // The read holds off the batch's commits, so it must not wait inside
    // SQLite for a write of this program's: refused, it lets go and asks
    // the writer to commit, and only other programs' writes count against
    // the time it waits.
    const ReaderWaitsNot no_wait(reader);
    for (int refused = 0, own_refusals = 0;;) {
      std::shared_lock<std::shared_mutex> no_commit = batch->HoldCommits();
      const OwnRead own_read;
      while (candidates.size() < slice && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (std::binary_search(sizes.begin(), sizes.end(), sqlite3_column_int64(stmt, 3)))
          candidates.push_back(ChecksumCandidate::FromColumns(stmt));
      }
      if (rc == SQLITE_ROW) rc = SQLITE_DONE;  // the slice is full
      sqlite3_reset(stmt);
      if ((rc & 0xff) != SQLITE_BUSY || !candidates.empty()) break;
      if (OwnWriteOpen()) {
        NoteOwnReadRefused();
        if (++own_refusals >= kOwnRefusalsWaited) break;
      } else if (++refused >= kReadRefusalsWaited) {
        break;
      }
      no_commit.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kReadRefusalPauseMs));
    }
  }
  read.rc = rc;
  if (rc != SQLITE_DONE) read.message = sqlite3_errmsg(reader);
  return read;
}

// Reads the next slice of candidates apart on a thread of its own, while
// the pass stores the slices before: reading a slice costs about as much
// as hashing it on all cores, and done by the pass between the slices it
// would leave the hashing threads without work. With no thread to be had
// (a process limit), the slice is read on the caller's thread. The read's
// failure is reported by the caller. Comparison worker.
class SliceReadAhead {
 public:
  explicit SliceReadAhead(std::function<SliceRead(int64_t)> read) : read_(std::move(read)) {}
  ~SliceReadAhead() {
    if (thread_.joinable()) thread_.join();
  }
  SliceReadAhead(const SliceReadAhead&) = delete;
  SliceReadAhead& operator=(const SliceReadAhead&) = delete;

  // Begins reading the slice after last_key. Not while a read is running.
  void Start(int64_t last_key) {
    try {
      thread_ = std::thread([this, last_key] { result_ = read_(last_key); });
    } catch (const std::system_error&) {
      result_ = read_(last_key);
    }
  }
  // The slice Start began, once read.
  SliceRead Take() {
    if (thread_.joinable()) thread_.join();
    return std::move(result_);
  }

 private:
  const std::function<SliceRead(int64_t)> read_;
  SliceRead result_;  // written by the reading thread, read once it is joined
  std::thread thread_;
};

// How a checksum pass ended: every candidate read (the files that could
// not be read are reported apart), cut short by a read of candidates that
// the catalogue refused (those after it were never hashed), or stopped by
// a newer search. Worse ends sort later.
enum class PassEnd { kDone, kCutShort, kStopped };

// One side of a checksum pass: where its candidates come from, its
// progress field, how many there are, and where their checksums go.
struct SideToHash {
  const SideRowsSource* source;
  int field;
  const CandidateTotals* totals;
  std::vector<FreshChecksum>* fresh;
};

// The candidates of the sides given hashed as one stream, in the order of
// their keys: the slice queued next is always that of the side whose next
// candidate has the lower key. Given both trees' rows in the catalogue,
// which share its pages where their folders were recorded side by side,
// each such page then takes the checksums of both sides in one
// transaction of the batch, journaled and written once instead of once a
// side. A side read from the catalogue is read ahead through a reader of
// its own, when it can have one (the shared connection is held while the
// batch writes, and reading through it would wait for every write); else
// each slice is read through the shared connection before the one ahead
// of it is stored. The slices share one queue, hashed in the order they
// are taken.
PassEnd HashSides(WindowOps* dialog, const std::vector<SideToHash>& given, const std::string& size_filter,
                  HashBytes* bytes, ChecksumBatch* batch) {
  struct SideHashing {
    const SideRowsSource* source = nullptr;
    int field = 0;
    ChecksumProgress progress;
    CatalogueReader reader;
    std::vector<ChecksumCandidate> ready;  // read, not queued yet
    bool read_all = true;
    bool reading = false;   // the slice after read_after is to be taken (from ahead, with a reader)
    int64_t read_after = -1;
    std::unique_ptr<SliceReadAhead> ahead;  // ends before reader, which it reads through
  };
  const auto full = [](const std::vector<ChecksumCandidate>& slice) {
    return slice.size() == static_cast<size_t>(comparison.candidate_slice);
  };
  std::vector<SideHashing> sides(given.size());
  // The slices queued, in the order they are hashed and stored. Declared
  // before the queue, which ends first: its helpers may still be hashing
  // their files.
  struct QueuedSlice {
    SideHashing* side;
    std::vector<ChecksumCandidate> candidates;
  };
  std::deque<QueuedSlice> queued;
  HashQueue queue;
  for (size_t i = 0; i < given.size(); ++i) {
    SideHashing& side = sides[i];
    const CandidateTotals& totals = *given[i].totals;
    side.source = given[i].source;
    side.field = given[i].field;
    side.progress.bytes = bytes;
    side.progress.batch = batch;
    side.progress.fresh = given[i].fresh;
    side.progress.queue = &queue;
    side.progress.total = totals.files;
    if (totals.counted) side.progress.fresh->reserve(static_cast<size_t>(totals.files));
    if (side.progress.total == 0) dialog->SetFieldText(side.field, "0/0");  // nothing of this side needs reading
    if (totals.None()) continue;
    side.reading = true;
    if (side.source->tree == nullptr || side.source->sizes == nullptr) continue;
    side.reader = OpenSideReader();
    if (side.reader == nullptr) continue;
    side.ahead = std::make_unique<SliceReadAhead>([&side, batch](int64_t last_key) {
      return ReadCandidatesApart(side.reader.get(), *side.source->tree, SideOfTable(side.source->table),
                                 *side.source->sizes, last_key, batch);
    });
    side.ahead->Start(side.read_after);
  }
  for (;;) {
    // Two slices queued ahead of the one being stored, so that the helpers
    // always have files to hash.
    while (queued.size() < 2) {
      SideHashing* next = nullptr;
      for (SideHashing& side : sides) {
        if (side.reading) {
          SliceRead read =
              side.ahead != nullptr ? side.ahead->Take() : ReadCandidates(*side.source, size_filter, side.read_after);
          side.reading = false;
          side.read_all = SideRowsRead(read.rc, read.message);
          side.ready = std::move(read.candidates);
        }
        if (!side.ready.empty() && (next == nullptr || side.ready.front().key < next->ready.front().key))
          next = &side;
      }
      if (next == nullptr) break;
      queue.Add(next->ready);
      next->reading = next->read_all && full(next->ready);
      next->read_after = next->ready.back().key;
      // A vector moved keeps its elements where they are, as the queue needs.
      queued.push_back(QueuedSlice{next, std::move(next->ready)});
      next->ready.clear();
      if (next->reading && next->ahead != nullptr) next->ahead->Start(next->read_after);
    }
    if (queued.empty()) break;
    QueuedSlice& slice = queued.front();
    SideHashing& side = *slice.side;
    if (!CalcCheckSumAndUpdate(dialog, side.source->table, slice.candidates, side.field, &side.progress))
      return PassEnd::kStopped;
    queued.pop_front();
  }
  bool read_all = true;
  for (SideHashing& side : sides) {
    read_all = read_all && side.read_all;
    KeepSideReader(std::move(side.reader));
  }
  return read_all ? PassEnd::kDone : PassEnd::kCutShort;
}

// The columns the in-memory tests read from a side table.
std::string SideRowsSql(const char* table, const std::string& where) {
  return std::string("SELECT keyfiles, size, mtime, checksum, mtimens FROM ") + table +
         (where.empty() ? "" : " WHERE " + where);
}

// Reads a side's rows straight from the catalogue, through db, handing
// each to row(). Returns the last step's result; *message says why on a
// failure.
int ReadTreeRows(sqlite3* db, const TreePattern& tree, Side side, const std::function<void(const SideRow&)>& row,
                 std::string* message) {
  Statement statement(CatalogueSideRows("key, size, mtime, checksum, mtimens", tree, side), db);
  if (statement.ok()) {
    statement.BindText(1, tree.lower);
    statement.BindText(2, tree.upper);
  }
  return ReadSideRows(statement, row, message);
}

// A side table that could not be read changes the answer: reported, and
// damage noted so that the worker starts over with a fresh catalogue.
bool SideRowsRead(int rc, const std::string& message) {
  if (rc == SQLITE_DONE) return true;
  if (IsCatalogueDamageCode(rc)) NoteCatalogueDamage(message);
  ReportComparisonFailure(message.empty() ? sqlite3_errstr(rc) : message);
  return false;
}

// The sizes a test is limited to: all, or those of a sorted list. The list
// is also stored in a table, which lets SQLite skip the other rows; when
// that table could not be written, every row is read and the list alone
// decides, so no file of A is left out.
// Every row read is asked (Admits): the list is looked up in a SizeSet made
// of it once. The list must not change while the limit lives.
struct SizeLimit {
  SizeLimit() = default;
  SizeLimit(const std::vector<int64_t>* list, std::string sql)
      : sizes(list), where(std::move(sql)), set(list != nullptr ? std::optional<SizeSet>(*list) : std::nullopt) {}
  const std::vector<int64_t>* sizes = nullptr;  // nullptr: every size
  std::string where;                            // empty: every row read
  std::optional<SizeSet> set;                   // of sizes
  bool Admits(int64_t size) const { return !set || set->Has(size); }
};

// The checksums the pass computed for a side's files in this search, laid
// over its side table's rows, which it left as they were.
class FreshChecksums {
 public:
  std::vector<FreshChecksum>* list() { return &list_; }
  // Sorted by catalogue row once the pass is over.
  void Seal() {
    std::sort(list_.begin(), list_.end());
    next_ = 0;
  }
  // The row as the tests see it: with its fresh checksum, if it has one.
  // Side rows come in catalogue order, so the look-up goes on from where
  // the last one ended; a row out of that order is searched for afresh.
  const SideRow& Over(const SideRow& row, SideRow* scratch) { return Over(row, scratch, &next_); }
  // The same for a reader of its own (one range of keys of a read in
  // parts), which keeps where its next look-up starts in *next (0 at
  // first). Any number of threads at once, once sealed.
  const SideRow& Over(const SideRow& row, SideRow* scratch, size_t* next) const {
    if (row.checksum.present() || list_.empty()) return row;
    auto it = list_.begin() + static_cast<std::ptrdiff_t>(*next);
    if (*next == 0 || list_[*next - 1].keyfiles >= row.keyfiles) {
      it = std::lower_bound(list_.begin(), list_.end(), FreshChecksum{row.keyfiles, {}});
    } else {
      while (it != list_.end() && it->keyfiles < row.keyfiles) ++it;
    }
    *next = static_cast<size_t>(it - list_.begin());
    if (it == list_.end() || it->keyfiles != row.keyfiles) return row;
    ++*next;
    *scratch = row;
    scratch->checksum.kind = StoredChecksum::Kind::kDigest;
    scratch->checksum.digest = it->digest;
    return *scratch;
  }

 private:
  std::vector<FreshChecksum> list_;
  size_t next_ = 0;  // where the next look-up of Over(row, scratch) starts
};

// The sizes of a side's files that have no checksum, noted as the side is
// read: what the checksum pass may have to hash.
void NoteUnhashed(const SideRow& row, std::vector<int64_t>* unhashed_sizes) {
  if (unhashed_sizes != nullptr && !row.odd && !row.checksum.present()) unhashed_sizes->push_back(row.size);
}

// B's rows of the sizes admitted, from its side table, ready for the tests
// of A's files.
bool BuildCopyIndex(const SizeLimit& limit, int rows, CopyIndex* index, FreshChecksums* fresh) {
  if (limit.sizes == nullptr && rows > 0) index->Reserve(static_cast<size_t>(rows));
  std::string message;
  SideRow scratch;
  int rc = ReadSideRows(
      SideRowsSql("filesB", limit.where),
      [&](const SideRow& b) {
        if (limit.Admits(b.size)) index->Add(fresh->Over(b, &scratch));
      },
      &message);
  index->Seal();
  return SideRowsRead(rc, message);
}

// Files of A that the quick test could not settle: their sizes, for the
// checksum pass, and their keys.
struct Unsettled {
  std::vector<int64_t> sizes;
  std::vector<int64_t> keys;
};

// Tests the files of A that the selection names against index; the keys
// of those without a copy are added to missing. With unsettled, a file
// without a copy whose size B has is not missing yet: it is added there
// instead, for the checksum pass to settle.
void TestFileOfA(const SideRow& a, const SizeLimit& limit, const CopyIndex& index, bool full,
                 std::vector<int64_t>* missing, Unsettled* unsettled) {
  if (!limit.Admits(a.size) || index.Copied(a, full)) return;
  if (unsettled != nullptr && !a.odd && index.HasSize(a.size)) {
    unsettled->sizes.push_back(a.size);
    unsettled->keys.push_back(a.keyfiles);
  } else {
    missing->push_back(a.keyfiles);
  }
}

// The same for the files of A in its side table, with their fresh checksums.
bool TestFilesOfA(const SizeLimit& limit, const CopyIndex& index, bool full, std::vector<int64_t>* missing,
                  FreshChecksums* fresh) {
  std::string message;
  SideRow scratch;
  int rc = ReadSideRows(
      SideRowsSql("filesA", limit.where),
      [&](const SideRow& row) { TestFileOfA(fresh->Over(row, &scratch), limit, index, full, missing, nullptr); },
      &message);
  return SideRowsRead(rc, message);
}

// A file of A as the quick test read it, kept until every file of B is in
// the index: the row without the text of its checksum, which only a
// checksum that is not 40 hex digits needs (such rows are kept whole,
// apart).
struct KeptRowOfA {
  int64_t keyfiles;
  int64_t size;
  int64_t mtime;
  int64_t mtime_ns;
  std::array<uint8_t, 20> digest;
  StoredChecksum::Kind kind;
  bool has_mtime;
  bool odd;

  static KeptRowOfA From(const SideRow& row) {
    return {row.keyfiles,       row.size,           row.mtime,     row.mtime_ns,
            row.checksum.digest, row.checksum.kind, row.has_mtime, row.odd};
  }
  void Into(SideRow* row) const {
    row->keyfiles = keyfiles;
    row->size = size;
    row->mtime = mtime;
    row->mtime_ns = mtime_ns;
    row->checksum.digest = digest;
    row->checksum.kind = kind;
    row->has_mtime = has_mtime;
    row->odd = odd;
  }
};

// What the quick test's read gives: B's files in the index, A's kept, and
// the sizes of each side's files that have no checksum.
struct BothTrees {
  struct FilesOfA {
    // In key order, as read: one array for each range of keys read apart,
    // so that a million rows are not copied into one.
    std::vector<std::vector<KeptRowOfA>> rows;
    std::vector<SideRow> text_rows;  // those whose checksum is other text
    std::vector<int64_t> unhashed;
    int count = 0;
  };
  CopyIndex index;
  FilesOfA a;
  std::vector<int64_t> unhashed_b;
  std::vector<int64_t> unhashed_odd_b;  // RangeOfB::unhashed_odd
  int count_b = 0;
};

// The rows a read of a tree keeps, and as what: with a limit, only those
// of the sizes it lists (tested here: a reader cannot see the size table,
// which belongs to the shared connection); with fresh checksums, each row
// with the one the pass has just computed for it. The quick test keeps
// every row as read.
struct TreeRowsView {
  const SizeLimit* limit = nullptr;
  FreshChecksums* fresh = nullptr;
  size_t rows = 0;  // how many rows of A it keeps, when known: room is made for them at once
  // What of B's rows the index keeps: all, the sizes alone (CopyIndex::AddSize)
  // or the checksums alone (AddChecksum, for Full Checksums' tests).
  enum class OfB { kAll, kSizes, kChecksums };
  OfB of_b = OfB::kAll;
};

// A's files of one range of keys.
struct RangeOfA {
  std::vector<KeptRowOfA> rows;
  std::vector<SideRow> text_rows;
  std::vector<int64_t> unhashed;
  int count = 0;
  void Add(const SideRow& row) {
    ++count;
    NoteUnhashed(row, &unhashed);
    if (row.checksum.kind == StoredChecksum::Kind::kText) {
      text_rows.push_back(row);
    } else {
      rows.push_back(KeptRowOfA::From(row));
    }
  }
};

// B's files of one range of keys: their part of the index.
struct RangeOfB {
  CopyIndex index;
  std::vector<int64_t> unhashed;
  std::vector<int64_t> unhashed_odd;  // the sizes of odd rows without a checksum, which unhashed leaves out
  int count = 0;
  void Add(const SideRow& row, TreeRowsView::OfB of_b) {
    ++count;
    NoteUnhashed(row, &unhashed);
    if (row.odd && !row.checksum.present()) unhashed_odd.push_back(row.size);
    if (of_b == TreeRowsView::OfB::kSizes) {
      index.AddSize(row);
    } else if (of_b == TreeRowsView::OfB::kChecksums) {
      index.AddChecksum(row);
    } else {
      index.Add(row);
    }
  }
};

template <typename T>
void AppendMoved(std::vector<T>* to, std::vector<T>* from) {
  to->insert(to->end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
  *from = {};
}

// How many ranges of keys the rows of both trees are read in at once, one
// reader and one core each: reading a million rows costs about a second
// on one core, and the quick test of a repeat search is little else. More
// than eight readers of the one file slow each other down: on 15 cores, 8
// read 200,000 rows in 12-14 ms and a million in 36-42 ms, 15 in 28-31 ms
// and 51-54 ms.
size_t RowReadParts() {
  const size_t forced = comparison.row_read_ranges;
  return forced > 0 ? forced : std::clamp<size_t>(UsableCores(), 1, 8);
}

// Both trees' rows of one range of keys, read through a reader of its own
// on a thread of its own, or afterwards through the shared connection
// when it could have neither or its reader could not read (a lock it may
// not wait for).
struct RangeOfBoth {
  KeyRange keys;
  CatalogueReader reader;
  RangeOfA a;
  std::vector<RangeOfB> b;  // one for each tree of B read
  int rc = SQLITE_MISUSE;
  std::string message;
  bool tried = false;      // read at least once
  bool by_reader = false;  // last read through its reader
};

// Whether a row lies in a side's tree (?n, ?n+1) and its exclusions keep it.
std::string InSideTree(const TreePattern& pattern, Side side, int first_parameter) {
  const size_t index = SideIndex(side);
  return pattern.Condition("dirpath", first_parameter) +
         (comparison.row_filter.sets[index] != nullptr
              ? " AND NOT varnotel_excluded(" + std::to_string(index) + ", dirpath, filename)"
              : std::string());
}

// The row as a view keeps it, or nullptr when it does not.
const SideRow* Kept(const TreeRowsView& view, const SideRow& read, SideRow* scratch, size_t* next_fresh) {
  const SideRow& kept = view.fresh != nullptr ? view.fresh->Over(read, scratch, next_fresh) : read;
  return view.limit == nullptr || view.limit->Admits(kept.size) ? &kept : nullptr;
}

// Reads the files of size > 0 of A and of the trees of B in part's range
// of keys in one read of the table, each row decoded once and given to
// the side whose tree holds it (to both, where one tree holds the other),
// as each side's view keeps it. Each tree of B's part of its index is
// sealed once read. Several trees of B must lie apart from each other and
// from A, with nothing left out. With reserve, room for that many rows of
// A is made at once.
void ReadBothRange(sqlite3* db, const TreePattern& tree_a, const std::vector<TreePattern>& trees_b,
                   const TreeRowsView& view_a, const TreeRowsView& view_b, size_t reserve, RangeOfBoth* part) {
  part->a = {};
  part->b.assign(trees_b.size(), {});
  part->message.clear();
  part->a.rows.reserve(reserve);
  const bool all = part->keys.first == INT64_MIN && part->keys.last == INT64_MAX;
  const TreePattern& tree_b = trees_b.front();
  // Where the trees lie apart and nothing is left out (always so with
  // several trees of B), a row's tree is the one whose range begins highest
  // at or below it: one CASE gives its place, A's 0. Else each side's test
  // is made in full. (The checksum is read as it is, an empty one taken for
  // none.)
  const bool apart = trees_b.size() > 1 || (!comparison.row_filter.LeavesOut() &&
                                            (tree_a.upper <= tree_b.lower || tree_b.upper <= tree_a.lower));
  // The trees as the statement binds them: A's range at ?1 and ?2, each
  // tree of B's at the two after, then the range of keys.
  std::vector<const TreePattern*> trees = {&tree_a};
  for (const TreePattern& tree : trees_b) trees.push_back(&tree);
  const int keys_at = static_cast<int>(2 * trees.size()) + 1;
  std::string in_trees;
  for (size_t i = 0; i < trees.size(); ++i)
    in_trees += (i == 0 ? "" : " OR ") + trees[i]->Condition("dirpath", static_cast<int>(2 * i) + 1);
  std::string sides;
  if (apart) {
    std::vector<size_t> by_start(trees.size());
    for (size_t i = 0; i < trees.size(); ++i) by_start[i] = i;
    std::sort(by_start.begin(), by_start.end(), [&](size_t x, size_t y) { return trees[x]->lower > trees[y]->lower; });
    sides = "CASE";
    for (size_t i : by_start)
      sides += " WHEN dirpath >= ?" + std::to_string(2 * i + 1) + " THEN " + std::to_string(i);
    sides += " ELSE -1 END";
  } else {
    sides = InSideTree(tree_a, Side::kA, 1) + ", " + InSideTree(tree_b, Side::kB, 3);
  }
  Statement statement("SELECT key, size, mtime, checksum, mtimens, " + sides + " FROM files NOT INDEXED WHERE ( " +
                          in_trees + " ) AND size > 0" +
                          (all ? "" : " AND key BETWEEN ?" + std::to_string(keys_at) + " AND ?" +
                                          std::to_string(keys_at + 1)),
                      db);
  if (statement.ok()) {
    for (size_t i = 0; i < trees.size(); ++i) {
      statement.BindText(static_cast<int>(2 * i) + 1, trees[i]->lower);
      statement.BindText(static_cast<int>(2 * i) + 2, trees[i]->upper);
    }
    if (!all) {
      statement.BindInt64(keys_at, part->keys.first);
      statement.BindInt64(keys_at + 1, part->keys.last);
    }
  }
  SideRow scratch_a;
  SideRow scratch_b;
  size_t next_fresh_a = 0;
  size_t next_fresh_b = 0;
  auto add_to_a = [&](const SideRow& read) {
    if (const SideRow* row = Kept(view_a, read, &scratch_a, &next_fresh_a)) part->a.Add(*row);
  };
  auto add_to_b = [&](const SideRow& read, size_t tree) {
    if (const SideRow* row = Kept(view_b, read, &scratch_b, &next_fresh_b)) part->b[tree].Add(*row, view_b.of_b);
  };
  part->rc = ReadSideRows(
      statement,
      [&](const SideRow& read, sqlite3_stmt* stmt) {
        if (apart) {
          const int tree = sqlite3_column_int(stmt, 5);
          if (tree == 0) add_to_a(read);
          if (tree > 0) add_to_b(read, static_cast<size_t>(tree - 1));
          return;
        }
        if (sqlite3_column_int(stmt, 5) != 0) add_to_a(read);
        if (sqlite3_column_int(stmt, 6) != 0) add_to_b(read, 0);
      },
      &part->message);
  for (RangeOfB& b : part->b) b.index.Seal();
  part->tried = true;
  part->by_reader = db != nullptr && db == part->reader.get();
}

// The quick test's read: every file of both trees, straight from the
// catalogue's table; a repeat search of an unchanged backup copies nothing
// into the side tables. The second test reads those of the sizes hashed
// the same way, with views that lay the fresh checksums over them. The
// table is read in ranges of keys at once (RowReadParts), each through a
// read-only connection of its own, the first on this thread; a range
// whose reader cannot read is read afterwards through the shared
// connection. The shared connection is held throughout: no other thread
// writes meanwhile, and with no transaction left open on it every
// connection sees the same rows. With writing, the batch of the checksums
// just computed may still be writing them through the shared connection,
// which is then left to it: it changes no row's file, size or time, only
// checksums that the views lay over the rows as they are read; no commit
// of it begins while the readers read. The ranges are put together in key
// order, so the rows come as one read would give them.
//
// Several trees of B (apart from each other and from A, nothing left out,
// every row kept as read: the quick test's views) are read in the same
// read, each into a BothTrees of its own in *each, in their order; A's
// rows go to the first.
bool ReadTrees(const TreePattern& tree_a, const std::vector<TreePattern>& trees_b, std::vector<BothTrees>* each,
               const TreeRowsView& view_a = {}, const TreeRowsView& view_b = {}, ChecksumBatch* writing = nullptr) {
  sqlite3* db = CatalogueConnection();
  std::vector<RangeOfBoth> parts;
  // Opened before the shared connection is held: opening takes the lock
  // that guards the catalogue's opening, which is always taken first.
  {
    CatalogueReader first = OpenSideReader();
    // A small catalogue is read at once (but in tests).
    const std::vector<KeyRange> ranges =
        SplitKeys(first.get(), RowReadParts(), comparison.row_read_ranges > 0 ? 1 : 1024);
    // Every row read through readers: the pages the shared connection
    // keeps from the scans' sweeps are not needed for them.
    if (ranges.size() > 1 && writing == nullptr) ReleaseCachedPages();
    parts.resize(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
      parts[i].keys = ranges[i];
      parts[i].reader = i == 0 ? std::move(first) : OpenSideReader();
    }
  }
  std::optional<ConnectionLock> lock;
  std::shared_lock<std::shared_mutex> no_commit;
  if (writing != nullptr) {
    no_commit = writing->HoldCommits();
  } else {
    lock.emplace(db);
    if (db == nullptr || sqlite3_get_autocommit(db) == 0)
      for (RangeOfBoth& part : parts) part.reader.reset();
  }
  // Room for the rows of A is made at once only when one range holds them all.
  const size_t reserve = parts.size() == 1 ? view_a.rows : 0;
  auto read = [&](RangeOfBoth& part, sqlite3* through) {
    ReadBothRange(through, tree_a, trees_b, view_a, view_b, reserve, &part);
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].reader == nullptr) continue;
    try {
      helpers.emplace_back([&read, &part = parts[i]] { read(part, part.reader.get()); });
    } catch (const std::system_error&) {
      // No thread to be had: the range is read afterwards, on this one.
    }
  }
  read(parts.front(), parts.front().reader != nullptr ? parts.front().reader.get() : db);
  for (std::thread& helper : helpers) helper.join();
  bool read_all = true;
  std::vector<std::vector<CopyIndex>> indexes(trees_b.size());
  each->assign(trees_b.size(), {});
  BothTrees::FilesOfA& a = each->front().a;
  for (RangeOfBoth& part : parts) {
    // What had no reader, or what its reader could not read, through the
    // shared connection.
    const bool again = !part.tried || (part.by_reader && part.rc != SQLITE_DONE && !IsCatalogueDamageCode(part.rc));
    // Only a reader that read all it was asked is kept for the next read.
    if (!again && part.by_reader && part.rc == SQLITE_DONE) KeepSideReader(std::move(part.reader));
    part.reader.reset();
    if (again) read(part, db);
    read_all = SideRowsRead(part.rc, part.message) && read_all;
    for (size_t t = 0; t < trees_b.size(); ++t) {
      BothTrees& trees = (*each)[t];
      RangeOfB& b = part.b[t];
      trees.count_b += b.count;
      AppendMoved(&trees.unhashed_b, &b.unhashed);
      AppendMoved(&trees.unhashed_odd_b, &b.unhashed_odd);
      indexes[t].push_back(std::move(b.index));
    }
    a.count += part.a.count;
    a.rows.push_back(std::move(part.a.rows));
    AppendMoved(&a.text_rows, &part.a.text_rows);
    AppendMoved(&a.unhashed, &part.a.unhashed);
  }
  // Each tree's index on a thread of its own (and each of its arrays on one too).
  AtOnce(trees_b.size(), [&](size_t t) { (*each)[t].index = CopyIndex::Merge(std::move(indexes[t])); });
  return read_all;
}

// The same for one tree of B, into *trees.
bool ReadBothTrees(const TreePattern& tree_a, const TreePattern& tree_b, BothTrees* trees,
                   const TreeRowsView& view_a = {}, const TreeRowsView& view_b = {},
                   ChecksumBatch* writing = nullptr) {
  std::vector<BothTrees> each;
  const bool read_all = ReadTrees(tree_a, {tree_b}, &each, view_a, view_b, writing);
  *trees = std::move(each.front());
  return read_all;
}

// Tests the files of A that a read of both trees kept against B's index,
// as TestFileOfA does: each range read apart on a thread of its own, the
// keys found put together in the order of one read.
void TestKeptFilesOfA(const BothTrees::FilesOfA& a, const CopyIndex& index, const SizeLimit& limit,
                      std::vector<int64_t>* missing, Unsettled* unsettled, bool full = false) {
  const std::vector<std::vector<KeptRowOfA>>& parts = a.rows;
  std::vector<std::vector<int64_t>> missing_parts(parts.size());
  std::vector<Unsettled> unsettled_parts(parts.size());
  AtOnce(parts.size(), [&](size_t i) {
    SideRow row;
    for (const KeptRowOfA& kept : parts[i]) {
      kept.Into(&row);
      TestFileOfA(row, limit, index, full, &missing_parts[i], unsettled != nullptr ? &unsettled_parts[i] : nullptr);
    }
  });
  for (size_t i = 0; i < parts.size(); ++i) {
    AppendMoved(missing, &missing_parts[i]);
    if (unsettled == nullptr) continue;
    AppendMoved(&unsettled->sizes, &unsettled_parts[i].sizes);
    AppendMoved(&unsettled->keys, &unsettled_parts[i].keys);
  }
  for (const SideRow& text_row : a.text_rows) TestFileOfA(text_row, limit, index, full, missing, unsettled);
}

// How many files of A share each size and second, in sorted runs for
// CopyIndex::NoteSortedFilesOfA, so that the time settles no group of A
// that outnumbers its files of B. Each range read apart is sorted on a
// thread of its own.
std::vector<std::vector<SizeSecond>> GroupsOfA(const BothTrees::FilesOfA& a) {
  const std::vector<std::vector<KeptRowOfA>>& parts = a.rows;
  std::vector<std::vector<SizeSecond>> runs(parts.size() + 1);
  AtOnce(parts.size(), [&](size_t i) {
    std::vector<SizeSecond>& groups = runs[i];
    groups.reserve(parts[i].size());
    for (const KeptRowOfA& kept : parts[i])
      if (kept.has_mtime && !kept.odd) groups.emplace_back(kept.size, kept.mtime);
    std::sort(groups.begin(), groups.end());
  });
  std::vector<SizeSecond>& text_groups = runs.back();
  for (const SideRow& row : a.text_rows)
    if (row.has_mtime && !row.odd) text_groups.emplace_back(row.size, row.mtime);
  std::sort(text_groups.begin(), text_groups.end());
  return runs;
}

// Writes the sorted values into the one-column table (its primary key), in
// one hold of the connection: no other thread's statement comes inside the
// transaction.
bool StoreKeys(const char* table, const std::vector<int64_t>& values) {
  ConnectionLock lock;
  // One transaction for all the rows, or the one open already.
  Transaction transaction;
  if (!transaction.ok()) {
    ReportComparisonFailure(transaction.begun().text());
    return false;
  }
  Statement insert(std::string("INSERT INTO ") + table + " VALUES ( ?1 )");
  int rc = insert.prepare_result();
  if (insert.ok()) {
    for (int64_t value : values) {
      insert.BindInt64(1, value);
      rc = insert.StepAndReset();
      if (rc != SQLITE_DONE) break;
    }
  }
  const bool stored = (rc == SQLITE_DONE || values.empty()) && insert.ok();
  if (!stored) ReportComparisonFailure(insert.error_message().empty() ? sqlite3_errstr(rc) : insert.error_message());
  if (!stored) return false;
  const Status committed = transaction.Commit();
  if (!committed.ok()) ReportComparisonFailure(committed.text());
  return committed.ok();
}

// How the test of A against one backup went: how its checksum pass ended
// (done when none was needed), and whether every statement its answer
// rests on was read or written in full.
struct BackupPass {
  PassEnd end = PassEnd::kDone;
  bool read_all = true;
  int64_t hashed = 0;  // files whose checksums the pass computed
  // A's side had files to hash, whatever came of them: A's rows may hold
  // checksums that a read before the pass did not see. (Those of B's side
  // are rows of its own tree alone.)
  bool had_candidates_of_a = false;
  // The files of A its first read counted (those the row filter keeps),
  // when that read was whole.
  std::optional<int64_t> files_of_a;
  // A backup not mounted, when that read was whole: the sizes of its files
  // without a checksum (FindUnsettled), sorted, each once.
  std::optional<std::vector<int64_t>> unhashed_sizes_of_b;
};

// Both sides' candidates of the sizes size_filter selects hashed, under
// one batch of commits; the checksums computed go to *fresh_a and
// *fresh_b, sealed for the tests. With announce, the log box names each
// side as its turn comes. How the pass ended, and the files it hashed, go
// to *pass.
void HashBothSides(WindowOps* dialog, const SideRowsSource& source_a, const SideRowsSource& source_b,
                   const std::string& size_filter, const CandidateTotals& a, const CandidateTotals& b, bool announce,
                   ChecksumBatch* batch, FreshChecksums* fresh_a, FreshChecksums* fresh_b, BackupPass* pass) {
  HashBytes bytes;
  bytes.total = a.bytes + b.bytes;
  pass->had_candidates_of_a = !a.None();
  // The title says "hashing" from the first file on, not once a file is done.
  if (!(a.None() && b.None())) StartHashProgress(dialog, &bytes);
  const SideToHash side_a{&source_a, IDC_CHECKSUMS_A, &a, fresh_a->list()};
  const SideToHash side_b{&source_b, IDC_CHECKSUMS_B, &b, fresh_b->list()};
  PassEnd end = PassEnd::kDone;
  if (source_a.tree != nullptr && source_b.tree != nullptr) {
    // Both read from the catalogue itself: hashed together, in the order
    // of their rows.
    if (announce) {
      LogPrintf(LogWindow(), "Getting Checksums for dir A\r\n");
      LogPrintf(LogWindow(), "Getting Checksums for dir B\r\n");
    }
    end = HashSides(dialog, {side_a, side_b}, size_filter, &bytes, batch);
  } else {
    // From the side tables, where a file in both trees may be a candidate
    // of each: one side after the other.
    if (announce) LogPrintf(LogWindow(), "Getting Checksums for dir A\r\n");
    end = HashSides(dialog, {side_a}, size_filter, &bytes, batch);
    if (end != PassEnd::kStopped) {
      if (announce) LogPrintf(LogWindow(), "Getting Checksums for dir B\r\n");
      end = std::max(end, HashSides(dialog, {side_b}, size_filter, &bytes, batch));
    }
  }
  // A stop writes what the batch holds before the worker ends.
  if (end == PassEnd::kStopped) batch->Commit();
  EndHashProgress(&bytes);
  pass->end = end;
  if (end == PassEnd::kStopped) return;
  LogPrintf(nullptr, "Checksums done\r\n");
  pass->hashed = static_cast<int64_t>(fresh_a->list()->size() + fresh_b->list()->size());
  fresh_a->Seal();
  fresh_b->Seal();
}

// Full Checksums: every file of a size both sides have is hashed, then a
// file of A is copied only when B has its size and checksum. Not read in
// full when a side table could not be read.
BackupPass FindMissingFull(WindowOps* dialog, int rows_b, std::vector<int64_t>* missing, bool b_stored) {
  // A file of A is a candidate when B has a file of its size, and the other
  // way round: both sides' candidates have the sizes found on both sides,
  // listed once rather than worked out again for every slice.
  RunChecked("INSERT OR IGNORE INTO sharedsizes SELECT size FROM filesA INTERSECT SELECT size FROM filesB");
  const std::string shared = "SELECT size FROM sharedsizes";
  const CandidateTotals a = CountCandidates("filesA", shared);
  // A backup that is not mounted is read from its rows only.
  const CandidateTotals b = b_stored ? CandidateTotals{0, 0, true} : CountCandidates("filesB", shared);
  FreshChecksums fresh_a;
  FreshChecksums fresh_b;
  const SideRowsSource side_a{"filesA"};
  const SideRowsSource side_b{"filesB"};
  BackupPass pass;
  {
    ChecksumBatch batch;
    HashBothSides(dialog, side_a, side_b, shared, a, b, true, &batch, &fresh_a, &fresh_b, &pass);
    if (pass.end == PassEnd::kStopped) return pass;
  }
  // A part of B that could not be read holds no copies: A is still tested
  // against the rest, and every file of A found missing is kept.
  CopyIndex index;
  const bool b_read = BuildCopyIndex({}, rows_b, &index, &fresh_b);
  pass.read_all = TestFilesOfA({}, index, true, missing, &fresh_a) && b_read;
  return pass;
}

// Full Checksums where the trees lie apart, from the catalogue's own rows
// as the normal search reads them, with no side table: both trees read
// (each in ranges at once), every file of a size both have hashed on both
// sides, the files of those sizes read again with their fresh checksums
// and tested. A file of A whose size B lacks, or whose row holds a value
// this program never stores, has no copy. Nothing when the first read or
// the list of sizes fell short: nothing is hashed then, and the caller
// goes the way of the side tables.
std::optional<BackupPass> FindMissingFullApart(Search& search, WindowOps* dialog, const std::string& tree_a,
                                               const std::string& tree_b, std::vector<int64_t>* missing,
                                               bool b_stored) {
  const TreePattern pattern_a = MakeTreePattern(tree_a);
  const TreePattern pattern_b = MakeTreePattern(tree_b);
  std::vector<int64_t> shared;
  std::vector<int64_t> unhashed_a;
  std::vector<int64_t> unhashed_b;
  size_t rows_of_a_shared = 0;
  int64_t files_of_a = 0;
  {
    BothTrees trees;
    // Of B only the sizes are needed here: which files of A can have a copy.
    TreeRowsView sizes_of_b;
    sizes_of_b.of_b = TreeRowsView::OfB::kSizes;
    if (!ReadBothTrees(pattern_a, pattern_b, &trees, {}, sizes_of_b)) return std::nullopt;
    files_of_a = trees.a.count;
    CheckSideRows(search, "The catalogue", tree_a, trees.a.count);
    CheckSideRows(search, "The catalogue", tree_b, trees.count_b);
    // The sizes of A's files that B has too.
    auto note = [&](int64_t key, int64_t size, bool odd) {
      if (!odd && trees.index.HasSize(size)) {
        shared.push_back(size);
        ++rows_of_a_shared;
      } else {
        missing->push_back(key);
      }
    };
    for (const std::vector<KeptRowOfA>& part : trees.a.rows)
      for (const KeptRowOfA& kept : part) note(kept.keyfiles, kept.size, kept.odd);
    for (const SideRow& row : trees.a.text_rows) note(row.keyfiles, row.size, row.odd);
    SortUnique(&shared);
    unhashed_a = std::move(trees.a.unhashed);
    unhashed_b = std::move(trees.unhashed_b);
  }
  if (!CatalogueDamage().empty() || StopRequested() || !StoreKeys("sharedsizes", shared)) {
    missing->clear();
    return std::nullopt;
  }
  const CandidateTotals a = CountCandidates(unhashed_a, shared);
  // A backup that is not mounted is read from its rows only.
  const CandidateTotals b = b_stored ? CandidateTotals{0, 0, true} : CountCandidates(unhashed_b, shared);
  unhashed_a = {};
  unhashed_b = {};
  const SideRowsSource source_a{"filesA", &pattern_a, &shared};
  const SideRowsSource source_b{"filesB", &pattern_b, &shared};
  FreshChecksums fresh_a;
  FreshChecksums fresh_b;
  BackupPass pass;
  pass.files_of_a = files_of_a;
  ChecksumBatch batch;
  HashBothSides(dialog, source_a, source_b, "SELECT size FROM sharedsizes", a, b, true, &batch, &fresh_a, &fresh_b,
                &pass);
  if (pass.end == PassEnd::kStopped) return pass;
  // As in the normal search's second test: what the pass left is committed
  // first, and the readers read with the batch's commits held off.
  batch.Commit();
  ReleaseCachedPages();
  const SizeLimit shared_sizes{&shared, "size IN ( SELECT size FROM sharedsizes )"};
  BothTrees trees;
  // Full Checksums asks of B's files their checksums alone.
  TreeRowsView view_b{&shared_sizes, &fresh_b};
  view_b.of_b = TreeRowsView::OfB::kChecksums;
  const bool read =
      ReadBothTrees(pattern_a, pattern_b, &trees, {&shared_sizes, &fresh_a, rows_of_a_shared}, view_b, &batch);
  TestKeptFilesOfA(trees.a, trees.index, shared_sizes, missing, nullptr, true);
  pass.read_all = read;
  return pass;
}

// What the quick test of A against one backup found, and what the
// checksum pass after it needs of its read.
struct QuickTest {
  bool read_all = false;
  int files_of_a = 0;
  int files_of_b = 0;
  // Keys of the files of A without a copy (a size the backup lacks, or a
  // row this program never stores), in the order read.
  std::vector<int64_t> missing;
  // The others without a copy, for the pass; its sizes sorted, each once.
  Unsettled unsettled;
  // Each side's candidates (files of the sizes to hash without a
  // checksum), and how many of A's kept rows are of those sizes (text
  // checksums are kept apart).
  CandidateTotals counted_a;
  CandidateTotals counted_b;
  size_t rows_of_a_hashed = 0;
  std::vector<SizeSecond> outnumbered;  // groups of A whose time settles nothing
  // A backup not mounted, when the read was whole: BackupPass::unhashed_sizes_of_b.
  std::optional<std::vector<int64_t>> unhashed_sizes_of_b;
};

// The quick test of A's rows, as a read gave them, against one backup's
// (b: its index and the sizes of its files without a checksum; A's rows
// are not taken from it); groups: GroupsOfA of those rows, merged. A file
// of A is copied when B has a file of its size and checksum, or of its
// size and time where either lacks a checksum. Every size at which it
// finds no copy, and which B has, is left to be hashed on both sides; a
// size B lacks altogether needs no checksum on either side: its files of A
// are missing whatever they hold. Any thread: the catalogue is not read.
QuickTest TestQuickly(const BothTrees::FilesOfA& a, BothTrees* b, const std::vector<SizeSecond>& groups,
                      bool read_all, bool b_stored) {
  QuickTest test;
  test.read_all = read_all;
  test.files_of_a = a.count;
  test.files_of_b = b->count_b;
  b->index.NoteFilesOfAInOrder(groups);
  test.outnumbered = b->index.outnumbered();
  TestKeptFilesOfA(a, b->index, {}, &test.missing, &test.unsettled);
  SortUnique(&test.unsettled.sizes);
  if (b_stored && read_all) {
    std::vector<int64_t> sizes = b->unhashed_b;
    sizes.insert(sizes.end(), b->unhashed_odd_b.begin(), b->unhashed_odd_b.end());
    SortUnique(&sizes);
    test.unhashed_sizes_of_b = std::move(sizes);
  }
  const std::vector<int64_t>& to_hash = test.unsettled.sizes;
  if (to_hash.empty()) {
    test.counted_a = test.counted_b = CandidateTotals{0, 0, true};
  } else {
    AtOnce(3, [&](size_t task) {
      if (task == 1) return void(test.counted_a = CountCandidates(a.unhashed, to_hash));
      if (task == 2) return void(test.counted_b = CountCandidates(b->unhashed_b, to_hash));
      const SizeLimit limit{&to_hash, ""};
      for (const std::vector<KeptRowOfA>& part : a.rows)
        for (const KeptRowOfA& kept : part) test.rows_of_a_hashed += limit.Admits(kept.size) ? 1 : 0;
    });
  }
  return test;
}

// Normal mode: the quick test (made here unless given, from a read of
// several backups at once), then the sizes it leaves without a copy
// hashed on both sides and their files tested again.
BackupPass FindMissingNormal(Search& search, WindowOps* dialog, const std::string& tree_a, const std::string& tree_b,
                             std::vector<int64_t>* missing, bool b_stored, std::optional<QuickTest> given) {
  QuickTest test;
  if (given) {
    test = std::move(*given);
  } else {
    BothTrees trees;
    const bool read = ReadBothTrees(MakeTreePattern(tree_a), MakeTreePattern(tree_b), &trees);
    if (read) {
      CheckSideRows(search, "The catalogue", tree_a, trees.a.count);
      CheckSideRows(search, "The catalogue", tree_b, trees.count_b);
    }
    test = TestQuickly(trees.a, &trees, MergeSortedRuns(GroupsOfA(trees.a)), read, b_stored);
  }
  LogPrintf(nullptr, "Quick test: %d files of A, %d of B\r\n", test.files_of_a, test.files_of_b);
  const bool read_all = test.read_all;
  BackupPass pass;
  pass.read_all = read_all;
  if (read_all) pass.files_of_a = test.files_of_a;
  pass.unhashed_sizes_of_b = std::move(test.unhashed_sizes_of_b);
  if (missing->empty()) {
    *missing = std::move(test.missing);
  } else {
    missing->insert(missing->end(), test.missing.begin(), test.missing.end());
  }
  const Unsettled& unsettled = test.unsettled;
  const size_t rows_of_a_hashed = test.rows_of_a_hashed;
  std::vector<SizeSecond>& outnumbered = test.outnumbered;
  const std::vector<int64_t>& sizes_to_hash = unsettled.sizes;
  if (!CatalogueDamage().empty()) return pass;  // the caller starts over
  if (StopRequested()) return {PassEnd::kStopped, pass.read_all};
  const bool sizes_stored = StoreKeys("unmatchedsizes", sizes_to_hash);
  pass.read_all = sizes_stored && pass.read_all;
  const std::string unmatched = "SELECT size FROM unmatchedsizes";
  // Counted from the sizes the quick test read, unless a side could not be
  // read in full: then from the side tables, which say what is there to
  // hash.
  CandidateTotals a;
  CandidateTotals b;
  if (read_all || sizes_to_hash.empty()) {
    a = test.counted_a;
    b = test.counted_b;
  }
  // A backup that is not mounted is read from its rows only.
  if (b_stored) b = CandidateTotals{0, 0, true};
  // When the quick test read both trees in full, the sizes are stored and
  // the trees lie apart, the checksum pass and the second test read each
  // tree's rows of those sizes from the catalogue itself, as the quick test
  // did. Otherwise the rows go into the side tables first (all rows if the
  // list could not be stored), which then say what there is to hash: a
  // file in both trees is then a candidate of each, as counted. With
  // nothing to hash, neither: no checksum can change.
  const TreePattern pattern_a = MakeTreePattern(tree_a);
  const TreePattern pattern_b = MakeTreePattern(tree_b);
  const bool from_catalogue = read_all && sizes_stored && TreesApart(tree_a, tree_b);
  const SideRowsSource source_a{"filesA", from_catalogue ? &pattern_a : nullptr, &sizes_to_hash};
  const SideRowsSource source_b{"filesB", from_catalogue ? &pattern_b : nullptr, &sizes_to_hash};
  if (!from_catalogue && !(a.None() && b.None())) {
    int filled_a = 0;
    int filled_b = 0;
    const std::string only_sizes = sizes_stored ? unmatched : "";
    const bool filled = FillSideTable("filesA", tree_a, &filled_a, only_sizes) &&
                        FillSideTable("filesB", tree_b, &filled_b, only_sizes);
    pass.read_all = filled && pass.read_all;
    if (!CatalogueDamage().empty()) return pass;
    LogPrintf(nullptr, "Side tables filled: %d rows of A, %d of B\r\n", filled_a, filled_b);
    if (!read_all) {
      a = CountCandidates("filesA", unmatched);
      b = b_stored ? CandidateTotals{0, 0, true} : CountCandidates("filesB", unmatched);
    }
  }
  LogPrintf(nullptr, "Candidates: %d files of A, %d of B, %s\r\n", a.files, b.files,
            ByteCountText(a.bytes + b.bytes).c_str());
  FreshChecksums fresh_a;
  FreshChecksums fresh_b;
  // The batch writes the checksums on while the files just hashed are
  // tested again; it is done before the result list is read.
  ChecksumBatch batch;
  HashBothSides(dialog, source_a, source_b, unmatched, a, b, false, &batch, &fresh_a, &fresh_b, &pass);
  if (pass.end == PassEnd::kStopped) return pass;
  // With no file of those sizes to hash on either side, no checksum has
  // changed: the files the quick test left unsettled have no copy.
  if (a.None() && b.None()) {
    missing->insert(missing->end(), unsettled.keys.begin(), unsettled.keys.end());
    return pass;
  }
  // Only the files of the sizes just hashed can have changed their answer:
  // they are tested again, each with its fresh checksum. Read from the
  // catalogue, a row the pass has just stored a checksum in reads with it.
  SizeLimit hashed_sizes{&sizes_to_hash, sizes_stored ? "size IN ( SELECT size FROM unmatchedsizes )" : ""};
  if (from_catalogue) {
    // The readers hold off the batch's commits while they read, and a
    // transaction of the batch whose pages outgrew the cache holds the
    // catalogue until it commits: they would wait for each other. What the
    // pass left is committed first.
    batch.Commit();
    // Both trees are read through readers, which cache little; the pages
    // the pass left in the shared connection's cache go first, to make
    // room for the kept rows of A and the index of B.
    ReleaseCachedPages();
    BothTrees trees;
    const bool read = ReadBothTrees(pattern_a, pattern_b, &trees, {&hashed_sizes, &fresh_a, rows_of_a_hashed},
                                    {&hashed_sizes, &fresh_b}, &batch);
    trees.index.SetOutnumbered(std::move(outnumbered));
    TestKeptFilesOfA(trees.a, trees.index, hashed_sizes, missing, nullptr);
    pass.read_all = read && pass.read_all;
    return pass;
  }
  batch.Commit();
  CopyIndex index;
  const bool b_read = BuildCopyIndex(hashed_sizes, 0, &index, &fresh_b);
  index.SetOutnumbered(std::move(outnumbered));
  pass.read_all = TestFilesOfA(hashed_sizes, index, false, missing, &fresh_a) && b_read && pass.read_all;
  return pass;
}

// The columns of a result row (see ResultRows::Texts).
constexpr char kResultColumns[] = "key, dirpath, filename, size, mtime, mtimens";

void AppendResultRow(sqlite3_stmt* stmt, ResultRows* rows) {
  ResultRows::Texts row;
  row.key = sqlite3_column_int64(stmt, 0);
  row.dirpath = ColumnView(stmt, 1);
  row.filename = ColumnView(stmt, 2);
  row.size = ColumnView(stmt, 3);
  row.mtime = ColumnView(stmt, 4);
  row.mtimens = ColumnView(stmt, 5);
  rows->Append(row);
}

// The result rows of the files of A found missing (catalogue keys, sorted),
// read one key at a time, so nothing has to be written first; a row that
// cannot be read ends the list with *rc telling why, and the rows read so
// far are kept.
ResultRowsPtr ReadResultRows(const std::vector<int64_t>& keys, int* rc) {
  auto rows = std::make_unique<ResultRows>();
  ConnectionLock lock;
  Statement select("SELECT " + std::string(kResultColumns) + " FROM files WHERE key = ?1");
  *rc = select.ok() ? SQLITE_DONE : select.prepare_result();
  if (!select.ok()) return rows;
  sqlite3_stmt* stmt = select.get();
  for (int64_t key : keys) {
    select.BindInt64(1, key);
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) {
      AppendResultRow(stmt, rows.get());
      step = sqlite3_step(stmt);
    }
    sqlite3_reset(stmt);
    if (step != SQLITE_DONE) {
      *rc = step;
      break;
    }
  }
  return rows;
}

}  // namespace

namespace {

// The side tables (empty) and the size and key lists, made afresh for this
// search.
void RebuildSideTables() {
  for (const char* sql : kRebuildSideTables) RunChecked(sql);
}

// Both side tables filled with every row of their trees, their row counts
// checked against the scans. Returns false when a side could not be read in
// full.
bool FillSideTables(Search& search, const std::string& tree_a, const std::string& tree_b, int* rows_a, int* rows_b) {
  bool complete = FillSideTable("filesA", tree_a, rows_a);
  complete = FillSideTable("filesB", tree_b, rows_b) && complete;
  if (complete) {
    CheckSideRows(search, "filesA", tree_a, *rows_a);
    CheckSideRows(search, "filesB", tree_b, *rows_b);
  }
  return complete;
}

// The result rows of the missing keys: the list goes into a table and comes
// back joined with the catalogue in one statement; when the table cannot be
// written, key by key (slower, and the search is incomplete).
struct MissingRows {
  ResultRowsPtr rows;
  int rc = SQLITE_OK;       // SQLITE_DONE when every row was read
  bool key_by_key = false;  // the table could not be written
};
MissingRows ReadMissingRows(const std::vector<int64_t>& missing) {
  MissingRows read;
  if (StoreKeys("missing", missing)) {
    read.rows = std::make_unique<ResultRows>();
    ConnectionLock lock;
    const SmallPageCache small_cache;
    Statement query("SELECT " + std::string(kResultColumns) +
                    " FROM files WHERE key IN ( SELECT key FROM missing ) ORDER BY key");
    read.rc = query.ForEachRow([&read](sqlite3_stmt* row) { AppendResultRow(row, read.rows.get()); });
    return read;
  }
  read.key_by_key = true;
  read.rows = ReadResultRows(missing, &read.rc);
  return read;
}

// Makes results the search's result and shows it. Returns its row count.
int PublishResults(ResultRowsPtr results, const std::string& tree_a, const std::string& tree_b,
                   BackupHoldings holdings) {
  const int count = static_cast<int>(results->RowCount());
  const std::string found = holdings.Several() ? "Found: " + holdings.FoundText(static_cast<size_t>(count))
                                               : "Found " + std::to_string(count) + " files in A not anywhere in B";
  {
    MutexLock lock(&ShownResults.mutex);
    ShownResults.rows = std::move(results);
    ShownResults.tree_a = tree_a;
    ShownResults.tree_b = tree_b;
    ShownResults.holdings = std::move(holdings);
  }
  LogPrintf(LogWindow(), "%s\r\n", found.c_str());
  ShowResults(-1);
  return count;
}

// A file of A that the comparison counted as backed up, held by B as the
// same file: its row, and the identity a separate copy must not have.
struct SameFileCandidate {
  SideRow row;
  FileIdentity id;
};

// The rows of the files of A that B holds as the same file, of those not
// found missing (missing is sorted).
std::vector<SameFileCandidate> SameFileRowsOfA(Search& search, const std::vector<int64_t>& missing) {
  std::vector<SameFileOfA> linked;
  std::vector<std::string> shared_folders;
  search.same_files.Take(&linked, &shared_folders);
  std::vector<SameFileCandidate> found;
  if (linked.empty() && shared_folders.empty()) return found;
  Statement in_folder("SELECT filename FROM files WHERE dirpath = ?1");
  Statement one("SELECT key, size, mtime, checksum, mtimens FROM files WHERE dirpath = ?1 AND filename = ?2");
  std::string message;
  auto keep = [&](const std::string& dirpath, const std::string& name, const FileIdentity& id) {
    one.BindText(1, dirpath);
    one.BindText(2, name);
    ReadSideRows(one, [&](const SideRow& row) {
      if (row.size > 0 && !std::binary_search(missing.begin(), missing.end(), row.keyfiles)) found.push_back({row, id});
    }, &message);
  };
  for (const SameFileOfA& file : linked) {
    const size_t slash = file.path.rfind('/');
    keep(file.path.substr(0, slash + 1), file.path.substr(slash + 1), file.id);
  }
  for (const std::string& dirpath : shared_folders) {
    std::vector<std::string> names;
    in_folder.BindText(1, dirpath);
    in_folder.ForEachRow([&](sqlite3_stmt* stmt) { names.push_back(ColumnText(stmt, 0)); });
    for (const std::string& name : names) {
      struct stat st {};
      if (Sys().fstatat(AT_FDCWD, (dirpath + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        keep(dirpath, name, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
  }
  return found;
}

// The files of A that B holds only as the same file, not as a separate
// copy, are counted and said once: the answer stays as it is (the file is
// there), but one disk fault takes both. A separate copy is a file of B of
// the same size and checksum (or, in normal mode, time) that is another
// file. Costs nothing where the walks met no such file.
void ReportSameFiles(Search& search, const std::string& tree_b, const std::vector<int64_t>& missing) {
  const bool full = search.request.full;
  std::vector<SameFileCandidate> candidates = SameFileRowsOfA(search, missing);
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const SameFileCandidate& x, const SameFileCandidate& y) { return x.row.size < y.row.size; });
  std::vector<bool> separate(candidates.size(), false);
  const TreePattern pattern = MakeTreePattern(tree_b);
  Statement rows_b(
      CatalogueSideRows("key, size, mtime, checksum, mtimens, dirpath, filename", pattern, Side::kB));
  if (rows_b.ok()) {
    rows_b.BindText(1, pattern.lower);
    rows_b.BindText(2, pattern.upper);
  }
  std::string message;
  // Which files of B match which candidates; B's paths come in a second read.
  std::vector<std::pair<size_t, int64_t>> matched_keys;  // candidate, B key
  ReadSideRows(rows_b, [&](const SideRow& b) {
    auto first = std::lower_bound(candidates.begin(), candidates.end(), b.size,
                                  [](const SameFileCandidate& c, int64_t size) { return c.row.size < size; });
    for (auto it = first; it != candidates.end() && it->row.size == b.size; ++it) {
      const SideRow& a = it->row;
      const bool by_checksum = a.checksum.Equals(b.checksum);
      const bool by_time = !full && (!a.checksum.present() || !b.checksum.present()) && a.has_mtime && b.has_mtime &&
                           SameTime(a.mtime_ns, b.mtime_ns);
      if (by_checksum || by_time) matched_keys.emplace_back(static_cast<size_t>(it - candidates.begin()), b.keyfiles);
    }
  }, &message);
  Statement path("SELECT dirpath, filename FROM files WHERE key = ?1");
  for (const auto& [index, key] : matched_keys) {
    if (separate[index]) continue;
    path.BindInt64(1, key);
    std::string b_path;
    path.ForEachRow([&](sqlite3_stmt* stmt) { b_path = ColumnText(stmt, 0) + ColumnText(stmt, 1); });
    struct stat st {};
    if (b_path.empty() || Sys().fstatat(AT_FDCWD, b_path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (id != candidates[index].id) separate[index] = true;
  }
  const auto alone = static_cast<int>(std::count(separate.begin(), separate.end(), false));
  if (alone == 0) return;
  const std::string text = std::to_string(alone) + (alone == 1 ? " file of A is" : " files of A are") +
                           " in B only as the same file, not as a separate copy";
  LogPrintf(LogWindow(), "%s\r\n", text.c_str());
  if (SingleSearch()) std::fprintf(stderr, "varnotel: %s\n", text.c_str());
}

// The row filter the comparison of tree_b needs: none where the scans
// have left out what the exclusions leave out. With b_unscanned, tree_b
// was not scanned by this search (a backup not mounted): its rows are
// those of its last scan, which may hold what B's patterns leave out now,
// and they are always filtered.
RowFilter RowFilterOf(const SearchExclusions* exclusions, const std::string& tree_a, const std::string& tree_b,
                      bool b_unscanned) {
  RowFilter filter;
  if (exclusions == nullptr || exclusions->empty()) return filter;
  const bool scanned_apart = TreesApart(tree_a, tree_b) && !SearchIncomplete();
  if (scanned_apart && !(b_unscanned && !exclusions->Of(Side::kB).empty())) return filter;
  for (Side side : kBothSides) {
    if (exclusions->Of(side).empty() || (scanned_apart && side == Side::kA)) continue;
    filter.sets[SideIndex(side)] = &exclusions->Of(side);
    filter.below[SideIndex(side)] = MakeTreePattern(side == Side::kA ? tree_a : tree_b).lower.size();
  }
  return filter;
}

// The row filter of one comparison, cleared on every way out.
class RowFilterScope {
 public:
  RowFilterScope(const SearchExclusions* exclusions, const std::string& tree_a, const std::string& tree_b,
                 bool b_unscanned = false) {
    comparison.row_filter = RowFilterOf(exclusions, tree_a, tree_b, b_unscanned);
    // Without the function no read of the sides can be prepared: each
    // such failure is reported, and the search is incomplete.
    if (comparison.row_filter.LeavesOut()) AddRowFilter(CatalogueConnection());
  }
  ~RowFilterScope() { comparison.row_filter = {}; }
  RowFilterScope(const RowFilterScope&) = delete;
  RowFilterScope& operator=(const RowFilterScope&) = delete;
};

// Of the files of A found missing (sorted keys) against a backup that is
// not mounted, those that a file of the backup without a checksum might
// still hold: a file of A's size whose content was never read there. The
// keys go to *unsettled, sorted. The sizes of the backup's files without a
// checksum are those the comparison's read gave (known), else read here.
// False when a side could not be read (the search is then incomplete).
bool FindUnsettled(const std::string& tree_b, const std::optional<std::vector<int64_t>>& known,
                   const std::vector<int64_t>& missing, std::vector<int64_t>* unsettled) {
  if (missing.empty()) return true;
  sqlite3* db = CatalogueConnection();
  ConnectionLock lock(db);
  std::vector<int64_t> unhashed_sizes;
  if (known) {
    unhashed_sizes = *known;
  } else {
    std::string message;
    const int rc_b = ReadTreeRows(db, MakeTreePattern(tree_b), Side::kB, [&](const SideRow& b) {
      if (!b.checksum.present()) unhashed_sizes.push_back(b.size);
    }, &message);
    if (!SideRowsRead(rc_b, message)) return false;
    SortUnique(&unhashed_sizes);
  }
  if (unhashed_sizes.empty()) return true;
  // The files of A found missing by their keys, not every row of A: they
  // are far fewer, and each is a row of A that the comparison kept.
  Statement size_of("SELECT size FROM files WHERE key = ?1", db);
  if (!size_of.ok()) return SideRowsRead(size_of.prepare_result(), size_of.error_message());
  for (int64_t key : missing) {
    size_of.BindInt64(1, key);
    std::optional<int64_t> size;
    const int rc = size_of.ForEachRow([&size](sqlite3_stmt* row) { size = sqlite3_column_int64(row, 0); });
    if (rc != SQLITE_DONE) return SideRowsRead(rc, size_of.error_message());
    if (size && std::binary_search(unhashed_sizes.begin(), unhashed_sizes.end(), *size)) unsettled->push_back(key);
  }
  return true;
}

// After a comparison the catalogue cut short (a read of checksum candidates
// it refused, or any read or statement of the comparison it failed), the
// files of A found missing (sorted keys) that the catalogue does not show
// to have no copy in tree_b: a file is settled only where tree_b has no file
// of its size, or where it and every file of tree_b of its size have a
// checksum and none is its own. The others move from *missing to
// *not_settled (sorted): a search that gave up lists only what it settled.
// When a side cannot be read, nothing can be told, and every file of
// *missing moves. False then (the search is incomplete).
bool SetAsideNotSettled(const std::string& tree_a, const std::string& tree_b, std::vector<int64_t>* missing,
                        std::vector<int64_t>* not_settled) {
  if (missing->empty()) return true;
  sqlite3* db = CatalogueConnection();
  ConnectionLock lock(db);
  struct MissingRow {
    int64_t key;
    int64_t size;
    StoredChecksum checksum;
  };
  std::vector<MissingRow> rows_a;
  std::vector<int64_t> sizes;
  std::string message;
  const int rc_a = ReadTreeRows(db, MakeTreePattern(tree_a), Side::kA, [&](const SideRow& a) {
    if (!std::binary_search(missing->begin(), missing->end(), a.keyfiles)) return;
    rows_a.push_back({a.keyfiles, a.size, a.checksum});
    sizes.push_back(a.size);
  }, &message);
  bool read = SideRowsRead(rc_a, message) && rows_a.size() == missing->size();
  SortUnique(&sizes);
  // Of tree_b's files of those sizes: the sizes it has, those where one has
  // no checksum, and the checksums by size.
  std::vector<int64_t> sizes_b;
  std::vector<int64_t> unhashed_sizes_b;
  std::vector<std::pair<int64_t, std::string>> checksums_b;
  auto checksum_text = [](const StoredChecksum& checksum) {
    return checksum.kind == StoredChecksum::Kind::kText
               ? "t" + checksum.text
               : "d" + std::string(checksum.digest.begin(), checksum.digest.end());
  };
  if (read) {
    const int rc_b = ReadTreeRows(db, MakeTreePattern(tree_b), Side::kB, [&](const SideRow& b) {
      if (!std::binary_search(sizes.begin(), sizes.end(), b.size)) return;
      sizes_b.push_back(b.size);
      if (!b.checksum.present() || b.odd) {
        unhashed_sizes_b.push_back(b.size);
      } else {
        checksums_b.emplace_back(b.size, checksum_text(b.checksum));
      }
    }, &message);
    read = SideRowsRead(rc_b, message);
  }
  SortUnique(&sizes_b);
  SortUnique(&unhashed_sizes_b);
  std::sort(checksums_b.begin(), checksums_b.end());
  std::vector<int64_t> open_keys;
  if (!read) open_keys = *missing;
  for (const MissingRow& a : read ? rows_a : std::vector<MissingRow>()) {
    if (!std::binary_search(sizes_b.begin(), sizes_b.end(), a.size)) continue;  // settled: no file of its size
    if (!a.checksum.present() || std::binary_search(unhashed_sizes_b.begin(), unhashed_sizes_b.end(), a.size) ||
        std::binary_search(checksums_b.begin(), checksums_b.end(), std::make_pair(a.size, checksum_text(a.checksum))))
      open_keys.push_back(a.key);
  }
  SortUnique(&open_keys);
  std::vector<int64_t> settled;
  std::set_difference(missing->begin(), missing->end(), open_keys.begin(), open_keys.end(),
                      std::back_inserter(settled));
  *missing = std::move(settled);
  not_settled->insert(not_settled->end(), open_keys.begin(), open_keys.end());
  SortUnique(not_settled);
  return read;
}

// The quick tests of A against the backups from first on, from one read
// of the table, where each backup's would read the same on its own: normal
// mode, two backups or more, every tree apart from the others, no row
// filter, and the read whole; and backups small enough for their indexes
// to be held at once (kFilesReadTogether). Else none: each backup's
// comparison reads for itself. The tests are given by the backups' places
// in backups. (A repeat search of 100,000 files against three such backups
// compared them in 95 ms, each reading the whole table and sorting A's
// groups again; in 55 ms so.)
// An index holds some 60 bytes for each file of its backup: the backups
// read together hold no more than this many files in all.
constexpr int64_t kFilesReadTogether = 1'500'000;

// The files of backups[i] (0: Directory B) as its scan of this search
// found them, or as its last scan did when it is not mounted; more than
// kFilesReadTogether when neither is known.
int64_t FilesOfBackup(const SearchRequest& request, const std::vector<std::string>& backups,
                      const BackupHoldings& holdings, size_t i) {
  constexpr int64_t kUnknown = kFilesReadTogether + 1;
  if (holdings.NotMounted(i)) {
    const std::optional<TreeScanRecord> scan = StoredTreeScan(backups[i]);
    return scan ? scan->files : kUnknown;
  }
  if (i == 0) return request.scans[1].files;
  return i - 1 < request.more_scans.size() ? request.more_scans[i - 1].files : kUnknown;
}

std::vector<std::optional<QuickTest>> QuickTestsAtOnce(Search& search, const std::string& tree_a,
                                                       const std::vector<std::string>& backups,
                                                       const BackupHoldings& holdings, size_t first) {
  std::vector<std::optional<QuickTest>> tests;
  const SearchRequest& request = search.request;
  if (request.full || first + 2 > backups.size()) return tests;
  std::vector<std::string> trees(backups.begin() + static_cast<std::ptrdiff_t>(first), backups.end());
  trees.push_back(tree_a);
  for (size_t i = 0; i < trees.size(); ++i)
    for (size_t j = i + 1; j < trees.size(); ++j)
      if (!TreesApart(trees[i], trees[j])) return tests;
  std::vector<TreePattern> patterns;
  int64_t files_of_backups = 0;
  for (size_t i = first; i < backups.size(); ++i) {
    if (RowFilterOf(&request.exclusions, tree_a, backups[i], holdings.NotMounted(i)).LeavesOut()) return tests;
    patterns.push_back(MakeTreePattern(backups[i]));
    files_of_backups += FilesOfBackup(request, backups, holdings, i);
  }
  if (files_of_backups > kFilesReadTogether) return tests;
  std::vector<BothTrees> each;
  if (!ReadTrees(MakeTreePattern(tree_a), patterns, &each) || !CatalogueDamage().empty()) return tests;
  const BothTrees::FilesOfA& a = each.front().a;
  CheckSideRows(search, "The catalogue", tree_a, a.count);
  for (size_t i = first; i < backups.size(); ++i)
    CheckSideRows(search, "The catalogue", backups[i], each[i - first].count_b);
  // A's groups are sorted once; the backups are tested at once, each
  // against its own index.
  const std::vector<SizeSecond> groups = MergeSortedRuns(GroupsOfA(a));
  tests.resize(backups.size());
  AtOnce(backups.size() - first, [&](size_t i) {
    tests[first + i] = TestQuickly(a, &each[i], groups, true, holdings.NotMounted(first + i));
  });
  return tests;
}

// What the comparison found against one backup.
struct BackupAnswer {
  // The keys (in the catalogue) of the files of A it holds no copy of,
  // sorted.
  std::vector<int64_t> missing;
  // Those a checksum pass cut short could not settle (SetAsideNotSettled),
  // sorted: not in missing.
  std::vector<int64_t> not_settled;
  // A backup not mounted: the files of missing that it may yet hold (a
  // file of their size whose content was never read there), sorted.
  std::vector<int64_t> unsettled;
  // False when a statement the answer depends on failed.
  bool read_all = true;
  std::optional<int64_t> files_of_a;  // BackupPass::files_of_a
  bool had_candidates_of_a = false;   // BackupPass::had_candidates_of_a
};

// The files of A that tree_b holds no copy of. A tree_b that is stored
// (not mounted) is read from its rows alone and none of its files is
// hashed. quick: its quick test, made already (normal mode). Returns ok,
// stopped when a newer search ended the worker, or damaged.
Status MissingFromBackup(Search& search, WindowOps* dialog, const std::string& tree_a, const std::string& tree_b,
                         bool stored, std::optional<QuickTest> quick, BackupAnswer* answer) {
  const bool full = search.request.full;
  const RowFilterScope filter(&search.request.exclusions, tree_a, tree_b, stored);
  RebuildSideTables();
  std::vector<int64_t>* missing = &answer->missing;
  std::optional<BackupPass> full_apart;
  if (full && TreesApart(tree_a, tree_b)) full_apart = FindMissingFullApart(search, dialog, tree_a, tree_b, missing, stored);
  int rows_b = 0;
  if (full && !full_apart) {
    int rows_a = 0;
    answer->read_all = FillSideTables(search, tree_a, tree_b, &rows_a, &rows_b);
    if (CatalogueDamage().empty()) LogPrintf(nullptr, "Side tables filled: %d rows of A, %d of B\r\n", rows_a, rows_b);
  }
  // A damaged catalogue's answer is not shown: the worker starts over with
  // a fresh one.
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  if (StopRequested()) return Status::Stopped();
  const BackupPass pass = full_apart ? *full_apart
                          : full     ? FindMissingFull(dialog, rows_b, missing, stored)
                                     : FindMissingNormal(search, dialog, tree_a, tree_b, missing, stored,
                                                         std::move(quick));
  answer->read_all = pass.read_all && answer->read_all;
  answer->had_candidates_of_a = pass.had_candidates_of_a;
  answer->files_of_a = pass.files_of_a;
  search.files_hashed += pass.hashed;
  if (pass.end == PassEnd::kStopped) return Status::Stopped();
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  if (StopRequested()) return Status::Stopped();
  SortUnique(missing);
  if (pass.end == PassEnd::kCutShort || !answer->read_all)
    answer->read_all = SetAsideNotSettled(tree_a, tree_b, missing, &answer->not_settled) && answer->read_all;
  if (stored) {
    const bool read = FindUnsettled(tree_b, pass.unhashed_sizes_of_b, *missing, &answer->unsettled);
    answer->read_all = read && answer->read_all;
  }
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  return Status();
}

// The files of A that each backup holds no copy of (each list sorted)
// combined: the keys of the files fewer than copies backups hold, sorted,
// into *listed, and which backups hold each of them into holdings. A file
// a backup's search could not settle (not_settled_each, sorted) is listed
// only when it would be even if that backup held it, and that backup is
// not named as holding it.
void CombineBackups(const std::vector<std::vector<int64_t>>& missing_each,
                    const std::vector<std::vector<int64_t>>& not_settled_each, int copies,
                    std::vector<int64_t>* listed, BackupHoldings* holdings) {
  std::vector<int64_t> any;
  for (const std::vector<int64_t>& missing : missing_each) any.insert(any.end(), missing.begin(), missing.end());
  SortUnique(&any);
  const size_t backups = missing_each.size();
  for (int64_t key : any) {
    std::vector<uint32_t> held;
    size_t open = 0;
    for (size_t i = 0; i < backups; ++i) {
      if (std::binary_search(not_settled_each[i].begin(), not_settled_each[i].end(), key)) {
        ++open;
      } else if (!std::binary_search(missing_each[i].begin(), missing_each[i].end(), key)) {
        held.push_back(static_cast<uint32_t>(i));
      }
    }
    if (held.size() + open >= static_cast<size_t>(copies)) continue;
    listed->push_back(key);
    holdings->holders.emplace(key, std::move(held));
  }
}

// The files of A that take part in the comparison: those of size > 0
// under its tree, but those its exclusions leave out; nothing when they
// could not be counted.
std::optional<int64_t> FilesOfA(const std::string& tree_a, const std::string& tree_b,
                                const SearchExclusions* exclusions) {
  const RowFilterScope filter(exclusions, tree_a, tree_b);
  const TreePattern pattern = MakeTreePattern(tree_a);
  Statement count(CatalogueSideRows("count(*)", pattern, Side::kA));
  std::optional<int64_t> files;
  if (!count.ok()) return files;
  count.BindText(1, pattern.lower);
  count.BindText(2, pattern.upper);
  count.ForEachRow([&files](sqlite3_stmt* row) { files = sqlite3_column_int64(row, 0); });
  return files;
}

// What a search of several backups says of each: "/media/me/Disk2: holds
// 99,120 of 100,000 files of A".
// Says how many files of A were left out of the list because a checksum
// pass cut short could not settle them (not_settled_each, one sorted list
// a backup); listed holds the keys listed anyway, sorted.
void ReportNotSettled(const std::vector<std::vector<int64_t>>& not_settled_each, const std::vector<int64_t>& listed) {
  std::vector<int64_t> left_out;
  for (const std::vector<int64_t>& keys : not_settled_each)
    for (int64_t key : keys)
      if (!std::binary_search(listed.begin(), listed.end(), key)) left_out.push_back(key);
  SortUnique(&left_out);
  if (left_out.empty()) return;
  MarkSearchIncomplete();
  const std::string text = GroupedCount(static_cast<int64_t>(left_out.size())) +
                           (left_out.size() == 1 ? " file of A is" : " files of A are") +
                           " not listed: the catalogue refused the reads this search needed to settle them. "
                           "Search again to know whether they have a copy.";
  LogPrintf(LogWindow(), "%s\r\n", text.c_str());
  if (SingleSearch()) std::fprintf(stderr, "varnotel: %s\n", text.c_str());
}

void LogBackupSummaries(const BackupHoldings& holdings) {
  for (size_t i = 0; i < holdings.held.size(); ++i) LogPrintf(LogWindow(), "%s\r\n", holdings.SummaryText(i).c_str());
}

// What a comparison whose catalogue another program changed meanwhile does
// with its list: gives it up, or keeps and shows it (returning changed all
// the same).
enum class OnChange { kGiveUp, kKeepList };

// FindUnmatchedFiles, on_change aside. With more backups (see
// SearchRequest), a file of A is listed when fewer than copies of
// directory_b and them hold a copy.
Status FindUnmatched(Search& search, WindowOps* dialog, OnChange on_change, int* rows = nullptr) {
  const IdleReadersScope readers;
  const SearchRequest& request = search.request;
  const SearchExclusions* exclusions = &request.exclusions;
  {
    MutexLock lock(&ShownResults.mutex);
    ShownResults.rows.reset();
  }
  // Nothing read from a catalogue its check found damaged is believed.
  if (const std::string problem = CatalogueCheckProblem(); !problem.empty()) NoteCatalogueDamage(problem);
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  LogPrintf(LogWindow(), "Working out files in A not in B:\r\n");
  dialog->SetProgressTitle("comparing");
  const std::string tree_a = MakeTreePath(request.directory_a);
  std::vector<std::string> backups = {MakeTreePath(request.directory_b)};
  for (const std::string& backup : request.more_backups) backups.push_back(MakeTreePath(backup));
  // Searches of other Varnotel processes wait for this one; any other
  // program that commits a change to the catalogue from here on makes the
  // answer one of rows that no scan recorded.
  search.rows_changed = false;
  const std::optional<int64_t> version = CatalogueDataVersion();
  bool complete = true;
  BackupHoldings holdings;
  holdings.backups = backups;
  holdings.copies = request.copies;
  holdings.not_mounted_since = request.not_mounted_since;
  holdings.not_mounted_since.resize(backups.size(), 0);
  holdings.unsettled.resize(backups.size());
  std::vector<std::vector<int64_t>> missing_each(backups.size());
  std::vector<std::vector<int64_t>> not_settled_each(backups.size());
  std::optional<int64_t> files_of_a;  // as the comparison with the first backup counted them
  std::vector<std::optional<QuickTest>> quick_tests = QuickTestsAtOnce(search, tree_a, backups, holdings, 0);
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  for (size_t i = 0; i < backups.size(); ++i) {
    if (backups.size() > 1) LogPrintf(LogWindow(), "Comparing with %s\r\n", EscapeName(backups[i]).c_str());
    BackupAnswer answer;
    std::optional<QuickTest> quick;
    if (i < quick_tests.size()) quick = std::move(quick_tests[i]);
    const Status found =
        MissingFromBackup(search, dialog, tree_a, backups[i], holdings.NotMounted(i), std::move(quick), &answer);
    if (!found.ok()) return found;
    // A checksum pass may have given rows of A checksums that the quick
    // tests made before it did not see, which can take a copy by time away:
    // the backups after it are tested afresh, from a read after its commit.
    // (The rows of the backups after it are not this backup's: the trees
    // of a read together lie apart.)
    if (answer.had_candidates_of_a && i + 1 < backups.size()) {
      quick_tests = QuickTestsAtOnce(search, tree_a, backups, holdings, i + 1);
      if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
    }
    missing_each[i] = std::move(answer.missing);
    not_settled_each[i] = std::move(answer.not_settled);
    holdings.unsettled[i] = std::move(answer.unsettled);
    complete = answer.read_all && complete;
    // (A backup searched from its rows reads A through a filter of its own.)
    if (i == 0 && !holdings.NotMounted(0)) files_of_a = answer.files_of_a;
  }
  // The keys (in the catalogue) of the files of A listed.
  std::vector<int64_t> missing;
  if (holdings.Marked()) {
    CombineBackups(missing_each, not_settled_each, request.copies, &missing, &holdings);
  } else {
    missing = std::move(missing_each[0]);
    holdings = {};
  }

  MissingRows read = ReadMissingRows(missing);
  complete = complete && !read.key_by_key;
  const int rc = read.rc;
  ResultRowsPtr results = std::move(read.rows);
  if (IsCatalogueDamageCode(rc)) NoteCatalogueDamage(ConnectionErrorMessage());
  if (!CatalogueDamage().empty()) return Status::Damaged(CatalogueDamage());
  if (rc != SQLITE_DONE && complete) ReportComparisonFailure(ConnectionErrorMessage());
  // A file found missing whose row has gone was taken away meanwhile.
  const bool rows_lost = rc == SQLITE_DONE && results->RowCount() != missing.size();
  const bool changed = search.rows_changed || rows_lost || !SameDataVersion(version, CatalogueDataVersion());
  const Status answer =
      changed ? Status::Changed("another program changed the catalogue during the search") : Status();
  if (changed && on_change == OnChange::kGiveUp) return answer;
  for (size_t i = 0; i < backups.size(); ++i) {
    if (!TreesApart(tree_a, backups[i]) || (holdings.Marked() && holdings.NotMounted(i))) continue;
    const RowFilterScope filter(exclusions, tree_a, backups[i]);
    ReportSameFiles(search, backups[i], backups.size() == 1 ? missing : missing_each[i]);
  }
  if (holdings.Marked()) {
    // Counted again only where the first comparison's read fell short.
    if (!files_of_a) files_of_a = FilesOfA(tree_a, backups[0], exclusions);
    if (files_of_a) {
      holdings.files_of_a = *files_of_a;
      for (size_t i = 0; i < backups.size(); ++i)
        holdings.held.push_back(*files_of_a - static_cast<int64_t>(missing_each[i].size()) -
                                static_cast<int64_t>(not_settled_each[i].size()));
    }
    LogBackupSummaries(holdings);
  }
  ReportNotSettled(not_settled_each, missing);
  const int published = PublishResults(std::move(results), tree_a, backups[0], std::move(holdings));
  if (rows != nullptr) *rows = published;
  return answer;
}

}  // namespace

Status FindUnmatchedFiles(Search& search, WindowOps* dialog, int* rows) {
  return FindUnmatched(search, dialog, OnChange::kGiveUp, rows);
}

void SetCandidateSliceForTest(int rows) { comparison.candidate_slice = rows > 0 ? rows : kCandidateSlice; }

void SetRowReadRangesForTest(size_t ranges) { comparison.row_read_ranges = ranges; }

void RefuseLaterCandidateSlicesForTest(bool refuse) { comparison.refuse_later_slices = refuse; }

namespace {

// Keeps what the search found besides its list, says in the log what its
// exclusions left out, and tells the window.
void PublishOutcome(const Search& search, WindowOps* dialog) {
  const SearchRequest& request = search.request;
  SearchOutcome outcome;
  outcome.ended = true;
  outcome.hashed = search.files_hashed.load();
  outcome.milliseconds = GetTickCount() - request.start_tick;
  for (Side side : kBothSides) {
    SearchOutcome::SideOutcome& kept = outcome.sides[SideIndex(side)];
    kept.tree = MakeTreePath(side == Side::kA ? request.directory_a : request.directory_b);
    const SideScan& scan = request.scans[SideIndex(side)];
    kept.files = scan.files;
    kept.bytes = scan.bytes;
    kept.excluded = scan.excluded;
    kept.patterns = request.exclusions.Of(side).size();
    if (kept.patterns > 0) LogPrintf(LogWindow(), "%s\r\n", ExcludedText(side, kept.excluded, kept.patterns).c_str());
  }
  {
    MutexLock lock(&ShownResults.mutex);
    outcome.missing = ShownResults.rows ? static_cast<int64_t>(ShownResults.rows->RowCount()) : 0;
    ShownResults.last_outcome = outcome;
  }
  dialog->SearchEnded({FolderName(outcome.sides[0].tree), FolderName(outcome.sides[1].tree), outcome.missing,
                       !SearchIncomplete(), outcome.milliseconds});
}

}  // namespace

WorkerEnd CompareWorker(WorkOrder order) {
  if (!order || !order->search) return WorkerEnd::kNoOrder;
  WindowOps* dialog = order->dialog;
  Search& search = *order->search;
  SearchRequest& request = search.request;
  ShownResults.window = dialog;
  search.files_hashed = 0;
  LogPrintf(LogWindow(), "Finding Unmatched files.\r\n");
  Status found = FindUnmatched(search, dialog, OnChange::kGiveUp);
  const bool damaged = found.kind() == Status::Kind::kDamaged;
  if ((damaged || found.kind() == Status::Kind::kChanged) && !StopRequested()) {
    // The scans have ended; only this worker uses the catalogue now. Both
    // trees are read again, once, into a fresh catalogue if it was
    // damaged; what the first try refused says nothing about the second.
    if (damaged) {
      ReplaceDamagedCatalogue();
    } else {
      LogPrintf(LogWindow(), "The catalogue was changed by another program during the search; both trees are scanned "
                           "again.\r\n");
    }
    ResetCatalogueFailures();
    ResetUnreadItems();
    search.StartScansOver();
    auto mounted = [&request](size_t i) {
      return i >= request.not_mounted_since.size() || request.not_mounted_since[i] == 0;
    };
    if (!ScanTree(search, Side::kA, request.directory_a, dialog, &request.scans[0]) ||
        (mounted(0) && !ScanTree(search, Side::kB, request.directory_b, dialog, &request.scans[1])))
      return WorkerEnd::kStopped;
    for (size_t i = 0; i < request.more_backups.size(); ++i)
      if (mounted(i + 1) && !ScanTree(search, Side::kB, request.more_backups[i], dialog, &request.more_scans[i]))
        return WorkerEnd::kStopped;
    found = FindUnmatched(search, dialog, OnChange::kKeepList);
    if (found.kind() == Status::Kind::kDamaged) {
      MarkSearchIncomplete();
      LogPrintf(LogWindow(), "The new catalogue is damaged as well: %s\r\n", CatalogueDamage().c_str());
      ShowMessageBox("Catalogue damaged", "The catalogue is damaged again: " + CatalogueDamage() +
                                              "\r\nThe result of this search is incomplete.");
      found = Status();
    }
    if (found.kind() == Status::Kind::kChanged) {
      MarkSearchIncomplete();
      const char* text = "The catalogue was changed by another program during the search; the list is incomplete";
      LogPrintf(LogWindow(), "%s\r\n", text);
      if (SingleSearch()) std::fprintf(stderr, "varnotel: %s\n", text);
      ShowMessageBox("Search incomplete", text);
      found = Status();
    }
  }
  if (!found.ok() || StopRequested()) return WorkerEnd::kStopped;
  // A command-line search has said it on standard error already.
  if (!request.nested.empty() && !SingleSearch()) ShowMessageBox("Directory A and Directory B", request.nested);
  const std::string unread = UnreadSummary();
  if (!unread.empty()) MarkSearchIncomplete();
  PublishOutcome(search, dialog);
  if (!unread.empty()) {
    LogPrintf(LogWindow(), "%s", unread.c_str());
    ShowMessageBox("Search incomplete", unread);
  }
  dialog->SetProgressTitle("");
  LogPrintf(LogWindow(), "Done Finding Unmatched files.\r\n");
  order.reset();
  if (SingleSearch()) {
    MarkSingleSearchEnded();
    LogPrintf(LogWindow(), "Exitting after single search.\r\n");
    dialog->RequestClose();
  }
  return WorkerEnd::kDone;
}

void ResetSearchStateForTest() {
  ResetCatalogueForTest();
  ResetLogForTest();
  ResetUnreadItems();
  ResetScanWorkersForTest();
  ResetResultsForTest();
  ResetWindowPortForTest();
  SetCandidateSliceForTest(0);
  SetRowReadRangesForTest(0);
  RefuseLaterCandidateSlicesForTest(false);
  comparison.idle_readers.clear();
}

}  // namespace varnotel
