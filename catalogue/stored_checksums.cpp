#include "catalogue/stored_checksums.h"

#include <new>

#include "catalogue/catalogue.h"

namespace varnotel {
namespace {

// The rows reach SQLite through a table-valued function over the caller's
// vector, handed over as a bound pointer of this type: one UPDATE then
// walks them and finds each file's row by its key. A row by row UPDATE
// spends most of its time entering and leaving the statement, not on the
// row.
constexpr char kRowsPointerType[] = "varnotel-checksums-to-store";
constexpr char kRowsFunction[] = "varnotel_checksums_to_store";

enum RowColumn { kKey, kChecksum, kCheckedAt, kSize, kMtimeNs, kCtimeNs, kInode, kRowsArgument };

struct RowsCursor {
  sqlite3_vtab_cursor base{};  // first: SQLite hands back a pointer to it
  const std::vector<ChecksumToStore>* rows = nullptr;
  size_t next = 0;
};

RowsCursor* CursorOf(sqlite3_vtab_cursor* cursor) { return reinterpret_cast<RowsCursor*>(cursor); }

int Connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** table, char**) {
  int rc = sqlite3_declare_vtab(db,
                                "CREATE TABLE x ( key INTEGER, checksum TEXT, checkedat INTEGER, size INTEGER, "
                                "mtimens INTEGER, ctimens INTEGER, inode INTEGER, rows HIDDEN )");
  if (rc != SQLITE_OK) return rc;
  *table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (*table == nullptr) return SQLITE_NOMEM;
  **table = sqlite3_vtab{};
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* table) {
  sqlite3_free(table);
  return SQLITE_OK;
}

// Only a plan that hands over the rows can be used. Their number is not
// known yet: any small estimate makes them the outer loop, each file's row
// then found by its key.
int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn != kRowsArgument || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!constraint.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 10;
    info->estimatedRows = 10;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** cursor) {
  RowsCursor* opened = new (std::nothrow) RowsCursor();
  if (opened == nullptr) return SQLITE_NOMEM;
  *cursor = &opened->base;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cursor) {
  delete CursorOf(cursor);
  return SQLITE_OK;
}

int Filter(sqlite3_vtab_cursor* cursor, int plan, const char*, int argc, sqlite3_value** argv) {
  RowsCursor* rows = CursorOf(cursor);
  rows->next = 0;
  rows->rows = plan == 1 && argc == 1
                   ? static_cast<const std::vector<ChecksumToStore>*>(sqlite3_value_pointer(argv[0], kRowsPointerType))
                   : nullptr;
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cursor) {
  ++CursorOf(cursor)->next;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cursor) {
  const RowsCursor* rows = CursorOf(cursor);
  return rows->rows == nullptr || rows->next >= rows->rows->size();
}

int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
  const RowsCursor* rows = CursorOf(cursor);
  const ChecksumToStore& row = (*rows->rows)[rows->next];
  switch (column) {
    case kKey: sqlite3_result_int64(context, row.key); break;
    case kChecksum:
      sqlite3_result_text(context, row.checksum.data(), static_cast<int>(row.checksum.size()), SQLITE_STATIC);
      break;
    case kCheckedAt: sqlite3_result_int64(context, row.checked_at); break;
    case kSize: sqlite3_result_int64(context, row.state.size); break;
    case kMtimeNs: sqlite3_result_int64(context, row.state.mtime_ns); break;
    case kCtimeNs: sqlite3_result_int64(context, row.state.ctime_ns); break;
    case kInode: sqlite3_result_int64(context, static_cast<sqlite3_int64>(row.state.inode)); break;
    default: sqlite3_result_null(context); break;
  }
  return SQLITE_OK;
}

int RowId(sqlite3_vtab_cursor* cursor, sqlite3_int64* row_id) {
  *row_id = static_cast<sqlite3_int64>(CursorOf(cursor)->next);
  return SQLITE_OK;
}

// Eponymous only (no xCreate): it exists in every connection it is
// registered with, as a function, and never in the catalogue file.
const sqlite3_module& RowsModule() {
  static const sqlite3_module module = [] {
    sqlite3_module m{};
    m.xConnect = Connect;
    m.xBestIndex = BestIndex;
    m.xDisconnect = Disconnect;
    m.xOpen = Open;
    m.xClose = Close;
    m.xFilter = Filter;
    m.xNext = Next;
    m.xEof = Eof;
    m.xColumn = Column;
    m.xRowid = RowId;
    return m;
  }();
  return module;
}

const std::string& StoreSql() {
  static const std::string sql =
      std::string("UPDATE main.files SET checksum = c.checksum, mtimechecksum = c.checkedat, hashedsize = c.size, "
                  "hashedmtimens = c.mtimens, hashedctimens = c.ctimens, hashedinode = c.inode FROM ") +
      kRowsFunction + "( ?1 ) AS c WHERE files.key = c.key";
  return sql;
}

}  // namespace

int RegisterChecksumRows(sqlite3* db) { return sqlite3_create_module_v2(db, kRowsFunction, &RowsModule(), nullptr, nullptr); }

int StoreChecksums(const std::vector<ChecksumToStore>& rows, std::string* message) {
  if (rows.empty()) return SQLITE_DONE;
  Statement store(StoreSql());
  if (!store.ok()) {
    *message = store.error_message();
    return store.prepare_result();
  }
  sqlite3_bind_pointer(store.get(), 1, const_cast<std::vector<ChecksumToStore>*>(&rows), kRowsPointerType, nullptr);
  const int rc = store.StepAndReset();
  if (rc != SQLITE_DONE) *message = store.error_message();
  return rc;
}

}  // namespace varnotel
