#include "catalogue/catalogue.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/memory_rows.h"
#include "log/log.h"
#include "platform/cores.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/mutex.h"

namespace varnotel {

namespace {

// Name columns compare byte for byte: file names on Linux are bytes, and
// Report.txt and report.txt are two files.
// The hashed* columns hold the state of the file when its checksum was
// computed (see catalogue.h); a catalogue of an earlier release lacks them
// and gets them added when it is opened.
const char kCreateFilesTable[] =
    "CREATE TABLE IF NOT EXISTS files ( key INTEGER PRIMARY KEY, dirpathtoplevel VARCHAR(32768) collate binary, "
    "dirpath VARCHAR(32768) collate binary, filename VARCHAR(256) collate binary, filenameorig VARCHAR(256), "
    "filetype VARCHAR (32) collate binary, size INTEGER, mtime INTEGER, checksum VARCHAR(32), "
    "mtimechecksum INTEGER, flag INT, hashedsize INTEGER, hashedmtimens INTEGER, hashedctimens INTEGER, "
    "hashedinode INTEGER, mtimens INTEGER )";

// The disks the trees lie on (catalogue/disk_trees.h): a volume's UUID and
// a tree's path inside it name the tree wherever the disk is mounted.
const char kCreateTreesTable[] =
    "CREATE TABLE IF NOT EXISTS trees ( uuid TEXT NOT NULL collate binary, pathinside TEXT NOT NULL collate binary, "
    "label TEXT, treepath TEXT NOT NULL collate binary, setaside INTEGER NOT NULL DEFAULT 0, lastseen INTEGER, "
    "PRIMARY KEY ( uuid, pathinside ) ) WITHOUT ROWID";

// Columns added since release 1.0.4: the hashed* state and mtimens, the
// modification time to the nanosecond (NULL until the next scan writes it:
// the time then counts in whole seconds, as `mtime` keeps it).
const char* const kStateColumns[] = {"hashedsize", "hashedmtimens", "hashedctimens", "hashedinode", "mtimens"};

// Every statement of the scan, the checksum pass, the comparison and the
// sweep finds its rows through (dirpath, filename) or the row number; the
// indexes earlier releases kept besides were never read, yet every insert
// and every stored checksum had to keep them up to date.
constexpr int kSearchCacheKib = 131072;  // 128 MiB
const char kCreateIndex[] = "CREATE INDEX IF NOT EXISTS filepath on files( dirpath, filename )";
const char* const kUnusedIndexes[] = {"dirpath", "size", "key", "sizechecksum", "sizekeydirpath",
                                      "dirpathkeysizechecksum"};

// The comparison's side tables live in each connection's temporary
// database now; earlier releases left them in the catalogue file.
const char* const kRetiredTables[] = {"filesA", "filesB"};

// How long a search waits, in all, for writes of other programs to end
// (searches of other Varnotel processes wait for the search lock instead):
// once spent, a locked catalogue fails at once and the search reports it.
constexpr int kBusyBudgetMs = 10000;
constexpr int kBusyPauseMs = 10;
// The longest one wait for this program's own reads may take: far more
// than a slice of candidates takes to read, so reaching it means a read
// that does not end.
constexpr int kOwnReadWaitMs = 120000;

// What this process holds of its catalogue: its one owner of process-wide
// state. Each part names its lock (see the lock order in platform/mutex.h)
// and who touches it.
struct CatalogueHold {
  // The shared connection: written under open_mutex when the catalogue is
  // opened, replaced or closed; read by any thread.
  std::atomic<sqlite3*> connection{nullptr};
  // The open lock, outermost: taken by whichever thread opens, replaces or
  // closes the catalogue (the window thread, a scan or comparison worker,
  // a verify).
  Mutex open_mutex;
  std::string folder GUARDED_BY(open_mutex);  // kept for the rest of the process once found
  std::string path GUARDED_BY(open_mutex);
  // The database file's path for the walks (CatalogueFilePath), under a
  // leaf lock of its own: an open holds open_mutex while it checks the
  // whole file, which the walks beside it must not wait for.
  Mutex path_mutex;
  std::string known_path GUARDED_BY(path_mutex);
  bool open_failed GUARDED_BY(open_mutex) = false;     // the handle in connection did not open
  bool format_checked GUARDED_BY(open_mutex) = false;  // the open handle's catalogue is in this release's format
  std::vector<sqlite3*> failed_handles GUARDED_BY(open_mutex);  // superseded failed handles, closed at shutdown
  // The failures of the running search (a leaf lock): noted by any thread
  // that uses the catalogue, reset as a search starts.
  Mutex failure_mutex;
  int failure_count GUARDED_BY(failure_mutex) = 0;
  std::string first_failure GUARDED_BY(failure_mutex);
  std::string damage_problem GUARDED_BY(failure_mutex);  // empty while no damage was met
  // The search lock's token while this process holds the lock (a leaf
  // lock): taken by the workers that start and end searches.
  Mutex search_lock_mutex;
  std::weak_ptr<void> search_lock_token GUARDED_BY(search_lock_mutex);
  // Atomics, any thread: the time left to wait for other programs' writes;
  // this process's own reads (OwnRead) and write transactions (OwnWrite)
  // under way, and whether a reader was refused by one since the writer
  // last looked; tests refusing every reader; a failed rebuild of the path
  // index (NotePathIndexRebuildFailed).
  std::atomic<int> busy_budget_ms{kBusyBudgetMs};
  std::atomic<int> own_reads{0};
  std::atomic<int> own_writes{0};
  std::atomic<bool> own_read_refused{false};
  std::atomic<bool> readers_refused{false};
  std::atomic<bool> path_index_rebuild_failed{false};
  std::atomic<int> cache_kib{kSearchCacheKib};  // the shared connection's page cache; tests make it small
  // The check begun beside the scans (DamageCheck::kBeside), under a leaf
  // lock of its own: taken by the open (under open_mutex), the replacing
  // and closing of the catalogue, and whoever asks for its verdict. The
  // verdict is written by the check's thread alone until it is joined.
  Mutex check_mutex;
  std::shared_ptr<std::string> check_verdict GUARDED_BY(check_mutex);
  std::string check_problem GUARDED_BY(check_mutex);  // the verdict, once joined
  std::jthread check_thread GUARDED_BY(check_mutex);  // last: joined before the rest goes
};
CatalogueHold hold;

std::string SearchCacheSize() { return "PRAGMA cache_size = -" + std::to_string(hold.cache_kib.load()); }

// One pause of a busy handler: a wait for this program's own work ends only
// at the long limit kept for a writer or reader that no longer moves; any
// other wait spends the time kept for other programs.
int PauseWhileBusy(bool for_own_work, int count) {
  if (for_own_work) {
    if (count >= kOwnReadWaitMs / kBusyPauseMs) return 0;
  } else if (hold.busy_budget_ms.fetch_sub(kBusyPauseMs) <= 0) {
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
  return 1;
}

// The shared connection's: a write waits for this program's own readers.
int WaitWhileBusy(void*, int count) { return PauseWhileBusy(hold.own_reads.load() > 0, count); }

// The busy handler of this process's readers: a write of this program's
// own is asked to commit and waited for (it commits within moments of
// being asked).
int ReaderWaitWhileBusy(void*, int count) {
  const bool own_write = hold.own_writes.load() > 0;
  if (own_write) NoteOwnReadRefused();
  return PauseWhileBusy(own_write, count);
}

// user_version of a catalogue whose format this release has brought up to
// date; 0 for a catalogue of an earlier release. Informative: what is
// present decides what is done.
constexpr int kCatalogueFormat = 4;


bool IsDamageCode(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// The helper threads of SQLite's sorter that a connection keeps.
const char kSortHelpers[] = "PRAGMA threads = 2;";

// Settings of every connection to the catalogue.
void ConfigureConnection(sqlite3* handle) {
  // A new catalogue gets pages of 16 KiB: a first search writes the whole
  // file, journals what it changes and reads it through several times, one
  // system call a page. Set before anything is written; a catalogue that
  // exists keeps the size it was made with.
  sqlite3_exec(handle, "PRAGMA page_size = 16384;", nullptr, nullptr, nullptr);
  // Another program may be writing (Clear DB of another Varnotel window,
  // a tool): wait for it rather than fail at once.
  sqlite3_busy_handler(handle, WaitWhileBusy, nullptr);
  // The default page cache (2 MB) is far smaller than the indexes of a
  // large tree: every insert would read its pages again from the file.
  sqlite3_exec(handle, SearchCacheSize().c_str(), nullptr, nullptr, nullptr);
  // The comparison's side tables, in the temporary database, are written
  // once and read from end to end: a smaller cache does, and leaves room
  // for the comparison's arrays in memory.
  sqlite3_exec(handle, "PRAGMA temp.cache_size = -32768;", nullptr, nullptr, nullptr);
  // Deleted content is still wiped from the pages that stay in use, but
  // pages put on the free list are not written once more just to be zeroed.
  sqlite3_exec(handle, "PRAGMA secure_delete = FAST;", nullptr, nullptr, nullptr);
  // A rollback journal holds only the pages a transaction changes that
  // were in the file before it: the rows of a tree seen for the first time
  // go to new pages and are written once, where a write-ahead log would
  // write them twice (log, then checkpoint). Each commit is flushed in
  // full, so a crash or a power cut loses at most the last batch of
  // checksums (the next search computes them again) and never leaves the
  // catalogue torn. A catalogue of an earlier release in write-ahead mode
  // is turned back when no other connection has it open.
  sqlite3_exec(handle, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
  sqlite3_exec(handle, "PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
  // Building the path index sorts every row of a first search: a helper
  // thread for the sort pays for its memory (docs/performance.md).
  sqlite3_exec(handle, kSortHelpers, nullptr, nullptr, nullptr);
  // Without them, the checksum pass stores nothing (each batch reports
  // why) and a scan records its files one by one.
  RegisterMemoryRows(handle);
}

// Empty when the file reads as a sound database, else what is wrong with it.
// A check that cannot run for another reason (busy) finds nothing.
std::string DamageFound(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string problem;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (verdict != "ok") problem = verdict;
    }
  }
  if (problem.empty() && IsDamageCode(rc)) problem = sqlite3_errmsg(handle);
  sqlite3_finalize(stmt);
  return problem;
}

// Joins the check begun beside the scans, if any, and forgets what it
// found: the catalogue it checked is being replaced or closed.
void ForgetCheckLocked() REQUIRES(hold.check_mutex) {
  if (hold.check_thread.joinable()) hold.check_thread.join();
  hold.check_verdict.reset();
  hold.check_problem.clear();
}

bool FormatIsCurrent(sqlite3* db);

// Begins the check of a catalogue in this release's format whose schema
// reads on a thread of its own, through a read-only connection whose read
// holds the file from here on as it stands now: no commit can begin until
// the check lets it go. The read counts as one of this program's own (a
// write that finds the file held waits for it without spending the time
// kept for other programs). False when it could not be begun: the check is
// then made at once.
bool BeginCheckBeside(sqlite3* handle) REQUIRES(hold.open_mutex) {
  if (!FormatIsCurrent(handle)) return false;
  // A catalogue left in write-ahead mode by an earlier release is turned
  // back as it is opened, which the check's read would prevent; and there a
  // read would not hold off a commit.
  {
    Statement mode("PRAGMA main.journal_mode", handle);
    if (!mode.ok() || sqlite3_step(mode.get()) != SQLITE_ROW || ColumnView(mode.get(), 0) != "delete") return false;
  }
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(hold.path.c_str(), &opened, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  CatalogueReader checker(opened);
  if (rc != SQLITE_OK ||
      sqlite3_exec(checker.get(), "BEGIN; SELECT 1 FROM main.sqlite_master LIMIT 1;", nullptr, nullptr, nullptr) !=
          SQLITE_OK)
    return false;
  auto verdict = std::make_shared<std::string>();
  auto own_read = std::make_unique<OwnRead>();
  MutexLock lock(&hold.check_mutex);
  ForgetCheckLocked();
  try {
    hold.check_thread = std::jthread([checker = std::move(checker), own_read = std::move(own_read), verdict]() mutable {
      *verdict = DamageFound(checker.get());
      checker.reset();  // its read ends, and the file is let go
      own_read.reset();
    });
  } catch (const std::system_error&) {
    return false;
  }
  hold.check_verdict = verdict;
  return true;
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Renames the catalogue and its journal files to <name>.damaged-<time>.
// Returns the new name of the database, or empty when it could not be moved.
std::string MoveAsideLocked() REQUIRES(hold.open_mutex) {
  std::string aside = hold.path + ".damaged-" + TimeStamp();
  if (Sys().renameat2(AT_FDCWD, hold.path.c_str(), AT_FDCWD, aside.c_str(), 0) != 0 && errno != ENOENT)
    return std::string();
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    Sys().renameat2(AT_FDCWD, (hold.path + suffix).c_str(), AT_FDCWD, (aside + suffix).c_str(), 0);
  return aside;
}

// A missing catalogue is made here, empty and readable by its owner only,
// whatever the umask: SQLite would make it 0644, and gives its journal
// the database's mode. An existing file is never opened here: closing a
// second descriptor of it would drop this process's SQLite locks on it.
void CreateCatalogueFileLocked() REQUIRES(hold.open_mutex) {
  const int fd = Sys().openat(AT_FDCWD, hold.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) Sys().close(fd);
}

std::string DamageText(const std::string& problem, const std::string& aside) REQUIRES(hold.open_mutex) {
  return "The catalogue " + hold.path + " is damaged (" + problem + ") and was moved aside to " + aside +
         ". A new catalogue is started; this search reads both trees again.\r\n";
}

// Steps 2 to 5 of OpenCatalogue: obtains a handle. Returns false when the
// data folder cannot be had (no line is logged then). Lines go to *lines; a
// damaged catalogue is moved aside, a fresh one opened, and the text for
// the user put in *damage.
bool OpenConnectionLocked(DamageCheck check, std::vector<std::string>* lines, std::string* damage)
    REQUIRES(hold.open_mutex) {
  // SQLite counts every allocation under one lock of the whole process,
  // which the scans, the readers and the checksum pass would all take, a
  // million times each, for statistics nobody reads. Only possible before
  // SQLite is first used; later it is refused, and nothing changes.
  static const int memory_status_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memory_status_off;
  if (hold.folder.empty()) {
    std::string folder;
    if (LocalDataFolder(&folder) != 0) return false;
    hold.folder = folder;
    hold.path = folder + "/Varnotel.sqlite";
  }
  sqlite3* handle = nullptr;
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CreateCatalogueFileLocked();
    rc = sqlite3_open_v2(hold.path.c_str(), &handle,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK && !IsDamageCode(rc)) break;
    std::string problem;
    if (rc != SQLITE_OK) {
      problem = sqlite3_errmsg(handle);
    } else if (check != DamageCheck::kBeside || attempt > 0 || !BeginCheckBeside(handle)) {
      problem = DamageFound(handle);
    }
    if (problem.empty() || attempt == 1) break;
    sqlite3_close(handle);
    handle = nullptr;
    std::string aside = MoveAsideLocked();
    if (aside.empty()) {
      lines->push_back("Error: the damaged catalogue '" + hold.path + "' cannot be moved aside: " +
                       ErrorText(errno) + "\r\n");
      rc = SQLITE_CORRUPT;
      break;
    }
    *damage = DamageText(problem, aside);
  }
  if (rc != SQLITE_OK) {
    lines->push_back("Error: Cannot open database file '" + hold.path + "' Error " + std::to_string(rc) + ":" +
                     (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)) + ".\r\n");
  } else {
    lines->push_back("Opened database file OK '" + hold.path + "'\r\n");
    ConfigureConnection(handle);
  }
  sqlite3* previous = hold.connection.load();
  if (previous != nullptr) hold.failed_handles.push_back(previous);  // never close what others may hold
  hold.connection = handle;
  hold.open_failed = rc != SQLITE_OK;
  hold.format_checked = false;
  return true;
}

bool HasColumn(sqlite3* db, const char* column) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('files') WHERE name = ?1", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, column, -1, SQLITE_STATIC);
    found = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  return found;
}

// True when the catalogue file has a table or index of that name.
bool HasSchemaObject(sqlite3* db, const char* index) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM main.sqlite_master WHERE name = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, index, -1, SQLITE_STATIC);
    found = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  return found;
}

// Nothing to do: the usual case, answered without taking the write lock
// (another process may hold it for its whole scan).
bool FormatIsCurrent(sqlite3* db) {
  for (const char* column : kStateColumns)
    if (!HasColumn(db, column)) return false;
  for (const char* index : kUnusedIndexes)
    if (HasSchemaObject(db, index)) return false;
  for (const char* table : kRetiredTables)
    if (HasSchemaObject(db, table)) return false;
  return HasSchemaObject(db, "filepath") && HasSchemaObject(db, "trees");
}

// Brings a catalogue of an earlier release to this release's format, in one
// transaction: the state columns are added (NULL: every checksum it holds is
// unverified until its file is hashed again), unused indexes and the old
// side tables dropped, and the table of the disks the trees lie on made.
// Returns the SQLite code of the first failure.
int BringFormatUpToDate(sqlite3* db) {
  if (FormatIsCurrent(db)) return SQLITE_OK;
  Transaction transaction(db, Transaction::Mode::kImmediate);
  if (!transaction.ok()) return transaction.begun().code();
  int rc = SQLITE_OK;
  for (const char* column : kStateColumns) {
    if (rc == SQLITE_OK && !HasColumn(db, column))
      rc = sqlite3_exec(db, (std::string("ALTER TABLE files ADD COLUMN ") + column + " INTEGER").c_str(), nullptr,
                        nullptr, nullptr);
  }
  for (const char* index : kUnusedIndexes) {
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, (std::string("DROP INDEX IF EXISTS main.") + index).c_str(), nullptr, nullptr, nullptr);
  }
  for (const char* table : kRetiredTables) {
    if (rc == SQLITE_OK)
      rc = sqlite3_exec(db, (std::string("DROP TABLE IF EXISTS main.") + table).c_str(), nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateIndex, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateTreesTable, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(kCatalogueFormat)).c_str(), nullptr, nullptr,
                      nullptr);
  if (rc == SQLITE_OK) rc = transaction.Commit().code();
  return rc;
}

}  // namespace

