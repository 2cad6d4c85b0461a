// The catalogue: one SQLite database per user, shared by every thread of
// the process through one connection opened in serialized mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "platform/status.h"

namespace varnotel {

// The one connection of the process; null until OpenCatalogue has obtained
// a handle. Any thread; replaced only under the open lock.
sqlite3* CatalogueConnection();

// Makes sure CatalogueConnection holds a handle and that the table `files`
// and its index exist (and `trees`: catalogue/disk_trees.h), logging what it did to LogWindow. The first call of
// the process opens "Varnotel.sqlite" in the data folder, checks it
// (PRAGMA quick_check) and brings a catalogue of an earlier release up to
// date; a file that is damaged or not a database is moved aside, the user
// told, and a fresh catalogue started. Later calls only confirm the schema.
//
// A row keeps its file's modification time twice: `mtime` in whole seconds
// and `mtimens` in nanoseconds since 1970 (NULL in rows an earlier release
// wrote, until a scan sees the file again).
// Besides its size and time, a row keeps the state of its file when its
// checksum was computed: hashedsize, hashedmtimens and hashedctimens (times
// in nanoseconds since 1970) and hashedinode. A checksum is believed only
// while the file shows that same state; NULL there means the checksum is
// unverified. A failed open is tried again by the next
// call; a handle that another thread may be using is never closed. Any
// thread; calls are serialised by the open lock.
//
// kBeside (the scans): a catalogue already in this release's format, whose
// schema reads, is checked on a thread of its own, beside the caller's
// work, through a read that holds the file as it stood when opened; no
// commit of this process's can begin before the check has ended (it holds
// the file) and none may be made, nor anything read believed, before
// CatalogueCheckProblem has said the file is sound.
enum class DamageCheck { kNow, kBeside };
void OpenCatalogue(DamageCheck check = DamageCheck::kNow);

// Waits for a check begun beside the scans to end. Empty when the file was
// found sound, or the check could not run (as at the open), or none was
// made; else what is wrong with it, said again at every call until the
// catalogue is replaced or closed. Any thread.
std::string CatalogueCheckProblem();

// Prepares and steps the CREATE TABLE statement of `files`; returns the
// SQLite code of the prepare (SQLITE_OK when prepared).
int CreateFilesTable();

// Closes the connection. Only when no other thread uses it any more.
void CloseCatalogue();

// Empties `files` and `trees` (Clear DB), opening the catalogue first if no search has
// run yet, and logs "DB Empty". Only while the caller holds the search lock
// (LockCatalogueForSearch) and no scan or comparison runs: emptied under a
// search, the catalogue would read as trees without files. Any thread.
void ClearCatalogue();

// A range of the catalogue's keys, both ends in it.
struct KeyRange {
  int64_t first = INT64_MIN;
  int64_t last = INT64_MAX;
};

// The catalogue's keys cut into parts ranges of about the same width, read
// through db (one range, all keys, when the keys span fewer than least a
// part, or db is null); the first and last reach to the ends of all keys,
// so the ranges hold every row whatever the ends read.
std::vector<KeyRange> SplitKeys(sqlite3* db, size_t parts, size_t least);

// Full path of the database file, its folder found (and made) if no open
// has found it yet; empty when there is no data folder. Never waits for an
// open under way.
std::string CatalogueFilePath();

// A second connection to the catalogue, read-only, for a thread that reads
// beside the shared one. It waits for no lock: a read it cannot start fails
// at once with SQLITE_BUSY. Closed when the pointer goes.
struct CloseReader {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using CatalogueReader = std::unique_ptr<sqlite3, CloseReader>;
// Null when the catalogue is not open or the file cannot be opened again.
CatalogueReader OpenCatalogueReader();

// Lives while a statement of one of this process's readers is being
// stepped. A write of the shared connection that finds the catalogue busy
// meanwhile waits for this program's own read, which ends within its
// slice: it waits without spending the time kept for other programs'
// writes, so the program never locks itself out. Any thread.
class OwnRead {
 public:
  OwnRead();
  ~OwnRead();
  OwnRead(const OwnRead&) = delete;
  OwnRead& operator=(const OwnRead&) = delete;
};
// Lives while the shared connection holds a write transaction of this
// program's that others' reads may wait on (the checksum pass's writer
// between its commits). A reader refused meanwhile waits for this
// program's own write without spending the time kept for other programs,
// and asks the writer to commit (OwnReadRefused). Any thread.
class OwnWrite {
 public:
  OwnWrite();
  ~OwnWrite();
  OwnWrite(const OwnWrite&) = delete;
  OwnWrite& operator=(const OwnWrite&) = delete;
};

// Said by a reader of this process that found the catalogue locked while
// an OwnWrite lives; taken (and cleared) by the writer, which then commits
// at once rather than at its next chunk: a pass that waits for the read
// sends no more chunks, and the two would wait on each other. Any thread.
void NoteOwnReadRefused();
bool TakeOwnReadRefused();
// True while an OwnWrite lives. Any thread.
bool OwnWriteOpen();

// Turns a reader's waiting off for a scope: a refused step returns
// SQLITE_BUSY at once, for a caller that holds something the writer needs
// and must let go of it before it tries again.
class ReaderWaitsNot {
 public:
  explicit ReaderWaitsNot(sqlite3* reader);
  ~ReaderWaitsNot();
  ReaderWaitsNot(const ReaderWaitsNot&) = delete;
  ReaderWaitsNot& operator=(const ReaderWaitsNot&) = delete;

