#include "scan/rows_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace varnotel {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

int ReadDirectoryRows(Statement& statement, const std::string& dirpath, DirectoryRows* rows) {
  statement.BindText(1, dirpath);
  const int rc = statement.ForEachRow([rows](sqlite3_stmt* stmt) {
    DirectoryRows::Row row;
    row.key = sqlite3_column_int64(stmt, 0);
    row.size = sqlite3_column_int64(stmt, 2);
    row.has_mtime = sqlite3_column_type(stmt, 3) != SQLITE_NULL;
    row.mtime = sqlite3_column_int64(stmt, 3);
    row.has_checksum = sqlite3_column_int(stmt, 4) != 0;
    row.has_state = sqlite3_column_type(stmt, 5) != SQLITE_NULL && sqlite3_column_type(stmt, 6) != SQLITE_NULL &&
                    sqlite3_column_type(stmt, 7) != SQLITE_NULL && sqlite3_column_type(stmt, 8) != SQLITE_NULL;
    row.hashed = {sqlite3_column_int64(stmt, 5), sqlite3_column_int64(stmt, 6), sqlite3_column_int64(stmt, 7),
                  static_cast<uint64_t>(sqlite3_column_int64(stmt, 8))};
    rows->rows.emplace(ColumnText(stmt, 1), row);
  });
  if (rc != SQLITE_DONE) rows->rows.clear();
  return rc;
}

RowsAhead::RowsAhead(CatalogueReader reader) : reader_(std::move(reader)), load_(kDirectoryRowsSql, reader_.get()) {
  if (!load_.ok()) return;
  // Rows of neighbouring directories share pages: a cache of some size
  // keeps them from being read from the file again.
  sqlite3_exec(reader_.get(), "PRAGMA cache_size = -16384;", nullptr, nullptr, nullptr);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
  }
}

RowsAhead::~RowsAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RowsAhead::Ask(const std::vector<std::string>& dirpaths) {
  if (!thread_.joinable() || dirpaths.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = dirpaths.rbegin(); it != dirpaths.rend(); ++it) asked_.push_back({next_turn_++, *it});
  }
  changed_.notify_all();
}

bool RowsAhead::Take(const std::string& dirpath, DirectoryRows* rows) {
  if (!thread_.joinable()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return reading_ != dirpath; });
  auto ready = ready_.find(dirpath);
  if (ready != ready_.end()) {
    rows->rows = std::move(ready->second.rows.rows);
    ready_.erase(ready);
    changed_.notify_all();
    return true;
  }
  // Not read yet: the caller reads it now. It lies near the top.
  for (auto it = asked_.rbegin(); it != asked_.rend(); ++it) {
    if (it->dirpath == dirpath) {
      asked_.erase(std::next(it).base());
      break;
    }
  }
  return false;
}

void RowsAhead::ForgetBelow(const std::string& dirpath) {
  if (!thread_.joinable()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Everything asked below dirpath was asked after dirpath was entered;
  // what lies below it in the order of turns may have been put back there.
  std::erase_if(asked_, [&](const Asked& asked) { return StartsWith(asked.dirpath, dirpath); });
  for (auto it = ready_.lower_bound(dirpath); it != ready_.end() && StartsWith(it->first, dirpath);)
    it = ready_.erase(it);
  if (!reading_.empty() && StartsWith(reading_, dirpath)) reading_forgotten_ = true;
  changed_.notify_all();
}

void RowsAhead::PutBack(Asked asked) {
  auto at = std::lower_bound(asked_.begin(), asked_.end(), asked.turn,
                             [](const Asked& a, uint64_t turn) { return a.turn < turn; });
  asked_.insert(at, std::move(asked));
}

void RowsAhead::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Read the next directory when there is room, or when it comes before
    // one read already, which then gives way.
    auto last_needed = [this] {
      auto last = ready_.begin();
      for (auto it = ready_.begin(); it != ready_.end(); ++it)
        if (it->second.turn < last->second.turn) last = it;
      return last;
    };
    changed_.wait(lock, [&] {
      return stop_ || (!asked_.empty() &&
                       (ready_.size() < kDirectoriesAhead || last_needed()->second.turn < asked_.back().turn));
    });
    if (stop_) return;
    if (ready_.size() >= kDirectoriesAhead) {
      auto last = last_needed();
      PutBack({last->second.turn, last->first});
      ready_.erase(last);
    }
    const uint64_t turn = asked_.back().turn;
    reading_ = std::move(asked_.back().dirpath);
    asked_.pop_back();
    reading_forgotten_ = false;
    lock.unlock();
    DirectoryRows rows;
    // A read refused (a lock the second connection may not wait for) or
    // failed leaves the directory to the walk, which reads it itself.
    const bool read = ReadDirectoryRows(load_, reading_, &rows) == SQLITE_DONE;
    lock.lock();
    if (read && !reading_forgotten_) ready_.emplace(reading_, Ready{turn, std::move(rows)});
    reading_.clear();
    changed_.notify_all();
  }
}

}  // namespace varnotel