sqlite3* CatalogueConnection() { return hold.connection.load(); }

void NotePathIndexRebuildFailed() { hold.path_index_rebuild_failed = true; }
bool PathIndexRebuildFailed() { return hold.path_index_rebuild_failed.load(); }

void OpenCatalogue(DamageCheck check) {
  // The lines are logged after the open lock is released: a line for the
  // log box waits for the window thread, which may be waiting for the lock
  // (Clear DB).
  std::vector<std::string> lines;
  std::string damage;
  {
    MutexLock lock(&hold.open_mutex);
    if (hold.connection.load() == nullptr || hold.open_failed) {
      if (!OpenConnectionLocked(check, &lines, &damage) && hold.connection.load() == nullptr) return;
    }
    int rc = CreateFilesTable();
    if (rc != SQLITE_OK) {
      lines.push_back("Cannot create tables in database: " + std::to_string(rc) + ":" + ConnectionErrorMessage() +
                      "\r\n");
    } else {
      lines.push_back("Created DB Tables OK\r\n");
      if (!hold.format_checked) {
        rc = BringFormatUpToDate(hold.connection.load());
        hold.format_checked = rc == SQLITE_OK;
        if (rc != SQLITE_OK)
          lines.push_back("Cannot bring the catalogue up to date: " + std::to_string(rc) + ":" +
                          ConnectionErrorMessage() + "\r\n");
      }
    }
  }
  for (const std::string& line : lines) LogPrintf(LogWindow(), "%s", line.c_str());
  if (!damage.empty()) {
    LogPrintf(LogWindow(), "%s", damage.c_str());
    ShowMessageBox("Catalogue damaged", damage);
  }
}

