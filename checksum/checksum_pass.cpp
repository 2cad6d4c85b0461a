#include "checksum/checksum_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "catalogue/catalogue.h"
#include "hash/sha1.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "platform/system_calls.h"
#include "platform/worker.h"

namespace varnotel {
namespace {

bool IsSideTable(const std::string& name) { return name == "filesA" || name == "filesB"; }

// The state bound with a catalogue checksum (parameters 3 to 7).
struct CheckedAt {
  int64_t time = 0;  // mtimechecksum: seconds, taken before the file was opened
  const FileState* state = nullptr;
};

Status UpdateChecksum(Statement& statement, const std::string& checksum, int64_t key, const CheckedAt* checked_at) {
  if (!statement.ok()) return Status::Catalogue(statement.prepare_result(), statement.error_message());
  statement.BindText(1, checksum);
  statement.BindInt64(2, key);
  if (checked_at != nullptr) {
    statement.BindInt64(3, checked_at->time);
    statement.BindInt64(4, checked_at->state->size);
    statement.BindInt64(5, checked_at->state->mtime_ns);
    statement.BindInt64(6, checked_at->state->ctime_ns);
    statement.BindInt64(7, static_cast<int64_t>(checked_at->state->inode));
  }
  const int rc = statement.StepAndReset();
  if (rc != SQLITE_DONE) return Status::Catalogue(rc, statement.error_message());
  return Status();
}

}  // namespace

std::string FullPathOf(const std::string& dirpath, const std::string& name) {
  return JoinPath(dirpath, name);
}

void ChecksumBatch::RowDone() {
  if (++rows_ < kRowsPerBatch && GetTickCount() - started_ < kMillisecondsPerBatch) return;
  Commit();
  Begin();
}

void ChecksumBatch::Commit() {
  if (!open_) return;
  open_ = false;
  sqlite3* db = CatalogueConnection.load();
  int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    NoteCatalogueFailure("Storing checksums", rc);
    SearchIncomplete = true;
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
}

void ChecksumBatch::Begin() {
  rows_ = 0;
  started_ = GetTickCount();
  open_ = sqlite3_exec(CatalogueConnection.load(), "BEGIN TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ChecksumCandidate ChecksumCandidate::FromRow(const Row& row) {
  ChecksumCandidate candidate;
  // A key that is no number names no row: its update changes nothing, and
  // the file keeps no checksum.
  candidate.key = IntegerCell(row.at(0)).value_or(0);
  candidate.dirpath = row.at(1);
  candidate.filename = row.at(2);
  candidate.size = static_cast<uint64_t>(std::max<int64_t>(0, IntegerCell(row.at(3)).value_or(0)));
  candidate.checksum = row.at(4);
  candidate.keyfiles = IntegerCell(row.at(5));
  return candidate;
}

ChecksumCandidate ChecksumCandidate::FromColumns(sqlite3_stmt* row) {
  ChecksumCandidate candidate;
  candidate.key = sqlite3_column_int64(row, 0);
  candidate.dirpath = ColumnText(row, 1);
  candidate.filename = ColumnText(row, 2);
  candidate.size = static_cast<uint64_t>(std::max<int64_t>(0, sqlite3_column_int64(row, 3)));
  candidate.checksum = ColumnText(row, 4);
  if (sqlite3_column_type(row, 5) != SQLITE_NULL) candidate.keyfiles = sqlite3_column_int64(row, 5);
  return candidate;
}

std::string ChecksumCandidate::FullPath() const { return FullPathOf(dirpath, filename); }

// The two updates of a pass, prepared once for all its rows.
struct ChecksumStatements {
  explicit ChecksumStatements(const std::string& side_table)
      : side("UPDATE " + side_table + " SET checksum = ?1 WHERE key = ?2"),
        catalogue("UPDATE files SET checksum = ?1, mtimechecksum = ?3, hashedsize = ?4, hashedmtimens = ?5, "
                  "hashedctimens = ?6, hashedinode = ?7 WHERE key = ?2") {}
  Statement side;
  Statement catalogue;
};

Status StoreChecksum(ChecksumStatements& statements, int64_t key, const std::string& full_path,
                     std::optional<int64_t> keyfiles);

Status StoreChecksum(const std::string& side_table, const std::string& key, const std::string& full_path,
                     const std::string& keyfiles) {
  if (!IsSideTable(side_table)) return Status::Catalogue(SQLITE_ERROR, "no such side table");
  ChecksumStatements statements(side_table);
  return StoreChecksum(statements, IntegerCell(key).value_or(0), full_path, IntegerCell(keyfiles));
}

namespace {

// One file hashed for the pass, not yet stored.
struct HashedFile {
  int64_t checked_at = 0;
  HashedState state;
  std::string checksum;
  int result = 0;  // HashFile's result
};

void HashForPass(const std::string& full_path, HashedFile* out) {
  out->checked_at = static_cast<int64_t>(std::time(nullptr));
  out->result = HashFile(full_path, &out->checksum, &out->state);
}

// The folder of the files one thread hashes, kept open while its files
// follow one another (candidates come in catalogue order, folder by
// folder): each file is then opened by its name alone, without its path
// being looked up again. A folder that cannot be opened this way leaves
// its files to be opened by their full paths, which report why they fail.
class OpenFolder {
 public:
  void Hash(const ChecksumCandidate& candidate, HashedFile* out) {
    if (candidate.dirpath != dirpath_ || !folder_.valid()) {
      dirpath_ = candidate.dirpath;
      folder_ = UniqueFd(OpenAnyLength(dirpath_, O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    out->checked_at = static_cast<int64_t>(std::time(nullptr));
    out->result = folder_.valid() ? HashFileAt(folder_.get(), candidate.filename, &out->checksum, &out->state)
                                  : HashFile(candidate.FullPath(), &out->checksum, &out->state);
  }

 private:
  std::string dirpath_;
  UniqueFd folder_;
};

Status StoreHashed(ChecksumStatements& statements, int64_t key, std::optional<int64_t> keyfiles,
                   const HashedFile& hashed, std::vector<FreshChecksum>* fresh = nullptr) {
  if (hashed.result != 0) return Status::File(hashed.result);
  FreshChecksum kept;
  Status side;
  if (fresh != nullptr && keyfiles.has_value() && Sha1DigestFromHex(hashed.checksum, &kept.digest)) {
    kept.keyfiles = *keyfiles;
    fresh->push_back(kept);
  } else {
    side = UpdateChecksum(statements.side, hashed.checksum, key, nullptr);
  }
  Status catalogue;
  // A file changed within its file system's timestamp granularity of being
  // read could change again without its state showing it: its checksum
  // serves this search only, and the next one hashes it again.
  if (keyfiles.has_value() && hashed.state.settled) {
    CheckedAt checked_at{hashed.checked_at, &hashed.state.state};
    catalogue = UpdateChecksum(statements.catalogue, hashed.checksum, *keyfiles, &checked_at);
  }
  return !side.ok() ? side : catalogue;
}

// How many threads hash ahead of the pass. A small file costs little to
// hash but may have to be read from the disk, and a thread waiting on the
// disk leaves its core idle: one thread more than the cores keeps every
// core busy and gives the disk several reads at once. Capped, as the pass
// stores every checksum on one thread.
unsigned HashingHelpers() {
  static const unsigned helpers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u) + 1;
  return helpers;
}

// Hashes the files of a row set on helper threads ahead of the pass, which
// stores the checksums in row order and, while the next one it needs is not
// ready, hashes files itself. Opening, reading and hashing a file takes
// about twice as long as storing its checksum, and every core takes a share.
class HashAhead {
 public:
  HashAhead(const std::vector<ChecksumCandidate>& candidates, std::vector<size_t> wanted)
      : candidates_(candidates), wanted_(std::move(wanted)), hashed_(wanted_.size()), ready_(wanted_.size(), false) {
    const size_t helpers = std::min<size_t>(HashingHelpers(), wanted_.size() > 0 ? wanted_.size() - 1 : 0);
    helpers_.reserve(helpers);
    // A thread the system refuses (a process limit) leaves its share to
    // the others and to the pass, which hashes whatever nobody has taken.
    try {
      for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
  }
  ~HashAhead() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    for (std::thread& helper : helpers_) helper.join();
  }
  HashAhead(const HashAhead&) = delete;
  HashAhead& operator=(const HashAhead&) = delete;

  // The hashed file of wanted[index]; called with index 0, 1, 2, ... in turn.
  const HashedFile& Get(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ready_[index]) {
      if (next_ < wanted_.size()) {
        size_t mine = next_++;
        lock.unlock();
        Hash(mine, &caller_folder_);
        lock.lock();
        ready_[mine] = true;
      } else {
        ready_changed_.wait(lock);
      }
    }
    return hashed_[index];
  }

 private:
  void Hash(size_t index, OpenFolder* folder) { folder->Hash(candidates_[wanted_[index]], &hashed_[index]); }

  // Only the pass waits on ready_changed_, and only for the file it needs.
  void Work() {
    OpenFolder folder;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_ && next_ < wanted_.size()) {
      size_t mine = next_++;
      lock.unlock();
      Hash(mine, &folder);
      lock.lock();
      ready_[mine] = true;
      ready_changed_.notify_one();
    }
  }

  const std::vector<ChecksumCandidate>& candidates_;
  const std::vector<size_t> wanted_;
  std::vector<HashedFile> hashed_;  // each written by the thread that took it, read after ready_
  std::mutex mutex_;
  std::condition_variable ready_changed_;
  std::vector<bool> ready_;  // guarded by mutex_
  size_t next_ = 0;          // guarded by mutex_: the next file nobody has taken
  bool stop_ = false;        // guarded by mutex_
  OpenFolder caller_folder_;  // the pass's thread only
  std::vector<std::thread> helpers_;
};

}  // namespace

Status StoreChecksum(ChecksumStatements& statements, int64_t key, const std::string& full_path,
                     std::optional<int64_t> keyfiles) {
  HashedFile hashed;
  HashForPass(full_path, &hashed);
  return StoreHashed(statements, key, keyfiles, hashed);
}

bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field) {
  std::vector<ChecksumCandidate> candidates;
  candidates.reserve(rows.RowCount());
  for (size_t i = 0; i < rows.RowCount(); ++i) candidates.push_back(ChecksumCandidate::FromRow(rows.RowAt(i)));
  ChecksumProgress progress;
  progress.total = static_cast<int>(candidates.size());
  return CalcCheckSumAndUpdate(dialog, side_table, candidates, status_field, &progress);
}

namespace {

constexpr uint32_t kLogEveryMs = 5000;
constexpr uint32_t kTitleEveryMs = 250;

std::string TimeLeftText(uint32_t elapsed_ms, uint64_t done, uint64_t total) {
  if (done == 0 || elapsed_ms < 1000) return "estimating";
  const double left = static_cast<double>(elapsed_ms) / 1000.0 * static_cast<double>(total - std::min(done, total)) /
                      static_cast<double>(done);
  const long seconds = static_cast<long>(left + 0.5);
  char text[48];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "about %ld h %02ld min left", seconds / 3600, seconds / 60 % 60);
  } else if (seconds >= 60) {
    std::snprintf(text, sizeof text, "about %ld min %02ld s left", seconds / 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "about %ld s left", seconds);
  }
  return text;
}

}  // namespace

