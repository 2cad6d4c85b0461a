#include "scan/file_record.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "catalogue/memory_rows.h"
#include "scan/search.h"
#include "platform/platform.h"
#include "platform/mutex.h"

namespace varnotel {
namespace {

// A known file whose size is unchanged gets only its time written: the
// time is in no index, so the row is rewritten without touching any index.
// "+size" keeps the planner, which has no statistics, on the file's own
// row (index filepath) instead of every row of that size.
// Both updates of a file whose rows could not be read keep its checksum
// only when it was computed from the file in the state given (?5 to ?9).
#define VARNOTEL_KEEP_CHECKSUM_IF_SAME_STATE                                                          \
  "checksum = CASE WHEN checksum IS NULL THEN NULL WHEN hashedsize = ?5 AND hashedmtimens = ?6 AND " \
  "hashedctimens = ?7 AND ( ?9 OR hashedinode = ?8 ) THEN checksum ELSE '' END"
const char kTouchSql[] =
    "UPDATE files SET mtime = ?1, mtimens = ?10, " VARNOTEL_KEEP_CHECKSUM_IF_SAME_STATE
    " WHERE ( dirpath = ?2 AND filename = ?3 AND +size = ?4 )";
// The sub-select names the key of an existing row for the same file, so the
// insert fails on the primary key instead of adding a second row.
const char kInsertSql[] =
    "INSERT into files ( key, dirpathtoplevel, dirpath, filename, filenameorig, filetype, size, mtime, mtimens ) "
    "VALUES ( ( SELECT key FROM files WHERE ( dirpath = ?2 AND filename = ?3 ) ), ?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7 )";
const char kUpdateSql[] =
    "UPDATE files SET size = ?1, mtime = ?2, mtimens = ?10, " VARNOTEL_KEEP_CHECKSUM_IF_SAME_STATE
    " WHERE ( dirpath = ?3 AND filename = ?4 ) ";
#undef VARNOTEL_KEEP_CHECKSUM_IF_SAME_STATE

// Binds the state a kept checksum must have been computed from at ?5 to ?9;
// without one no checksum is kept.
void BindKeepState(Statement& statement, const FileState* state, bool compare_inode) {
  const FileState never{-1, -1, -1, 0};
  const FileState& given = state != nullptr ? *state : never;
  statement.BindInt64(5, given.size);
  statement.BindInt64(6, given.mtime_ns);
  statement.BindInt64(7, given.ctime_ns);
  statement.BindInt64(8, static_cast<int64_t>(given.inode));
  statement.BindInt64(9, state != nullptr && !compare_inode ? 1 : 0);
}

// The rows of one directory, read once when the walk enters it: after that
// a known, unchanged file costs no statement at all.
const char kLoadSql[] =
    "SELECT key, filename, size, mtime, ( checksum IS NOT NULL AND checksum <> '' ), hashedsize, hashedmtimens, "
    "hashedctimens, hashedinode, mtimens FROM files WHERE dirpath = ?1";
// Each write by key also names the file: a key freed and given to another
// file meanwhile (a new row takes the highest key again) is left alone.
const char kTouchKeySql[] =
    "UPDATE files SET mtime = ?1, mtimens = ?2 WHERE key = ?3 AND dirpath = ?4 AND filename = ?5";
const char kResizeKeySql[] =
    "UPDATE files SET size = ?1, mtime = ?2, mtimens = ?3 WHERE key = ?4 AND dirpath = ?5 AND filename = ?6";
const char kClearChecksumKeySql[] = "UPDATE files SET checksum = '' WHERE key = ?1 AND dirpath = ?2 AND filename = ?3";
const char kDeleteKeySql[] = "DELETE FROM files WHERE key = ?1 AND dirpath = ?2 AND filename = ?3";

// An insert into a directory that no other scan of the search has entered
// cannot meet a row added meanwhile: the plain form skips the look-up.
const char kInsertNewSql[] =
    "INSERT into files ( dirpathtoplevel, dirpath, filename, filenameorig, filetype, size, mtime, mtimens ) "
    "VALUES ( ?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7 )";

// The files of a directory whose rows are all new, inserted with one
// statement, in their order.
const std::string& InsertFoundSql() {
  static const std::string sql =
      std::string("INSERT into files ( dirpathtoplevel, dirpath, filename, filenameorig, filetype, size, mtime, "
                  "mtimens ) SELECT ?2, ?3, name, name, type, size, mtime, mtimens FROM ") +
      kFoundFilesFunction + "( ?1 )";
  return sql;
}

class FoundFileRows : public MemoryRows {
 public:
  explicit FoundFileRows(const std::vector<FoundFile>& files) : files_(files) {
    types_.reserve(files.size());
    for (const FoundFile& file : files) types_.push_back(FileTypeOf(file.name));
  }
  size_t Count() const override { return files_.size(); }
  void Column(size_t index, int column, sqlite3_context* context) const override {
    const FoundFile& file = files_[index];
    switch (column) {
      case 0: return ResultText(context, file.name);
      case 1: return ResultText(context, types_[index]);
      case 2: return sqlite3_result_int64(context, file.size);
      case 3: return sqlite3_result_int64(context, file.mtime);
      case 4: return sqlite3_result_int64(context, file.state.mtime_ns);
      default: return sqlite3_result_null(context);
    }
  }