std::string CatalogueCheckProblem() {
  MutexLock lock(&hold.check_mutex);
  if (hold.check_thread.joinable()) {
    hold.check_thread.join();
    if (hold.check_verdict != nullptr) hold.check_problem = *hold.check_verdict;
  }
  return hold.check_problem;
}

int CreateFilesTable() { return RunOnce(kCreateFilesTable); }

int DropPathIndex() { return RunOnce("DROP INDEX IF EXISTS main.filepath"); }

int CreatePathIndex() {
  // SQLite's sorter takes a buffer of the page cache's size for each of
  // its threads: with the search's cache that is the largest block of
  // memory a first search holds. A smaller one sorts as fast, in more runs,
  // and the runs are sorted on helper threads, one for each further core.
  const int helpers = static_cast<int>(std::clamp(UsableCores(), 3u, 9u)) - 1;
  RunOnce("PRAGMA cache_size = -" + std::to_string(std::min(8192, hold.cache_kib.load())));
  RunOnce("PRAGMA threads = " + std::to_string(helpers));
  const int rc = RunOnce(kCreateIndex);
  RunOnce(kSortHelpers);
  RunOnce(SearchCacheSize());
  // Its buffers, freed now, would otherwise stay with the process.
  HandBackFreedMemory();
  return rc;
}