void ReportHashBytes(WindowOps* dialog, HashBytes* bytes) {
  const uint32_t now = GetTickCount();
  if (bytes->started == 0) bytes->started = now == 0 ? 1 : now;
  const uint32_t elapsed = now - bytes->started;
  const int percent =
      bytes->total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, bytes->done * 100 / bytes->total));
  if (now - bytes->last_title >= kTitleEveryMs || bytes->done >= bytes->total) {
    bytes->last_title = now;
    dialog->SetProgressTitle("hashing " + std::to_string(percent) + "%");
    if (SingleSearch && isatty(STDERR_FILENO)) {
      const std::string line = "\rvarnotel: hashing " + std::to_string(percent) + "%, " + ByteCountText(bytes->done) +
                               " of " + ByteCountText(bytes->total) + ", " +
                               TimeLeftText(elapsed, bytes->done, bytes->total) + "\033[K";
      std::fwrite(line.data(), 1, line.size(), stderr);
      bytes->terminal_line = true;
    }
  }
  if (elapsed >= kLogEveryMs && now - bytes->last_line >= kLogEveryMs) {
    bytes->last_line = now;
    LogPrintf(LogWindow, "Hashing: %s of %s done (%d%%), %s\r\n", ByteCountText(bytes->done).c_str(),
              ByteCountText(bytes->total).c_str(), percent, TimeLeftText(elapsed, bytes->done, bytes->total).c_str());
  }
}