 private:
  static void ResultText(sqlite3_context* context, const std::string& text) {
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  const std::vector<FoundFile>& files_;
  std::vector<std::string> types_;
};

}  // namespace

std::string FileTypeOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find(' ', dot) != std::string::npos) return std::string();
  return name.substr(dot);
}

// A file that could not be written to the catalogue is not counted, and
// the failure is kept for the scan's report: its row may be missing or old.
Recorded FileRecorder::Failed(const std::string& what, int rc) {
  NoteCatalogueFailure(what, rc);
  return Recorded::kRefused;
}

FileRecorder::FileRecorder(Search* search)
    : search_(search),
      touch_(kTouchSql),
      insert_(kInsertSql),
      update_(kUpdateSql),
      insert_new_(kInsertNewSql),
      insert_found_(InsertFoundSql()),
      touch_key_(kTouchKeySql),
      resize_key_(kResizeKeySql),
      clear_checksum_key_(kClearChecksumKeySql),
      delete_key_(kDeleteKeySql) {}

void DirectoryRows::ByName::Add(std::string_view name, const Row& row) {
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  uint32_t& slot = SlotOf(name);
  if (slot != 0) return;
  Entry entry;
  entry.offset = static_cast<uint32_t>(names_.size());
  entry.length = static_cast<uint32_t>(name.size());
  entry.row = row;
  names_.append(name);
  entries_.push_back(entry);
  slot = static_cast<uint32_t>(entries_.size());
}

DirectoryRows::Row* DirectoryRows::ByName::Find(std::string_view name) {
  if (entries_.empty()) return nullptr;
  const uint32_t slot = SlotOf(name);
  return slot == 0 ? nullptr : &entries_[slot - 1].row;
}

void DirectoryRows::ByName::clear() {
  names_.clear();
  entries_.clear();
  slots_.clear();
}

bool DirectoryRows::ByName::AllSeen() const {
  return std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.row.seen; });
}

uint32_t& DirectoryRows::ByName::SlotOf(std::string_view name) {
  const size_t mask = slots_.size() - 1;  // a power of two, never full
  for (size_t i = std::hash<std::string_view>()(name) & mask;; i = (i + 1) & mask) {
    uint32_t& slot = slots_[i];
    if (slot == 0 || NameOf(entries_[slot - 1]) == name) return slot;
  }
}

void DirectoryRows::ByName::Grow() {
  slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
  for (uint32_t i = 0; i < entries_.size(); ++i) SlotOf(NameOf(entries_[i])) = i + 1;
}

DirectoryRowReader::DirectoryRowReader(sqlite3* db) : db_(db), load_(kLoadSql, db) {}