void ReleaseCachedPages() {
  sqlite3* db = hold.connection.load();
  if (db == nullptr) return;
  ConnectionLock lock(db);
  int used = 0;
  int highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  sqlite3_db_release_memory(db);
  // Handing memory back to the system walks every heap, a millisecond or
  // more each time: worth it for a large cache only (a million files'), not
  // for the few megabytes of a smaller search, done three times in each.
  constexpr int kHandBackLeast = 32 << 20;
  if (used >= kHandBackLeast) HandBackFreedMemory();
}

SmallPageCache::SmallPageCache() {
  RunOnce("PRAGMA cache_size = -" + std::to_string(std::min(8192, hold.cache_kib.load())));
  ReleaseCachedPages();
}

SmallPageCache::~SmallPageCache() {
  ReleaseCachedPages();
  RunOnce(SearchCacheSize());
}

bool CatalogueHasNoFiles() {
  Statement any("SELECT 1 FROM files LIMIT 1");
  bool has_row = false;
  const int rc = any.ForEachRow([&has_row](sqlite3_stmt*) { has_row = true; });
  return rc == SQLITE_DONE && !has_row;
}

int RunOnce(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(hold.connection.load(), sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc;
}

void CloseCatalogue() {
  MutexLock lock(&hold.open_mutex);
  {
    MutexLock check_lock(&hold.check_mutex);
    ForgetCheckLocked();
  }
  sqlite3_close(hold.connection.exchange(nullptr));
  for (sqlite3* handle : hold.failed_handles) sqlite3_close(handle);
  hold.failed_handles.clear();
  hold.open_failed = false;
}

std::optional<int64_t> CatalogueDataVersion() {
  sqlite3* db = hold.connection.load();
  if (db == nullptr) return std::nullopt;
  ConnectionLock lock(db);
  Statement version("PRAGMA data_version", db);
  if (version.ok() && sqlite3_step(version.get()) == SQLITE_ROW) return sqlite3_column_int64(version.get(), 0);
  return std::nullopt;
}

bool SameDataVersion(const std::optional<int64_t>& before, const std::optional<int64_t>& now) {
  return before && now && *before == *now;
}

void ClearCatalogue() {
  if (hold.connection.load() == nullptr) OpenCatalogue();
  // The disks' records go too: they would name places without rows.
  Statement clear("DELETE FROM files");
  Statement clear_trees("DELETE FROM trees");
  Statement* failed = &clear;
  int rc = clear.ok() ? clear.StepAndReset() : clear.prepare_result();
  if (rc == SQLITE_DONE) {
    failed = &clear_trees;
    rc = clear_trees.ok() ? clear_trees.StepAndReset() : clear_trees.prepare_result();
  }
  // So do the records of the backups' scans: no backup is searched from
  // rows that are gone.
  if (rc == SQLITE_DONE) {
    rc = RunOnce("DROP TABLE IF EXISTS scans");
    if (rc == SQLITE_OK) rc = SQLITE_DONE;
  }
  if (rc == SQLITE_DONE) {
    LogPrintf(LogWindow(), "DB Empty\n");
  } else {
    std::string text = "The catalogue could not be emptied: " +
                       (failed->error_message().empty() ? std::string(sqlite3_errstr(rc)) : failed->error_message()) +
                       "\r\n";
    LogPrintf(LogWindow(), "%s", text.c_str());
  }
}

ConnectionLock::ConnectionLock(sqlite3* db) {
  if (db == nullptr) return;
  mutex_ = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(mutex_);
}

ConnectionLock::~ConnectionLock() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

std::string ColumnText(sqlite3_stmt* stmt, int column) { return std::string(ColumnView(stmt, column)); }

std::string_view ColumnView(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column))};
}

