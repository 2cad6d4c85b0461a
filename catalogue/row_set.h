// Row sets: every row of one query's result, every value as the bytes that
// SQLite stores (NULL as the empty text, integers as decimal text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnotel {

using Row = std::vector<std::string>;

// Owns its rows; rows are held by pointer, so reordering moves pointers.
class CArrayArraysStrings {
 public:
  size_t RowCount() const { return rows_.size(); }
  const Row& RowAt(size_t i) const { return *rows_[i]; }
  const std::string& Cell(size_t row, size_t column) const { return (*rows_[row])[column]; }
  void Append(Row row) { rows_.push_back(std::make_unique<Row>(std::move(row))); }

 private:
  std::vector<std::unique_ptr<Row>> rows_;
};

using RowSetPtr = std::unique_ptr<CArrayArraysStrings>;

// A row set's integer text (decimal, as SQLite writes it) as a number; an
// empty or malformed text, or one out of range, gives nothing.
std::optional<int64_t> IntegerCell(std::string_view text);

// Runs the first statement of sql on CatalogueConnection and returns every
// row it delivers; never null. A statement that cannot be prepared gives an
// empty set; one that fails while its rows are read gives the rows read
// before the failure. Nothing is reported; when result_code is given it
// receives SQLITE_DONE for a complete result, else the failing code.
RowSetPtr RunRowQuery(const std::string& sql, int* result_code = nullptr);

// Releases a row set with its rows; null is allowed. The pointer is left
// null.
void FreeRowSet(RowSetPtr& rows);

}  // namespace varnotel