int DirectoryRowReader::Read(const std::string& dirpath, DirectoryRows* known) {
  known->dirpath = dirpath;
  known->loaded = false;
  known->rows.clear();
  if (!load_.ok()) return load_.prepare_result();
  ConnectionLock lock(db_);
  load_.BindText(1, dirpath);
  const int rc = load_.ForEachRow([known](sqlite3_stmt* stmt) {
    DirectoryRows::Row row;
    row.key = sqlite3_column_int64(stmt, 0);
    row.size = sqlite3_column_int64(stmt, 2);
    row.has_mtime = sqlite3_column_type(stmt, 3) != SQLITE_NULL && sqlite3_column_type(stmt, 9) != SQLITE_NULL;
    row.mtime = sqlite3_column_int64(stmt, 3);
    row.mtime_ns = sqlite3_column_int64(stmt, 9);
    row.has_checksum = sqlite3_column_int(stmt, 4) != 0;
    row.has_state = sqlite3_column_type(stmt, 5) != SQLITE_NULL && sqlite3_column_type(stmt, 6) != SQLITE_NULL &&
                    sqlite3_column_type(stmt, 7) != SQLITE_NULL && sqlite3_column_type(stmt, 8) != SQLITE_NULL;
    row.hashed = {sqlite3_column_int64(stmt, 5), sqlite3_column_int64(stmt, 6), sqlite3_column_int64(stmt, 7),
                  static_cast<uint64_t>(sqlite3_column_int64(stmt, 8))};
    known->rows.Add(ColumnView(stmt, 1), row);
  });
  if (rc != SQLITE_DONE) {
    known->rows.clear();
    return rc;
  }
  known->loaded = true;
  return rc;
}

void FileRecorder::LoadDirectory(const std::string& dirpath, DirectoryRows* known) {
  known->dirpath = dirpath;
  known->loaded = false;
  known->rows.clear();
  if (rows_all_new_) {
    search_->NoteDirectoryEntered(dirpath);
    known->loaded = true;
    return;
  }
  if (!reader_.ok()) {
    Failed("Reading the rows of " + dirpath, reader_.prepare_result());
    return;
  }
  // The directory is noted under the same hold of the connection as its
  // rows are read (the connection's mutex is recursive).
  ConnectionLock lock;
  search_->NoteDirectoryEntered(dirpath);
  const int rc = reader_.Read(dirpath, known);
  if (rc != SQLITE_DONE) Failed("Reading the rows of " + dirpath, rc);
}

void FileRecorder::TakeDirectory(const std::string& dirpath, DirectoryRows rows, DirectoryRows* known) {
  search_->NoteDirectoryEntered(dirpath);
  *known = std::move(rows);
  known->dirpath = dirpath;
  known->loaded = true;
}

bool FileRecorder::StaleChecksum(const DirectoryRows::Row& row, const FoundFile& file) const {
  // A checksum vouches only for the content it was computed from: any
  // difference of state (a time set back, a file renamed over this one, an
  // edit that kept size and time) clears it, and so does an unknown state
  // (a catalogue of an earlier release).
  return row.has_checksum && (!row.has_state || !SameState(row.hashed, file.state, file.compare_inode) ||
                              (recheck_unproven_ && !file.state_proves_content));
}

namespace {

bool SameSizeAndTime(const DirectoryRows::Row& row, const FoundFile& file) {
  return file.size == row.size && row.has_mtime && file.mtime == row.mtime && file.state.mtime_ns == row.mtime_ns;
}

}  // namespace

bool FileRecorder::RowIsCurrent(const DirectoryRows::Row& row, const FoundFile& file) const {
  return SameSizeAndTime(row, file) && !StaleChecksum(row, file);
}

