#include "scan/file_record.h"

#include "platform/platform.h"

namespace varnotel {
namespace {

// A known file whose size is unchanged gets only its time written: the
// time is in no index, so the row is rewritten without touching any index.
// "+size" keeps the planner, which has no statistics, on the file's own
// row (index filepath) instead of every row of that size.
const char kTouchSql[] =
    "UPDATE files SET mtime = ?1 WHERE ( dirpath = ?2 AND filename = ?3 AND +size = ?4 )";
// The sub-select names the key of an existing row for the same file, so the
// insert fails on the primary key instead of adding a second row.
const char kInsertSql[] =
    "INSERT into files ( key, dirpathtoplevel, dirpath, filename, filenameorig, filetype, size, mtime ) "
    "VALUES ( ( SELECT key FROM files WHERE ( dirpath = ?2 AND filename = ?3 ) ), ?1, ?2, ?3, ?3, ?4, ?5, ?6 )";
const char kUpdateSql[] = "UPDATE files SET size = ?1, mtime = ?2 WHERE ( dirpath = ?3 AND filename = ?4 ) ";

}  // namespace

std::string FileTypeOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find(' ', dot) != std::string::npos) return std::string();
  return name.substr(dot);
}

// A file that could not be written to the catalogue is not counted, and
// the failure is kept for the scan's report: its row may be missing or old.
int FileRecorder::Failed(const std::string& what, int rc) {
  NoteCatalogueFailure(what, rc);
  return kNotRecorded;
}

FileRecorder::FileRecorder() : touch_(kTouchSql), insert_(kInsertSql), update_(kUpdateSql) {}

int FileRecorder::RecordFile(const std::string& top_level, const std::string& dirpath, const std::string& name,
                             int64_t size, int64_t mtime) {
  std::string error_text;
  int result = UpdateFileRow(top_level, dirpath, name, FileTypeOf(name), size, mtime, &error_text);
  if (result == -1) ShowMessageBox("SQL Error", error_text);
  return result;
}

int FileRecorder::UpdateFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                const std::string& type, int64_t size, int64_t mtime, std::string* error_text) {
  if (touch_.ok()) {
    touch_.BindInt64(1, mtime);
    touch_.BindText(2, dirpath);
    touch_.BindText(3, name);
    touch_.BindInt64(4, size);
    int changed = 0;
    int rc = touch_.StepAndReset(&changed);
    if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
    if (changed > 0) return 0;
  }
  int inserted = InsertFileRow(top_level, dirpath, name, type, size, mtime, error_text);
  if (inserted != 0) return inserted;
  if (update_.ok()) {
    update_.BindInt64(1, size);
    update_.BindInt64(2, mtime);
    update_.BindText(3, dirpath);
    update_.BindText(4, name);
    int rc = update_.StepAndReset();
    if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
  }
  return 0;
}

int FileRecorder::InsertFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                const std::string& type, int64_t size, int64_t mtime, std::string* error_text) {
  if (!insert_.ok()) {
    if (insert_.prepare_result() != SQLITE_ERROR) return Failed("Recording " + dirpath + name, insert_.prepare_result());
    *error_text = std::string("SQL Error in query'") + kInsertSql + "': " + insert_.error_message() + "\n";
    if (error_text->size() >= kRecordErrorBytes) error_text->resize(kRecordErrorBytes - 1);
    return -1;
  }
  insert_.BindText(1, top_level);
  insert_.BindText(2, dirpath);
  insert_.BindText(3, name);
  insert_.BindText(4, type);
  insert_.BindInt64(5, size);
  insert_.BindInt64(6, mtime);
  int rc = insert_.StepAndReset();
  if (rc == SQLITE_DONE) return 1;
  // A known file's insert fails on the primary key: the caller updates it.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return 0;
  return Failed("Recording " + dirpath + name, rc);
}

}  // namespace varnotel
