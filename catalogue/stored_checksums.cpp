/*
 * Presents the caller's vector to SQLite as a table and joins it to files by key, so that a single
 * UPDATE fills the checksum columns of each matching row. SQLite fetches the values through
 * ChecksumRows while the statement steps. The vector is read in place, so it must stay unchanged
 * until StoreChecksums returns.
 */
#include "catalogue/stored_checksums.h"

#include "catalogue/catalogue.h"
#include "catalogue/memory_rows.h"

namespace varnotel {
namespace {

// The order must follow the columns of varnotel_checksums_to_store, since they are asked for by
// position.
enum ChecksumColumn { kKey, kChecksum, kCheckedAt, kSize, kMtimeNs, kCtimeNs, kInode };

class ChecksumRows : public MemoryRows {
 public:
  explicit ChecksumRows(const std::vector<ChecksumToStore>& rows) : rows_(rows) {}
  size_t Count() const override { return rows_.size(); }
  void Column(size_t index, int column, sqlite3_context* context) const override {
    const ChecksumToStore& row = rows_[index];
    switch (column) {
      case kKey: return sqlite3_result_int64(context, row.key);
      case kChecksum:
        // The array has no terminating zero, so its length is passed. SQLITE_STATIC makes SQLite
        // read the digits in place, which needs rows_ to outlive the step.
        return sqlite3_result_text(context, row.checksum.data(), static_cast<int>(row.checksum.size()), SQLITE_STATIC);
      case kCheckedAt: return sqlite3_result_int64(context, row.checked_at);
      case kSize: return sqlite3_result_int64(context, row.state.size);
      case kMtimeNs: return sqlite3_result_int64(context, row.state.mtime_ns);
      case kCtimeNs: return sqlite3_result_int64(context, row.state.ctime_ns);
      case kInode: return sqlite3_result_int64(context, static_cast<sqlite3_int64>(row.state.inode));
      default: return sqlite3_result_null(context);
    }
  }

 private:
  const std::vector<ChecksumToStore>& rows_;
};

}  // namespace

int StoreChecksums(const std::vector<ChecksumToStore>& rows, std::string* message) {
  if (rows.empty()) return SQLITE_DONE;
  // If two rows carry the same key, SQLite applies just one of them, and which one is not defined.
  static const std::string sql =
      std::string("UPDATE main.files SET checksum = c.checksum, mtimechecksum = c.checkedat, hashedsize = c.size, "
                  "hashedmtimens = c.mtimens, hashedctimens = c.ctimens, hashedinode = c.inode FROM ") +
      kChecksumsToStoreFunction + "( ?1 ) AS c WHERE files.key = c.key";
  Statement store(sql);
  if (!store.ok()) {
    *message = store.error_message();
    return store.prepare_result();
  }
  const ChecksumRows source(rows);
  BindMemoryRows(store.get(), 1, &source);
  const int rc = store.StepAndReset();
  if (rc != SQLITE_DONE) *message = store.error_message();
  return rc;
}

}  // namespace varnotel