Recorded FileRecorder::UpdateKnownRow(const std::string& dirpath, DirectoryRows::Row* row, const FoundFile& file) {
  const bool stale_checksum = StaleChecksum(*row, file);
  if (SameSizeAndTime(*row, file) && !stale_checksum) return Recorded::kUpdated;
  const std::string& name = file.name;
  const int64_t size = file.size;
  const int64_t mtime = file.mtime;
  const int64_t mtime_ns = file.state.mtime_ns;
  Statement& write = size == row->size ? touch_key_ : resize_key_;
  int index = 1;
  if (size != row->size) write.BindInt64(index++, size);
  write.BindInt64(index++, mtime);
  write.BindInt64(index++, mtime_ns);
  write.BindInt64(index++, row->key);
  write.BindText(index++, dirpath);
  write.BindText(index, name);
  int changed = 0;
  int rc = write.StepAndReset(&changed);
  if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
  if (changed == 0) return Recorded::kRowGone;
  if (stale_checksum) {
    clear_checksum_key_.BindInt64(1, row->key);
    clear_checksum_key_.BindText(2, dirpath);
    clear_checksum_key_.BindText(3, name);
    rc = clear_checksum_key_.StepAndReset();
    if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
  }
  return Recorded::kUpdated;
}

void FileRecorder::RecordFiles(const std::string& top_level, DirectoryRows* known, const std::vector<FoundFile>& files,
                               std::vector<Recorded>* results) {
  results->clear();
  if (!known->loaded) {
    for (const FoundFile& file : files)
      results->push_back(RecordFile(top_level, known->dirpath, file.name, file.size, file.Time(),
                                    recheck_unproven_ && !file.state_proves_content ? nullptr : &file.state,
                                    file.compare_inode));
    return;
  }
  // Known files that are all current cost no statement: the connection is
  // not taken.
  if (!rows_all_new_) {
    current_.clear();
    for (const FoundFile& file : files) {
      DirectoryRows::Row* row = known->rows.Find(file.name);
      if (row == nullptr || !RowIsCurrent(*row, file)) break;
      current_.push_back(row);
    }
    if (current_.size() == files.size()) {
      for (DirectoryRows::Row* row : current_) row->seen = true;
      results->assign(files.size(), Recorded::kUpdated);
      return;
    }
  }
  std::vector<std::string> box_texts;
  // The rows of files new to an empty catalogue, made before the
  // connection is taken: both trees' recordings wait for it in turn.
  std::optional<FoundFileRows> found;
  if (rows_all_new_ && known->rows.empty()) found.emplace(files);
  {
    ConnectionLock lock;
    if (found && InsertFound(top_level, known->dirpath, *found)) {
      results->assign(files.size(), Recorded::kInserted);
      return;
    }
    // A directory entered by one scan only, or in a tree whose rows are all
    // new (entered again only by a scan of the same tree into a fresh
    // catalogue), cannot hold a row added meanwhile.
    const bool alone = insert_new_.ok() && (rows_all_new_ || search_->DirectoryEntered(known->dirpath) == 1);
    for (const FoundFile& file : files) {
      DirectoryRows::Row* row = known->rows.Find(file.name);
      Recorded result = Recorded::kRowGone;
      if (row != nullptr) {
        result = UpdateKnownRow(known->dirpath, row, file);
        if (result == Recorded::kUpdated) row->seen = true;
      }
      if (result == Recorded::kRowGone) {
        // New here, or its row vanished since the directory was entered.
        const std::string type = FileTypeOf(file.name);
        std::string error_text;
        result = alone && row == nullptr
                     ? StepInsert(insert_new_, top_level, known->dirpath, file.name, type, file.size, file.Time())
                     : Recorded::kRowExists;
        if (result == Recorded::kRowExists)
          result = InsertOrUpdate(top_level, known->dirpath, file.name, type, file.size, file.Time(), &error_text);
        if (result == Recorded::kSqlError) box_texts.push_back(error_text);
      }
      results->push_back(result);
    }
  }
  for (const std::string& text : box_texts) ShowMessageBox("SQL Error", text);
}

bool FileRecorder::InsertFound(const std::string& top_level, const std::string& dirpath, const MemoryRows& rows) {
  if (!insert_found_.ok() || rows.Count() == 0) return false;
  BindMemoryRows(insert_found_.get(), 1, &rows);
  insert_found_.BindText(2, top_level);
  insert_found_.BindText(3, dirpath);
  const int rc = insert_found_.StepAndReset();
  BindMemoryRows(insert_found_.get(), 1, nullptr);
  return rc == SQLITE_DONE;
}

