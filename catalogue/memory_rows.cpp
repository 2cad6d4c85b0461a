#include "catalogue/memory_rows.h"

#include <new>

namespace varnotel {
namespace {

// The rows reach SQLite as a bound pointer of this type, the argument of an
// eponymous virtual table (a table-valued function): SQLite walks them as
// the outer loop of the statement.
constexpr char kRowsPointerType[] = "varnotel-memory-rows";

// A function's shape: its table, whose last column is the hidden argument.
struct Shape {
  const char* table;
  int argument_column;
};

const Shape kChecksumsToStore{
    "CREATE TABLE x ( key INTEGER, checksum TEXT, checkedat INTEGER, size INTEGER, mtimens INTEGER, ctimens INTEGER, "
    "inode INTEGER, rows HIDDEN )",
    7};
const Shape kFoundFiles{
    "CREATE TABLE x ( name TEXT, type TEXT, size INTEGER, mtime INTEGER, mtimens INTEGER, rows HIDDEN )", 5};

struct RowsTable {
  sqlite3_vtab base{};  // first: SQLite hands back a pointer to it
  const Shape* shape = nullptr;
};

struct RowsCursor {
  sqlite3_vtab_cursor base{};  // first: SQLite hands back a pointer to it
  const MemoryRows* rows = nullptr;
  size_t next = 0;
};

RowsCursor* CursorOf(sqlite3_vtab_cursor* cursor) { return reinterpret_cast<RowsCursor*>(cursor); }

int Connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** table, char**) {
  const Shape* shape = static_cast<const Shape*>(aux);
  int rc = sqlite3_declare_vtab(db, shape->table);
  if (rc != SQLITE_OK) return rc;
  RowsTable* made = new (std::nothrow) RowsTable();
  if (made == nullptr) return SQLITE_NOMEM;
  made->shape = shape;
  *table = &made->base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* table) {
  delete reinterpret_cast<RowsTable*>(table);
  return SQLITE_OK;
}

// Only a plan that hands over the rows can be used. Their number is not
// known yet: any small estimate makes them the outer loop, each row of a
// table they are joined with then found by its key.
int BestIndex(sqlite3_vtab* table, sqlite3_index_info* info) {
  const int argument = reinterpret_cast<RowsTable*>(table)->shape->argument_column;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& constraint = info->aConstraint[i];
    if (constraint.iColumn != argument || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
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
  rows->rows =
      plan == 1 && argc == 1 ? static_cast<const MemoryRows*>(sqlite3_value_pointer(argv[0], kRowsPointerType)) : nullptr;
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cursor) {
  ++CursorOf(cursor)->next;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cursor) {
  const RowsCursor* rows = CursorOf(cursor);
  return rows->rows == nullptr || rows->next >= rows->rows->Count();
}

int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* context, int column) {
  const RowsCursor* rows = CursorOf(cursor);
  rows->rows->Column(rows->next, column, context);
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

}  // namespace

int RegisterMemoryRows(sqlite3* db) {
  int rc = sqlite3_create_module_v2(db, kChecksumsToStoreFunction, &RowsModule(),
                                    const_cast<Shape*>(&kChecksumsToStore), nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_module_v2(db, kFoundFilesFunction, &RowsModule(), const_cast<Shape*>(&kFoundFiles), nullptr);
  return rc;
}

int BindMemoryRows(sqlite3_stmt* statement, int index, const MemoryRows* rows) {
  return sqlite3_bind_pointer(statement, index, const_cast<MemoryRows*>(rows), kRowsPointerType, nullptr);
}

}  // namespace varnotel
