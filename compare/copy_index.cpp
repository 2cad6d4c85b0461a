#include "compare/copy_index.h"

#include <algorithm>
#include <string_view>

#include "hash/sha1.h"

namespace varnotel {
namespace {

template <typename T>
bool Holds(const std::vector<T>& values, const T& value) {
  return std::binary_search(values.begin(), values.end(), value);
}

}  // namespace

StoredChecksum StoredChecksum::FromColumn(const unsigned char* text, int length) {
  StoredChecksum checksum;
  if (text == nullptr) return checksum;
  const std::string_view view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  if (Sha1DigestFromHex(view, &checksum.digest)) {
    checksum.kind = Kind::kDigest;
    return checksum;
  }
  checksum.kind = Kind::kText;
  checksum.digest = {};
  checksum.text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
  return checksum;
}

void CopyIndex::Reserve(size_t rows) {
  sizes_.reserve(rows);
  size_times_.reserve(rows);
}

void CopyIndex::Add(const SideRow& b) {
  if (b.odd) return;
  sizes_.push_back(b.size);
  if (b.has_mtime) {
    size_times_.emplace_back(b.size, b.mtime);
    if (!b.checksum.present()) unhashed_size_times_.emplace_back(b.size, b.mtime);
  }
  if (b.checksum.kind == StoredChecksum::Kind::kDigest) size_digests_.push_back({b.size, b.checksum.digest});
  if (b.checksum.kind == StoredChecksum::Kind::kText) size_texts_.emplace_back(b.size, b.checksum.text);
}

void CopyIndex::Seal() {
  SortUnique(&sizes_);
  SortUnique(&size_times_);
  SortUnique(&unhashed_size_times_);
  SortUnique(&size_digests_);
  SortUnique(&size_texts_);
}

bool CopyIndex::HasSize(int64_t size) const { return Holds(sizes_, size); }

bool CopyIndex::Copied(const SideRow& a, bool full) const {
  if (a.odd) return false;
  const bool by_checksum =
      (a.checksum.kind == StoredChecksum::Kind::kDigest && Holds(size_digests_, SizeDigest{a.size, a.checksum.digest})) ||
      (a.checksum.kind == StoredChecksum::Kind::kText && Holds(size_texts_, SizeText{a.size, a.checksum.text}));
  if (by_checksum || full || !a.has_mtime) return by_checksum;
  const SizeTime size_time{a.size, a.mtime};
  return (!a.checksum.present() && Holds(size_times_, size_time)) || Holds(unhashed_size_times_, size_time);
}

int ReadSideRows(const std::string& sql, const std::function<void(const SideRow&)>& row, std::string* message) {
  Statement statement(sql);
  return ReadSideRows(statement, row, message);
}

int ReadSideRows(Statement& statement, const std::function<void(const SideRow&)>& row, std::string* message) {
  if (!statement.ok()) {
    *message = statement.error_message();
    return statement.prepare_result();
  }
  sqlite3_stmt* stmt = statement.get();
  sqlite3* db = sqlite3_db_handle(stmt);
  ConnectionLock lock(db);
  SideRow side_row;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int size_type = sqlite3_column_type(stmt, 1);
    const int mtime_type = sqlite3_column_type(stmt, 2);
    const int checksum_type = sqlite3_column_type(stmt, 3);
    side_row.odd = size_type != SQLITE_INTEGER || (mtime_type != SQLITE_INTEGER && mtime_type != SQLITE_NULL) ||
                   (checksum_type != SQLITE_TEXT && checksum_type != SQLITE_NULL);
    side_row.keyfiles = sqlite3_column_int64(stmt, 0);
    side_row.size = sqlite3_column_int64(stmt, 1);
    side_row.has_mtime = mtime_type == SQLITE_INTEGER;
    side_row.mtime = sqlite3_column_int64(stmt, 2);
    const unsigned char* text = checksum_type == SQLITE_TEXT ? sqlite3_column_text(stmt, 3) : nullptr;
    side_row.checksum = StoredChecksum::FromColumn(text, sqlite3_column_bytes(stmt, 3));
    row(side_row);
  }
  if (rc != SQLITE_DONE) *message = sqlite3_errmsg(db);
  sqlite3_reset(stmt);
  return rc;
}

}  // namespace varnotel