std::string ConnectionErrorMessage() {
  sqlite3* db = hold.connection.load();
  if (db == nullptr) return std::string();
  ConnectionLock lock(db);
  return sqlite3_errmsg(db);
}

void NoteCatalogueFailure(const std::string& what, int result_code) {
  if (IsDamageCode(result_code)) NoteCatalogueDamage(what + ": " + sqlite3_errstr(result_code));
  std::string message = what + ": " + sqlite3_errstr(result_code);
  sqlite3* db = hold.connection.load();
  if (db != nullptr) {
    ConnectionLock lock(db);
    if (sqlite3_errcode(db) == result_code) message = what + ": " + sqlite3_errmsg(db);
  }
  MutexLock lock(&hold.failure_mutex);
  if (hold.failure_count++ == 0) hold.first_failure = message;
}

int CatalogueFailureCount() {
  MutexLock lock(&hold.failure_mutex);
  return hold.failure_count;
}

std::string FirstCatalogueFailure() {
  MutexLock lock(&hold.failure_mutex);
  return hold.first_failure;
}

void SetBusyBudgetForTest(int ms) { hold.busy_budget_ms = ms; }

void ResetCatalogueFailures() {
  hold.busy_budget_ms = kBusyBudgetMs;
  MutexLock lock(&hold.failure_mutex);
  hold.failure_count = 0;
  hold.first_failure.clear();
  hold.damage_problem.clear();
}

