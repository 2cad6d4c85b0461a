#include "catalogue/catalogue.h"

#include <mutex>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"

namespace varnotel {

std::atomic<sqlite3*> CatalogueConnection{nullptr};
std::atomic<bool> SearchIncomplete{false};

namespace {

// State below is protected by open_mutex (the open lock).
std::mutex open_mutex;
std::string catalogue_folder;            // kept for the rest of the process once found
std::string catalogue_path;
bool open_failed = false;                // the handle in CatalogueConnection did not open
std::vector<sqlite3*> failed_handles;    // superseded failed handles, closed at shutdown

// Failure accounting, protected by failure_mutex.
std::mutex failure_mutex;
int failure_count = 0;
std::string first_failure;

// Name columns compare byte for byte: file names on Linux are bytes, and
// Report.txt and report.txt are two files.
const char kCreateFilesTable[] =
    "CREATE TABLE IF NOT EXISTS files ( key INTEGER PRIMARY KEY, dirpathtoplevel VARCHAR(32768) collate binary, "
    "dirpath VARCHAR(32768) collate binary, filename VARCHAR(256) collate binary, filenameorig VARCHAR(256), "
    "filetype VARCHAR (32) collate binary, size INTEGER, mtime INTEGER, checksum VARCHAR(32), "
    "mtimechecksum INTEGER, flag INT )";

const char* const kCreateIndexes[] = {
    "CREATE INDEX filepath on files( dirpath, filename )",
    "CREATE INDEX dirpath on files( dirpath )",
    "CREATE INDEX size on files( size )",
    "CREATE INDEX key on files( key )",
    "CREATE INDEX sizechecksum on files( size, checksum )",
    "CREATE INDEX sizekeydirpath on files( size, key, dirpath )",
    "CREATE INDEX dirpathkeysizechecksum on files( dirpath, key, size, checksum )",
};

// Steps 2 to 5 of OpenCatalogue: obtains a handle. Returns false when the
// data folder cannot be had (no line is logged then). Lines go to *lines.
bool OpenConnectionLocked(std::vector<std::string>* lines) {
  if (catalogue_folder.empty()) {
    std::string folder;
    if (LocalDataFolder(&folder) != 0) return false;
    catalogue_folder = folder;
    catalogue_path = folder + "/Varnotel.sqlite";
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(catalogue_path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    lines->push_back("Error: Cannot open database file '" + catalogue_path + "' Error " + std::to_string(rc) + ":" +
                     sqlite3_errmsg(handle) + ".\r\n");
  } else {
    lines->push_back("Opened database file OK '" + catalogue_path + "'\r\n");
  }
  if (rc == SQLITE_OK) {
    // The default page cache (2 MB) is far smaller than the indexes of a
    // large tree: every insert would read its pages again from the file.
    sqlite3_exec(handle, "PRAGMA cache_size = -131072;", nullptr, nullptr, nullptr);
    // Deleted content is still wiped from the pages that stay in use, but
    // pages put on the free list (each search drops its two work tables)
    // are not written once more just to be zeroed.
    sqlite3_exec(handle, "PRAGMA secure_delete = FAST;", nullptr, nullptr, nullptr);
  }
  sqlite3* previous = CatalogueConnection.load();
  if (previous != nullptr) failed_handles.push_back(previous);  // never close what others may hold
  CatalogueConnection = handle;
  open_failed = rc != SQLITE_OK;
  return true;
}

}  // namespace

void OpenCatalogue() {
  // The lines are logged after the open lock is released: a line for the
  // log box waits for the window thread, which may be waiting for the lock
  // (Clear DB).
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(open_mutex);
    if (CatalogueConnection.load() == nullptr || open_failed) {
      if (!OpenConnectionLocked(&lines) && CatalogueConnection.load() == nullptr) return;
    }
    int rc = CreateFilesTable();
    if (rc != SQLITE_OK) {
      lines.push_back("Cannot create tables in database: " + std::to_string(rc) + ":" + ConnectionErrorMessage() +
                      "\r\n");
    } else {
      lines.push_back("Created DB Tables OK\r\n");
    }
    for (const char* sql : kCreateIndexes) RunOnce(sql);
  }
  for (const std::string& line : lines) LogPrintf(LogWindow, "%s", line.c_str());
}

int CreateFilesTable() { return RunOnce(kCreateFilesTable); }

int RunOnce(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(CatalogueConnection.load(), sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return rc;
}

void CloseCatalogue() {
  std::lock_guard<std::mutex> lock(open_mutex);
  sqlite3_close(CatalogueConnection.exchange(nullptr));
  for (sqlite3* handle : failed_handles) sqlite3_close(handle);
  failed_handles.clear();
  open_failed = false;
}

void ClearCatalogue() {
  if (CatalogueConnection.load() == nullptr) OpenCatalogue();
  RunOnce("DELETE FROM files");
  LogPrintf(LogWindow, "DB Empty\n");
}

ConnectionLock::ConnectionLock(sqlite3* db) {
  if (db == nullptr) return;
  mutex_ = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(mutex_);
}

ConnectionLock::~ConnectionLock() {
  if (mutex_ != nullptr) sqlite3_mutex_leave(mutex_);
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string ConnectionErrorMessage() {
  sqlite3* db = CatalogueConnection.load();
  if (db == nullptr) return std::string();
  ConnectionLock lock(db);
  return sqlite3_errmsg(db);
}

void NoteCatalogueFailure(const std::string& what, int result_code) {
  std::string message = what + ": " + sqlite3_errstr(result_code);
  sqlite3* db = CatalogueConnection.load();
  if (db != nullptr) {
    ConnectionLock lock(db);
    if (sqlite3_errcode(db) == result_code) message = what + ": " + sqlite3_errmsg(db);
  }
  std::lock_guard<std::mutex> lock(failure_mutex);
  if (failure_count++ == 0) first_failure = message;
}

int CatalogueFailureCount() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return failure_count;
}

std::string FirstCatalogueFailure() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  return first_failure;
}

void ResetCatalogueFailures() {
  std::lock_guard<std::mutex> lock(failure_mutex);
  failure_count = 0;
  first_failure.clear();
}

std::string CatalogueFilePath() {
  std::lock_guard<std::mutex> lock(open_mutex);
  return catalogue_path;
}

void ResetCatalogueForTest() {
  CloseCatalogue();
  ResetCatalogueFailures();
  SearchIncomplete = false;
  std::lock_guard<std::mutex> lock(open_mutex);
  catalogue_folder.clear();
  catalogue_path.clear();
}

Statement::Statement(const std::string& sql) {
  sqlite3* db = CatalogueConnection.load();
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
