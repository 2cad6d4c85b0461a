// Rows held in memory that a statement reads as a table: many rows written
// with one statement, so that they cost no statement of their own (entering
// and leaving a statement costs more than most rows do).
#pragma once

#include <cstddef>

#include <sqlite3.h>

namespace varnotel {

// The rows a statement reads through one of the functions below. The
// object must outlive the statement's step.
class MemoryRows {
 public:
  virtual ~MemoryRows() = default;
  virtual size_t Count() const = 0;
  // Sets the result of column (counted from 0, in the function's order)
  // of row.
  virtual void Column(size_t row, int column, sqlite3_context* context) const = 0;
};

// The functions, each a table of its own shape, given the rows as its one
// argument: "FROM <function>( ?n )" with BindMemoryRows at n.
//   varnotel_checksums_to_store ( key, checksum, checkedat, size, mtimens, ctimens, inode )
//   varnotel_found_files ( name, type, size, mtime, mtimens )
inline constexpr char kChecksumsToStoreFunction[] = "varnotel_checksums_to_store";
inline constexpr char kFoundFilesFunction[] = "varnotel_found_files";

// Makes the functions known to db; once for each connection, as it is
// opened. Returns the SQLite code of the first that failed.
int RegisterMemoryRows(sqlite3* db);

// Binds rows as parameter index of statement. Returns the SQLite code.
int BindMemoryRows(sqlite3_stmt* statement, int index, const MemoryRows* rows);

}  // namespace varnotel