bool IsCatalogueDamageCode(int result_code) { return IsDamageCode(result_code); }

void NoteCatalogueDamage(const std::string& problem) {
  MutexLock lock(&hold.failure_mutex);
  if (hold.damage_problem.empty()) hold.damage_problem = problem.empty() ? "damaged" : problem;
}

std::string CatalogueDamage() {
  MutexLock lock(&hold.failure_mutex);
  return hold.damage_problem;
}

std::string CatalogueIntegrityProblem() {
  sqlite3* db = hold.connection.load();
  if (db == nullptr) return std::string();
  Statement check("PRAGMA main.integrity_check(1)");
  if (!check.ok()) return IsDamageCode(check.prepare_result()) ? check.error_message() : std::string();
  ConnectionLock lock(db);
  int rc = sqlite3_step(check.get());
  std::string verdict = rc == SQLITE_ROW ? ColumnText(check.get(), 0) : std::string();
  if (rc == SQLITE_ROW && verdict != "ok") return verdict;
  if (IsDamageCode(rc)) return sqlite3_errmsg(db);
  return std::string();
}

void ReplaceDamagedCatalogue() {
  std::string problem = CatalogueDamage();
  if (problem.empty()) problem = "damaged";
  std::string text;
  {
    MutexLock lock(&hold.open_mutex);
    if (hold.path.empty()) return;
    // The old handle may still be held by a thread that is ending: it is
    // kept, never used again, and closed at shutdown.
    sqlite3* previous = hold.connection.exchange(nullptr);
    if (previous != nullptr) hold.failed_handles.push_back(previous);
    hold.open_failed = false;
    {
      MutexLock check_lock(&hold.check_mutex);
      ForgetCheckLocked();
    }
    std::string aside = MoveAsideLocked();
    text = aside.empty() ? "The catalogue " + hold.path + " is damaged (" + problem +
                               ") and cannot be moved aside: " + ErrorText(errno) + "\r\n"
                         : DamageText(problem, aside);
  }
  {
    MutexLock lock(&hold.failure_mutex);
    hold.damage_problem.clear();
  }
  LogPrintf(LogWindow(), "%s", text.c_str());
  ShowMessageBox("Catalogue damaged", text);
  OpenCatalogue();
}

