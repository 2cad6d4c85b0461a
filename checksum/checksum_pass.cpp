#include "checksum/checksum_pass.h"

#include <cstdlib>
#include <ctime>

#include "catalogue/catalogue.h"
#include "checksum/sha1.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/worker.h"

namespace varnotel {
namespace {

bool IsSideTable(const std::string& name) { return name == "filesA" || name == "filesB"; }

int UpdateChecksum(Statement& statement, const std::string& checksum, const std::string& key,
                   const int64_t* checked_at, std::string* error_text) {
  if (!statement.ok()) {
    *error_text = statement.error_message();
    return statement.prepare_result();
  }
  statement.BindText(1, checksum);
  statement.BindInt64(2, std::strtoll(key.c_str(), nullptr, 10));
  if (checked_at != nullptr) statement.BindInt64(3, *checked_at);
  int rc = statement.StepAndReset();
  if (rc != SQLITE_DONE) {
    *error_text = sqlite3_errmsg(CatalogueConnection.load());
    return rc;
  }
  return 0;
}

// The checksums of a pass are committed in batches: one commit per
// checksum would cost two disk flushes per file, which dominates a first
// search of many small files. What a crash loses is at most the last
// batch, recomputed by the next search; a stop commits first.
class ChecksumBatch {
 public:
  ChecksumBatch() { Begin(); }
  ~ChecksumBatch() { Commit(); }
  ChecksumBatch(const ChecksumBatch&) = delete;
  ChecksumBatch& operator=(const ChecksumBatch&) = delete;

  void RowDone() {
    if (++rows_ < kRowsPerBatch && GetTickCount() - started_ < kMillisecondsPerBatch) return;
    Commit();
    Begin();
  }
  void Commit() {
    if (!open_) return;
    open_ = false;
    sqlite3* db = CatalogueConnection.load();
    int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      NoteCatalogueFailure("Storing checksums", rc);
      SearchIncomplete = true;
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  }

 private:
  static constexpr int kRowsPerBatch = 5000;
  static constexpr uint32_t kMillisecondsPerBatch = 1000;
  void Begin() {
    rows_ = 0;
    started_ = GetTickCount();
    open_ = sqlite3_exec(CatalogueConnection.load(), "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  int rows_ = 0;
  uint32_t started_ = 0;
  bool open_ = false;
};

}  // namespace

std::string FullPathOf(const std::string& dirpath, const std::string& name) {
  return !dirpath.empty() && dirpath.back() == '/' ? dirpath + name : dirpath + "/" + name;
}

// The two updates of a pass, prepared once for all its rows.
struct ChecksumStatements {
  explicit ChecksumStatements(const std::string& side_table)
      : side("UPDATE " + side_table + " SET checksum = ?1 WHERE key = ?2"),
        catalogue("UPDATE files SET checksum = ?1, mtimechecksum = ?3 WHERE key = ?2") {}
  Statement side;
  Statement catalogue;
};

int StoreChecksum(ChecksumStatements& statements, const std::string& key, const std::string& full_path,
                  const std::string& keyfiles, std::string* error_text);

int StoreChecksum(const std::string& side_table, const std::string& key, const std::string& full_path,
                  const std::string& keyfiles, std::string* error_text) {
  if (!IsSideTable(side_table)) {
    *error_text = "no such side table";
    return SQLITE_ERROR;
  }
  ChecksumStatements statements(side_table);
  return StoreChecksum(statements, key, full_path, keyfiles, error_text);
}

int StoreChecksum(ChecksumStatements& statements, const std::string& key, const std::string& full_path,
                  const std::string& keyfiles, std::string* error_text) {
  // Taken before the file is opened: a write after this moment leaves the
  // file's time at or above it, and the next scan clears the checksum.
  const int64_t checked_at = static_cast<int64_t>(std::time(nullptr));
  std::string checksum;
  int hashed = HashFile(full_path, &checksum);
  if (hashed != 0) {
    *error_text = ErrorText(hashed);
    return hashed;
  }
  int side = UpdateChecksum(statements.side, checksum, key, nullptr, error_text);
  int catalogue = 0;
  if (!keyfiles.empty()) catalogue = UpdateChecksum(statements.catalogue, checksum, keyfiles, &checked_at, error_text);
  return side != 0 ? side : catalogue;
}

bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field) {
  ChecksumProgress progress;
  progress.total = static_cast<int>(rows.RowCount());
  return CalcCheckSumAndUpdate(dialog, side_table, rows, status_field, &progress);
}

bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field, ChecksumProgress* progress) {
  int& done = progress->done;
  int& total = progress->total;
  if (!IsSideTable(side_table)) return true;
  ChecksumBatch batch;
  ChecksumStatements statements(side_table);
  for (size_t i = 0; i < rows.RowCount(); ++i) {
    if (StopRequested()) return false;
    const Row& row = rows.RowAt(i);
    const std::string full_path = FullPathOf(row[1], row[2]);
    if (row[4].empty()) {
      std::string error_text;
      if (StoreChecksum(statements, row[0], full_path, row[5], &error_text) == 0) {
        ++done;
        batch.RowDone();
      } else {
        ReportErrorText(error_text, "CalcCheckSumAndUpdate - ", true, full_path);
      }
    } else {
      --total;
    }
    dialog->SetFieldText(status_field, std::to_string(done) + "/" + std::to_string(total));
  }
  return true;
}

}  // namespace varnotel
