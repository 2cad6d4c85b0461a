#include "checksum/checksum_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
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

// One file hashed for the pass, not yet stored.
struct HashedFile {
  int64_t checked_at = 0;
  HashedState state;
  std::string checksum;              // 40 hex digits
  std::array<uint8_t, 20> digest{};  // the same as bytes
  int result = 0;                    // HashFile's result
};

namespace {

void HashForPass(const std::string& full_path, HashedFile* out) {
  out->checked_at = static_cast<int64_t>(std::time(nullptr));
  out->result = HashFile(full_path, &out->checksum, &out->state, &out->digest);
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
    if (!folder_.valid()) return HashForPass(candidate.FullPath(), out);
    out->checked_at = static_cast<int64_t>(std::time(nullptr));
    out->result = HashFileAt(folder_.get(), candidate.filename, &out->checksum, &out->state, &out->digest);
  }

 private:
  std::string dirpath_;
  UniqueFd folder_;
};

Status StoreHashed(ChecksumStatements& statements, int64_t key, std::optional<int64_t> keyfiles,
                   const HashedFile& hashed, std::vector<FreshChecksum>* fresh = nullptr) {
  if (hashed.result != 0) return Status::File(hashed.result);
  Status side;
  if (fresh != nullptr && keyfiles.has_value()) {
    fresh->push_back(FreshChecksum{*keyfiles, hashed.digest});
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

}  // namespace

// The queue's state, shared by the pass and the helpers. Opening, reading
// and hashing a small file takes about twice as long as storing its
// checksum, and every core takes a share.
struct HashQueue::Shared {
  struct Item {
    const ChecksumCandidate* candidate;
    HashedFile hashed;   // written by the thread that took the item, read once ready
    bool ready = false;  // guarded by mutex
  };

  // Takes the next item nobody has taken, if any; called with mutex held.
  Item* Take() {
    if (next - first >= items.size()) return nullptr;
    return &items[next++ - first];
  }

  // Only the pass waits on ready_changed, and only for the file it needs;
  // helpers wait on work_added when every queued file is taken.
  void Work() {
    OpenFolder folder;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      Item* mine = Take();
      if (mine == nullptr) {
        work_added.wait(lock);
        continue;
      }
      lock.unlock();
      folder.Hash(*mine->candidate, &mine->hashed);
      lock.lock();
      mine->ready = true;
      ready_changed.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable ready_changed;
  std::condition_variable work_added;
  // Items stay where they are while others are added behind them or the
  // stored ones taken off the front (a deque keeps them in place).
  std::deque<Item> items;   // guarded by mutex
  size_t first = 0;         // guarded by mutex: the number of items taken off the front
  size_t next = 0;          // guarded by mutex: the number of the next item nobody has taken
  bool front_returned = false;  // the pass's thread only: items.front() was handed out
  bool stop = false;        // guarded by mutex
  OpenFolder pass_folder;   // the pass's thread only
  std::vector<std::thread> helpers;  // the pass's thread only
};

HashQueue::HashQueue() : shared_(std::make_unique<Shared>()) {}

HashQueue::~HashQueue() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work_added.notify_all();
  for (std::thread& helper : shared_->helpers) helper.join();
}

void HashQueue::Add(const std::vector<ChecksumCandidate>& candidates) {
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const ChecksumCandidate& candidate : candidates)
      if (candidate.checksum.empty()) shared_->items.push_back(Shared::Item{&candidate, {}, false});
    waiting = shared_->first + shared_->items.size() - shared_->next;
  }
  shared_->work_added.notify_all();
  // Helpers are started as the work calls for them: the pass hashes too,
  // so a single file needs none. A thread the system refuses (a process
  // limit) leaves its share to the others and to the pass, which hashes
  // whatever nobody has taken.
  const size_t wanted = std::min<size_t>(HashingHelpers(), waiting > 0 ? waiting - 1 : 0);
  try {
    while (shared_->helpers.size() < wanted) shared_->helpers.emplace_back([shared = shared_.get()] { shared->Work(); });
  } catch (const std::system_error&) {
  }
}

const HashedFile& HashQueue::Next() {
  Shared& shared = *shared_;
  std::unique_lock<std::mutex> lock(shared.mutex);
  if (shared.front_returned) {
    shared.items.pop_front();
    ++shared.first;
    shared.front_returned = false;
  }
  if (shared.items.empty()) {  // more files asked for than queued: a caller's fault
    static const HashedFile kNothingQueued = [] {
      HashedFile none;
      none.result = EINVAL;
      return none;
    }();
    return kNothingQueued;
  }
  while (!shared.items.front().ready) {
    if (Shared::Item* mine = shared.Take()) {
      lock.unlock();
      shared.pass_folder.Hash(*mine->candidate, &mine->hashed);
      lock.lock();
      mine->ready = true;
    } else {
      shared.ready_changed.wait(lock);
    }
  }
  shared.front_returned = true;
  return shared.items.front().hashed;
}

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
  std::optional<HashQueue> own_queue;
  HashQueue* queue = progress->queue;
  if (queue == nullptr) {
    queue = &own_queue.emplace();
    queue->Add(candidates);
  }
  for (const ChecksumCandidate& candidate : candidates) {
    if (StopRequested()) return false;
    const bool to_hash = candidate.checksum.empty();
    if (to_hash) {
      const HashedFile& hashed = queue->Next();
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