void EndHashProgress(HashBytes* bytes) {
  if (!bytes->terminal_line) return;
  bytes->terminal_line = false;
  std::fputs("\n", stderr);
}

bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table,
                           const std::vector<ChecksumCandidate>& candidates, int status_field,
                           ChecksumProgress* progress) {
  int& done = progress->done;
  int& total = progress->total;
  if (!IsSideTable(side_table)) return true;
  std::optional<ChecksumBatch> own_batch;
  ChecksumBatch& batch = progress->batch != nullptr ? *progress->batch : own_batch.emplace();
  ChecksumStatements statements(side_table);
  std::vector<size_t> wanted;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].checksum.empty()) wanted.push_back(i);
  HashAhead hashes(candidates, wanted);
  if (progress->while_hashing) progress->while_hashing();
  size_t next_wanted = 0;
  for (const ChecksumCandidate& candidate : candidates) {
    if (StopRequested()) return false;
    const bool to_hash = candidate.checksum.empty();
    if (to_hash) {
      const HashedFile& hashed = hashes.Get(next_wanted++);
      const Status stored = StoreHashed(statements, candidate.key, candidate.keyfiles, hashed, progress->fresh);
      if (stored.ok()) {
        ++done;
        batch.RowDone();
      } else {
        // A file whose content could not be read (or kept changing) may
        // have a copy, or lack one, without anybody knowing.
        if (stored.kind() == Status::Kind::kFile) {
          SearchIncomplete = true;
          NoteUnreadItem(side_table == "filesA" ? Side::kA : Side::kB, candidate.FullPath(), stored.text());
        }
        ReportErrorText(stored.text(), "CalcCheckSumAndUpdate - ", true, candidate.FullPath());
      }
    } else {
      --total;
    }
    dialog->SetFieldText(status_field, std::to_string(done) + "/" + std::to_string(total));
    if (progress->bytes != nullptr && to_hash) {
      progress->bytes->done += candidate.size;
      ReportHashBytes(dialog, progress->bytes);
    }
  }
  return true;
}

}  // namespace varnotel