 private:
  sqlite3* const reader_;
};

// Tests: with refuse, no second connection can be had.
void RefuseCatalogueReadersForTest(bool refuse);

// Tests: the page cache of the shared connection opened from now on, in
// KiB (0: the search's 128 MiB), so that a transaction outgrows it.
void SetCatalogueCacheForTest(int kib);

// Prepares sql on CatalogueConnection, steps it once if prepared, finalizes
// it. Returns SQLITE_OK when both worked, else the prepare's or the step's
// result code. Nothing is reported.
int RunOnce(const std::string& sql);

// The path index of `files` (dirpath, filename), which a scan that inserts
// every row of an empty catalogue builds once at the end rather than row by
// row. Both run inside the caller's transaction: a crash before its commit
// brings the index back. SQLite result codes.
int DropPathIndex();
int CreatePathIndex();
// A rebuild of the dropped index that failed once leaves the index to be
// kept up to date row by row while this process runs: it is never dropped
// again. Any thread.
void NotePathIndexRebuildFailed();
bool PathIndexRebuildFailed();

// Gives the pages the shared connection caches and does not need back to
// the system: before the comparison's largest arrays are made, so that a
// million files a side stay within the memory a desktop can spare. Any
// thread.
void ReleaseCachedPages();

// While it lives, the shared connection keeps at most 8 MiB of pages: a
// read of many rows in the order of their pages needs no more, and would
// otherwise leave the search's whole cache filled behind it. The pages
// cached before go too. Held with a ConnectionLock around it.
class SmallPageCache {
 public:
  SmallPageCache();
  ~SmallPageCache();
  SmallPageCache(const SmallPageCache&) = delete;
  SmallPageCache& operator=(const SmallPageCache&) = delete;
};

// True when `files` has no row at all; false also when it cannot be read.
bool CatalogueHasNoFiles();

// SQLite's data_version of the shared connection: it changes when another
// connection (another program, a tool) commits a change to the catalogue,
// never for this connection's own writes. None when it cannot be read;
// two readings tell that nothing changed only when both were read and are
// the same (SameDataVersion).
std::optional<int64_t> CatalogueDataVersion();
bool SameDataVersion(const std::optional<int64_t>& before, const std::optional<int64_t>& now);

// Holds a connection's mutex for a scope (by default the catalogue's), so
// that no other thread's statement comes between the statements run inside
// it. No-op without a connection. The mutex is recursive.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db = CatalogueConnection());
  ~ConnectionLock();
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_ = nullptr;
};

// One transaction on a connection (by default the catalogue's): begun by
// the constructor, kept by Commit, rolled back by the destructor unless
// committed. Where the connection is inside a transaction already, this
// one joins it and begins, commits and rolls back nothing. Whoever needs
// no other thread's statement inside it holds a ConnectionLock around it.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };
  // kWhileOpen: a commit refused while the transaction stays open (a
  // statement of another thread still running on the connection) is tried
  // again for a while (RetryOwnWork) before it is given up.
  enum class Wait { kNo, kWhileOpen };
  explicit Transaction(sqlite3* db = CatalogueConnection(), Mode mode = Mode::kDeferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether it began (or joined one); the failure when it did not.
  const Status& begun() const { return begun_; }
  bool ok() const { return begun_.ok(); }
  // Keeps the changes. A refused commit (a busy catalogue) is rolled back
  // and returned. A joined transaction commits nothing and returns ok.
  Status Commit(Wait wait = Wait::kNo);

 private:
  sqlite3* const db_;
  bool own_ = false;   // this object began it, so it ends it
  bool open_ = false;  // begun here and neither committed nor rolled back
  Status begun_;
};

// Work of this program's own on the catalogue that another thread of it
// can refuse for a moment: attempt is run until again(its result) is
// false, at most 200 times, 10 ms apart. Returns the last result.
int RetryOwnWork(const std::function<int()>& attempt, const std::function<bool(int result)>& again);

// SQLITE_BUSY or SQLITE_LOCKED, in any extended form.
bool IsBusyCode(int result_code);

// A text cell of the current row as the bytes stored (any byte, zeros
// included); empty for NULL.
std::string ColumnText(sqlite3_stmt* stmt, int column);
// The same without a copy, valid until the statement steps again.
std::string_view ColumnView(sqlite3_stmt* stmt, int column);

// The connection's last error message, copied while no other thread can
// replace it (the text belongs to the connection, which every thread uses).
// Empty without a connection.
std::string ConnectionErrorMessage();

// Writes to the catalogue that failed (a locked or full database): each is
// counted, the first message kept. A scan or comparison that meets any
// tells the user its result is incomplete. Any thread.
void NoteCatalogueFailure(const std::string& what, int result_code);
int CatalogueFailureCount();
std::string FirstCatalogueFailure();
void ResetCatalogueFailures();

// SQLITE_CORRUPT or SQLITE_NOTADB, in any extended form.
bool IsCatalogueDamageCode(int result_code);

// Damage to the catalogue file met during a search (a corrupt page, "not a
// database", rows that do not add up): its answer must not be believed.
// The first problem is kept; ResetCatalogueFailures forgets it. Any thread.
void NoteCatalogueDamage(const std::string& problem);
std::string CatalogueDamage();  // empty while none was met

// Runs SQLite's full integrity check on the catalogue: empty when it is
// sound (or the check cannot tell), else the first problem. Slow: reads
// every page and checks every index against its table.
std::string CatalogueIntegrityProblem();

// Moves the damaged catalogue and its journal files aside
// (Varnotel.sqlite.damaged-YYYYMMDD-HHMMSS), tells the user once (log line
// and message box), forgets the damage and opens a fresh catalogue. The old
// connection is never used again. Only when no other thread is running a
// statement of the search.
void ReplaceDamagedCatalogue();

// Keeps one search at a time across processes that share the catalogue:
// a lock file beside it, held while any token returned here lives (both
// sides and the comparison of one search share one token). When another
// process holds it, calls waiting once and waits, asking stop between
// tries; returns null when stop said yes. Any thread.
std::shared_ptr<void> LockCatalogueForSearch(const std::function<bool()>& stop,
                                             const std::function<void()>& waiting);

// Selects the catalogue rows of one tree, byte for byte: every row whose
// `dirpath` starts with `lower` (the tree path and a final '/') lies in the
// half-open range [lower, upper). Bound as parameters, so no character of a
// path can change a statement; the range uses the `dirpath` index.
struct TreePattern {
  std::string lower;
  std::string upper;
  // "(<column> >= ?<n> AND <column> < ?<n+1>)" for a statement that binds
  // lower and upper at those positions.
  std::string Condition(const std::string& column, int first_parameter) const;
};
TreePattern MakeTreePattern(const std::string& tree_path);

// What is left of the time a search waits for other programs' writes. For
// tests.
void SetBusyBudgetForTest(int ms);

// Closes the connection and forgets the kept folder, so a test starts from
// a process that has never opened the catalogue.
void ResetCatalogueForTest();

// Owns a prepared statement; finalizes it on every path.
class Statement {
 public:
  Statement() = default;
  explicit Statement(const std::string& sql);  // prepares on CatalogueConnection
  Statement(const std::string& sql, sqlite3* db);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare_result() const { return prepare_result_; }
  // The connection's message when the prepare, or the last step, failed;
  // copied at that moment.
  const std::string& error_message() const { return error_message_; }
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void BindText(int index, const std::string& text);
  void BindInt64(int index, int64_t value);
  void BindNull(int index);
  // Steps once and resets the statement for the next use; returns the
  // step's result code. With changes, also the number of rows the step
  // changed, read while no other thread can run a statement in between.
  int StepAndReset(int* changes = nullptr);
  // Steps through every result row, handing each to row, then resets the
  // statement. Returns SQLITE_DONE when all were read, else the failing
  // step's code (its message in error_message), or the prepare's result.
  // The caller holds the connection when no other thread's statement may
  // come between the rows.
  int ForEachRow(const std::function<void(sqlite3_stmt*)>& row);

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepare_result_ = SQLITE_MISUSE;
  std::string error_message_;
};

}  // namespace varnotel
