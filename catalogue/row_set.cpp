/*
 * Runs a query to its end and copies its result into memory as text, whose integer cells can be
 * parsed back into numbers.
 */
#include "catalogue/row_set.h"

#include <algorithm>
#include <charconv>

#include "catalogue/catalogue.h"

namespace varnotel {

std::optional<int64_t> IntegerCell(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // For "12a" from_chars succeeds with 12 and stops at the a; only comparing stop with end rejects
  // it.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

RowSetPtr RunRowQuery(const std::string& sql, int* result_code) {
  auto rows = std::make_unique<CArrayArraysStrings>();
  Statement query(sql);
  const int columns = query.ok() ? sqlite3_column_count(query.get()) : 0;
  const int rc = query.ForEachRow([&](sqlite3_stmt* stmt) {
    Row row(static_cast<size_t>(columns));
    for (int j = 0; j < columns; ++j) row[static_cast<size_t>(j)] = ColumnText(stmt, j);
    rows->Append(std::move(row));
  });
  // A partial set looks like a complete one, so only this code tells them apart.
  if (result_code != nullptr) *result_code = rc;
  return rows;
}

void FreeRowSet(RowSetPtr& rows) { rows.reset(); }

}  // namespace varnotel