void FileRecorder::ForgetUnseen(DirectoryRows* known) {
  if (!known->loaded) return;
  if (known->rows.AllSeen()) {
    known->rows.clear();
    known->loaded = false;
    return;
  }
  ConnectionLock lock;
  known->rows.ForEach([&](std::string_view name, const DirectoryRows::Row& row) {
    if (row.seen) return;
    delete_key_.BindInt64(1, row.key);
    delete_key_.BindText(2, known->dirpath);
    delete_key_.BindText(3, std::string(name));
    int rc = delete_key_.StepAndReset();
    if (rc != SQLITE_DONE) Failed("Removing the row of " + known->dirpath + std::string(name), rc);
  });
  known->rows.clear();
  known->loaded = false;
}

Recorded FileRecorder::RecordFile(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                  int64_t size, const FileTime& mtime, const FileState* state, bool compare_inode) {
  std::string error_text;
  keep_state_ = state;
  keep_inode_ = compare_inode;
  const Recorded result = UpdateFileRow(top_level, dirpath, name, FileTypeOf(name), size, mtime, &error_text);
  keep_state_ = nullptr;
  if (result == Recorded::kSqlError) ShowMessageBox("SQL Error", error_text);
  return result;
}

Recorded FileRecorder::UpdateFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text) {
  if (touch_.ok()) {
    touch_.BindInt64(1, mtime.seconds);
    touch_.BindInt64(10, mtime.nanoseconds);
    touch_.BindText(2, dirpath);
    touch_.BindText(3, name);
    touch_.BindInt64(4, size);
    BindKeepState(touch_, keep_state_, keep_inode_);
    int changed = 0;
    int rc = touch_.StepAndReset(&changed);
    if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
    if (changed > 0) return Recorded::kUpdated;
  }
  return InsertOrUpdate(top_level, dirpath, name, type, size, mtime, error_text);
}

Recorded FileRecorder::InsertOrUpdate(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                 const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text) {
  const Recorded inserted = InsertFileRow(top_level, dirpath, name, type, size, mtime, error_text);
  if (inserted != Recorded::kRowExists) return inserted;
  // The row exists (known before, or added meanwhile by the other side).
  if (update_.ok()) {
    update_.BindInt64(1, size);
    update_.BindInt64(2, mtime.seconds);
    update_.BindInt64(10, mtime.nanoseconds);
    update_.BindText(3, dirpath);
    update_.BindText(4, name);
    BindKeepState(update_, keep_state_, keep_inode_);
    int rc = update_.StepAndReset();
    if (rc != SQLITE_DONE) return Failed("Recording " + dirpath + name, rc);
  }
  return Recorded::kUpdated;
}

Recorded FileRecorder::InsertFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                                const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text) {
  if (!insert_.ok()) {
    if (insert_.prepare_result() != SQLITE_ERROR) return Failed("Recording " + dirpath + name, insert_.prepare_result());
    *error_text = std::string("SQL Error in query'") + kInsertSql + "': " + insert_.error_message() + "\n";
    if (error_text->size() >= kRecordErrorBytes) error_text->resize(kRecordErrorBytes - 1);
    return Recorded::kSqlError;
  }
  return StepInsert(insert_, top_level, dirpath, name, type, size, mtime);
}

Recorded FileRecorder::StepInsert(Statement& insert, const std::string& top_level, const std::string& dirpath,
                             const std::string& name, const std::string& type, int64_t size, const FileTime& mtime) {
  insert.BindText(1, top_level);
  insert.BindText(2, dirpath);
  insert.BindText(3, name);
  insert.BindText(4, type);
  insert.BindInt64(5, size);
  insert.BindInt64(6, mtime.seconds);
  insert.BindInt64(7, mtime.nanoseconds);
  int rc = insert.StepAndReset();
  if (rc == SQLITE_DONE) return Recorded::kInserted;
  // A known file's insert fails on the primary key: the caller updates it.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return Recorded::kRowExists;
  return Failed("Recording " + dirpath + name, rc);
}

}  // namespace varnotel