int RetryOwnWork(const std::function<int()>& attempt, const std::function<bool(int result)>& again) {
  constexpr int kTries = 200;
  constexpr int kPauseMs = 10;
  int rc = attempt();
  for (int tried = 1; tried < kTries && again(rc); ++tried) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
    rc = attempt();
  }
  return rc;
}

bool IsBusyCode(int result_code) {
  const int primary = result_code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Transaction::Transaction(sqlite3* db, Mode mode) : db_(db) {
  if (db_ == nullptr) {
    begun_ = Status::Catalogue(SQLITE_MISUSE, "The catalogue is not open");
    return;
  }
  if (sqlite3_get_autocommit(db_) == 0) return;  // joins the open one
  const int rc = sqlite3_exec(db_, mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    begun_ = Status::Catalogue(rc, sqlite3_errmsg(db_));
    return;
  }
  own_ = true;
  open_ = true;
}

Transaction::~Transaction() {
  if (open_ && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::Commit(Wait wait) {
  if (!begun_.ok()) return begun_;
  if (!own_ || !open_) return Status();
  open_ = false;
  const int rc = RetryOwnWork([this] { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); },
                              [this, wait](int result) {
                                return result != SQLITE_OK && wait == Wait::kWhileOpen &&
                                       sqlite3_get_autocommit(db_) == 0;
                              });
  if (rc == SQLITE_OK) return Status();
  Status refused = Status::Catalogue(rc, sqlite3_errmsg(db_));
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return refused;
}

namespace {

// The search lock: a lock file beside the catalogue, locked with flock for
// as long as any search of this process holds a token. State below is
// held in the owner's search_lock_token.

}  // namespace

std::shared_ptr<void> LockCatalogueForSearch(const std::function<bool()>& stop, const std::function<void()>& waiting) {
  MutexLock lock(&hold.search_lock_mutex);
  if (std::shared_ptr<void> held = hold.search_lock_token.lock()) return held;
  std::string folder;
  if (LocalDataFolder(&folder) != 0) return std::make_shared<int>(0);  // no catalogue to share either
  // Closing the file releases the flock.
  UniqueFd fd(Sys().openat(AT_FDCWD, (folder + "/Varnotel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::make_shared<int>(0);  // a read-only folder: nothing can be written by anyone
  bool told = false;
  while (Sys().flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) break;  // a file system without locks
    if (!told && waiting) waiting();
    told = true;
    if (stop && stop()) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::shared_ptr<void> token = std::make_shared<UniqueFd>(std::move(fd));
  hold.search_lock_token = token;
  return token;
}

TreePattern MakeTreePattern(const std::string& tree_path) {
  if (tree_path.empty()) return {"", ""};  // an empty range: selects nothing
  std::string lower = tree_path.back() == '/' ? tree_path : tree_path + "/";
  std::string upper = lower;
  upper.back() = '/' + 1;
  return {lower, upper};
}

std::string TreePattern::Condition(const std::string& column, int first_parameter) const {
  return "(" + column + " >= ?" + std::to_string(first_parameter) + " AND " + column + " < ?" +
         std::to_string(first_parameter + 1) + ")";
}

std::vector<KeyRange> SplitKeys(sqlite3* db, size_t parts, size_t least) {
  std::vector<KeyRange> ranges(1);
  if (parts <= 1 || db == nullptr) return ranges;
  // Each end on its own, which SQLite finds at the end of the table rather
  // than by reading it.
  Statement ends("SELECT ( SELECT min(key) FROM files ), ( SELECT max(key) FROM files )", db);
  int64_t low = 0;
  int64_t high = 0;
  bool read = false;
  ends.ForEachRow([&](sqlite3_stmt* row) {
    read = sqlite3_column_type(row, 0) == SQLITE_INTEGER && sqlite3_column_type(row, 1) == SQLITE_INTEGER;
    low = sqlite3_column_int64(row, 0);
    high = sqlite3_column_int64(row, 1);
  });
  // Any keys a catalogue holds, however far apart, without overflow: the
  // distances from the lowest key are taken unsigned.
  if (!read || high < low) return ranges;
  const uint64_t last_offset = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  if (last_offset < static_cast<uint64_t>(parts * least - 1)) return ranges;
  const uint64_t width = last_offset / parts + 1;
  const uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(low);
  auto boundary = [&](size_t i) {  // i < parts
    const uint64_t offset = i * width;
    return offset >= room ? INT64_MAX : static_cast<int64_t>(static_cast<uint64_t>(low) + offset);
  };
  ranges.clear();
  for (size_t i = 0; i < parts; ++i) {
    KeyRange range;
    range.first = i == 0 ? INT64_MIN : boundary(i);
    range.last = i + 1 == parts ? INT64_MAX : boundary(i + 1) - 1;
    if (range.first <= range.last) ranges.push_back(range);
  }
  ranges.back().last = INT64_MAX;
  return ranges;
}

std::string CatalogueFilePath() {
  MutexLock lock(&hold.path_mutex);
  if (hold.known_path.empty()) {
    std::string folder;
    if (LocalDataFolder(&folder) == 0) hold.known_path = folder + "/Varnotel.sqlite";
  }
  return hold.known_path;
}

namespace {
}  // namespace

void RefuseCatalogueReadersForTest(bool refuse) { hold.readers_refused = refuse; }

void SetCatalogueCacheForTest(int kib) { hold.cache_kib = kib > 0 ? kib : kSearchCacheKib; }

OwnRead::OwnRead() { ++hold.own_reads; }
OwnRead::~OwnRead() { --hold.own_reads; }

OwnWrite::OwnWrite() { ++hold.own_writes; }
OwnWrite::~OwnWrite() { --hold.own_writes; }

void NoteOwnReadRefused() { hold.own_read_refused = true; }
bool TakeOwnReadRefused() { return hold.own_read_refused.exchange(false); }
bool OwnWriteOpen() { return hold.own_writes.load() > 0; }

ReaderWaitsNot::ReaderWaitsNot(sqlite3* reader) : reader_(reader) { sqlite3_busy_handler(reader_, nullptr, nullptr); }
ReaderWaitsNot::~ReaderWaitsNot() { sqlite3_busy_handler(reader_, ReaderWaitWhileBusy, nullptr); }

CatalogueReader OpenCatalogueReader() {
  if (hold.readers_refused) return nullptr;
  std::string path;
  {
    MutexLock lock(&hold.open_mutex);
    if (hold.connection.load() == nullptr || hold.open_failed) return nullptr;
    path = hold.path;
  }
  sqlite3* handle = nullptr;
  // NOMUTEX: the connection is used by one thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  CatalogueReader reader(handle);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_handler(handle, ReaderWaitWhileBusy, nullptr);
  return reader;
}

void ResetCatalogueForTest() {
  CloseCatalogue();
  ResetCatalogueFailures();
  hold.readers_refused = false;
  hold.path_index_rebuild_failed = false;
  MutexLock lock(&hold.open_mutex);
  hold.folder.clear();
  hold.path.clear();
  MutexLock path_lock(&hold.path_mutex);
  hold.known_path.clear();
}

Statement::Statement(const std::string& sql) : Statement(sql, hold.connection.load()) {}

Statement::Statement(const std::string& sql, sqlite3* db) {
  // The prepare and the copy of its message under one hold: another
  // thread's failing statement would replace the message meanwhile.
  ConnectionLock lock(db);
  prepare_result_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  if (prepare_result_ != SQLITE_OK) {
    error_message_ = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(prepare_result_);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::BindText(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::BindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

int Statement::ForEachRow(const std::function<void(sqlite3_stmt*)>& row) {
  if (stmt_ == nullptr) return prepare_result_;
  int rc;
  while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) row(stmt_);
  if (rc != SQLITE_DONE) error_message_ = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return rc;
}

int Statement::StepAndReset(int* changes) {
  if (stmt_ == nullptr) return prepare_result_;
  sqlite3* db = sqlite3_db_handle(stmt_);
  ConnectionLock lock(db);
  int rc = sqlite3_step(stmt_);
  if (changes != nullptr) *changes = sqlite3_changes(db);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_message_ = sqlite3_errmsg(db);
  sqlite3_reset(stmt_);
  return rc;
}

}  // namespace varnotel
