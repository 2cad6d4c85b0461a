#include "checksum/checksum_pass.h"

#include <algorithm>
#include <atomic>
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
#include "hash/hash_pool.h"
#include "hash/sha1.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "platform/system_calls.h"
#include "platform/worker.h"

namespace varnotel {
namespace {

bool IsSideTable(const std::string& name) { return name == "filesA" || name == "filesB"; }

// The checksum of a side table row, for a candidate that has no catalogue
// row to lay it over.
Status UpdateSideChecksum(Statement& statement, const std::string& checksum, int64_t key) {
  if (!statement.ok()) return Status::Catalogue(statement.prepare_result(), statement.error_message());
  statement.BindText(1, checksum);
  statement.BindInt64(2, key);
  const int rc = statement.StepAndReset();
  if (rc != SQLITE_DONE) return Status::Catalogue(rc, statement.error_message());
  return Status();
}

}  // namespace

std::string FullPathOf(const std::string& dirpath, const std::string& name) {
  return JoinPath(dirpath, name);
}

namespace {

// A chunk is written with one statement; the connection is held for it, so
// a chunk is kept small enough not to hold up the pass's reads for long.
constexpr size_t kRowsPerChunk = 10000;
// How old a chunk may grow before it is handed over, and a transaction
// before it is committed.
constexpr uint32_t kMillisecondsPerChunk = 1000;
constexpr uint32_t kMillisecondsPerCommit = 3000;
constexpr size_t kRowsPerCommit = 200000;
// Chunks that may wait for the writing thread, which waits for the disk at
// each commit, before the pass waits for it in turn.
constexpr size_t kChunksWaiting = 8;
// How often an idle writer with a transaction open looks whether a reader
// of this process was refused by it.
constexpr int kRefusedReadLookMs = 10;

}  // namespace

// The writing side of a batch.
struct ChecksumBatch::Writer {
  Mutex mutex;
  CondVar changed;  // signalled under mutex
  std::deque<std::vector<ChecksumToStore>> waiting GUARDED_BY(mutex);  // chunks handed over, not yet taken
  bool busy GUARDED_BY(mutex) = false;  // the writing thread has a chunk or a commit in hand
  bool commit_asked GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;
  std::thread thread;  // the pass's thread only; not started: the caller's thread writes
  std::shared_mutex commits;  // held exclusively by a commit, shared by readers

  // The writing thread only (or the caller's, without one).
  std::optional<Transaction> transaction;  // the chunks written since the last commit
  std::optional<OwnWrite> own_write;       // while transaction is open
  uint32_t begun = 0;
  size_t rows_in_transaction = 0;
  bool InTransaction() const { return transaction.has_value(); }

  void Write(const std::vector<ChecksumToStore>& rows) {
    // A catalogue found damaged is kept aside as it was found: nothing more
    // is written into it (the search starts over with a fresh one).
    if (!CatalogueDamage().empty()) return;
    sqlite3* db = CatalogueConnection();
    if (!transaction && db != nullptr) {
      // Where a transaction is open on the connection already, the chunks
      // join it and are committed with it: not wrong. Without one (it could
      // not begin) each chunk is kept on its own.
      transaction.emplace(db);
      if (transaction->ok()) {
        own_write.emplace();
      } else {
        transaction.reset();
      }
      begun = GetTickCount();
      rows_in_transaction = 0;
    }
    std::string message;
    const int rc = StoreChecksums(rows, &message);
    if (rc != SQLITE_DONE) {
      NoteCatalogueFailure("Storing checksums", rc);
      MarkSearchIncomplete();
    }
    rows_in_transaction += rows.size();
    if (rows_in_transaction >= kRowsPerCommit || GetTickCount() - begun >= kMillisecondsPerCommit ||
        TakeOwnReadRefused())
      CommitNow();
  }

  void CommitNow() {
    if (!transaction) return;
    std::unique_lock<std::shared_mutex> no_reads(commits);
    if (!CatalogueDamage().empty()) {
      transaction.reset();  // rolled back: see Write
      own_write.reset();
      return;
    }
    const Status committed = transaction->Commit();  // a refused commit is rolled back
    if (!committed.ok()) {
      NoteCatalogueFailure("Storing checksums", committed.code());
      MarkSearchIncomplete();
    }
    transaction.reset();
    own_write.reset();
  }

  void Run() {
    MutexLock lock(&mutex);
    for (;;) {
      // A transaction may hold the catalogue locked (its changes outgrew
      // the page cache): a reader of this process it refuses asks for the
      // commit, which comes at once, for the pass may be waiting for that
      // read before it sends more.
      while (waiting.empty() && !commit_asked && !stop) {
        if (!InTransaction()) {
          changed.Wait(&mutex);
        } else if (!changed.WaitFor(&mutex, std::chrono::milliseconds(kRefusedReadLookMs)) && waiting.empty() &&
                   !stop && TakeOwnReadRefused()) {
          commit_asked = true;
        }
      }
      if (!waiting.empty()) {
        std::vector<ChecksumToStore> chunk = std::move(waiting.front());
        waiting.pop_front();
        busy = true;
        changed.SignalAll();
        lock.Unlock();
        Write(chunk);
        lock.Lock();
        busy = false;
      } else {
        busy = true;
        lock.Unlock();
        CommitNow();
        lock.Lock();
        busy = false;
        commit_asked = false;
        if (stop) return;
      }
      changed.SignalAll();
    }
  }
};

ChecksumBatch::ChecksumBatch() : chunk_started_(GetTickCount()), writer_(std::make_unique<Writer>()) {}

ChecksumBatch::~ChecksumBatch() {
  Commit();
  if (!writer_->thread.joinable()) return;
  {
    MutexLock lock(&writer_->mutex);
    writer_->stop = true;
    writer_->commit_asked = true;
  }
  writer_->changed.SignalAll();
  writer_->thread.join();
}

void ChecksumBatch::Add(const ChecksumToStore& row) {
  rows_.push_back(row);
  if (rows_.size() >= kRowsPerChunk || GetTickCount() - chunk_started_ >= kMillisecondsPerChunk) HandOver();
}

void ChecksumBatch::HandOver() {
  chunk_started_ = GetTickCount();
  if (rows_.empty()) return;
  Writer& writer = *writer_;
  if (!writer.thread.joinable()) {
    try {
      writer.thread = std::thread([&writer] { writer.Run(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the pass writes itself.
      writer.Write(rows_);
      rows_.clear();
      return;
    }
  }
  {
    MutexLock lock(&writer.mutex);
    while (writer.waiting.size() >= kChunksWaiting) writer.changed.Wait(&writer.mutex);
    writer.waiting.push_back(std::move(rows_));
  }
  writer.changed.SignalAll();
  rows_ = {};
  rows_.reserve(kRowsPerChunk);
}

std::shared_lock<std::shared_mutex> ChecksumBatch::HoldCommits() {
  return std::shared_lock<std::shared_mutex>(writer_->commits);
}

void ChecksumBatch::Commit() {
  Writer& writer = *writer_;
  if (!writer.thread.joinable()) {
    // Nothing handed over yet (a small pass, or one file): a thread for
    // what is left would cost more than writing it here.
    chunk_started_ = GetTickCount();
    if (!rows_.empty()) writer.Write(rows_);
    rows_.clear();
    return writer.CommitNow();
  }
  HandOver();
  MutexLock lock(&writer.mutex);
  writer.commit_asked = true;
  writer.changed.SignalAll();
  while (writer.commit_asked || !writer.waiting.empty() || writer.busy) writer.changed.Wait(&writer.mutex);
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

// The side table's update of a pass, prepared once for all its rows, when
// the first of them needs it: preparing takes the shared connection, which
// the batch's writing thread may be holding, and a pass that lays its
// checksums over the rows never needs it.
struct ChecksumStatements {
  explicit ChecksumStatements(const std::string& table) : side_table(table) {}
  Statement& Side() {
    if (!side) side = std::make_unique<Statement>("UPDATE " + side_table + " SET checksum = ?1 WHERE key = ?2");
    return *side;
  }
  std::string side_table;
  std::unique_ptr<Statement> side;
};

Status StoreChecksum(ChecksumStatements& statements, int64_t key, const std::string& full_path,
                     std::optional<int64_t> keyfiles);

// One file hashed for the pass, not yet stored.
struct HashedFile {
  int64_t checked_at = 0;
  HashedState state;
  std::array<uint8_t, 20> digest{};  // the checksum, as bytes: nothing for the helper to allocate
  int result = 0;                    // HashFile's result
};

namespace {

void HashForPass(const std::string& full_path, HashedFile* out) {
  out->checked_at = static_cast<int64_t>(std::time(nullptr));
  out->result = HashFile(full_path, nullptr, &out->state, &out->digest);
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
    out->result = HashFileAt(folder_.get(), candidate.filename, nullptr, &out->state, &out->digest);
  }

 private:
  std::string dirpath_;
  UniqueFd folder_;
};

Status StoreHashed(ChecksumStatements& statements, ChecksumBatch& batch, int64_t key,
                   std::optional<int64_t> keyfiles, const HashedFile& hashed,
                   std::vector<FreshChecksum>* fresh = nullptr) {
  if (hashed.result != 0) return Status::File(hashed.result);
  char checksum[41];
  Sha1HexOfDigest(hashed.digest, checksum);
  Status side;
  if (fresh != nullptr && keyfiles.has_value()) {
    fresh->push_back(FreshChecksum{*keyfiles, hashed.digest});
  } else {
    side = UpdateSideChecksum(statements.Side(), checksum, key);
  }
  // A file changed within its file system's timestamp granularity of being
  // read could change again without its state showing it: its checksum
  // serves this search only, and the next one hashes it again.
  if (keyfiles.has_value() && hashed.state.settled) {
    ChecksumToStore row;
    row.key = *keyfiles;
    std::copy(checksum, checksum + row.checksum.size(), row.checksum.begin());
    row.checked_at = hashed.checked_at;
    row.state = hashed.state.state;
    batch.Add(row);
  }
  return side;
}

// Items the pass has been handed that are removed from the queue at once.
constexpr size_t kItemsRemovedAtOnce = 64;

}  // namespace

// The queue's state. The items are hashed on a pool, which tells when one
// is done; the pass takes them in their order, and waits only when the one
// it needs is not done yet.
struct HashQueue::Shared {
  struct Item {
    explicit Item(const ChecksumCandidate* c) : candidate(c) {}
    const ChecksumCandidate* candidate;
    HashedFile hashed;  // written by the thread that hashed the item, read once the pool says it is done
  };

  Shared()
      : pool(
            [this](void* item, unsigned slot) {
              Item& mine = *static_cast<Item*>(item);
              folders[slot].Hash(*mine.candidate, &mine.hashed);
            },
            // A pool thread's folder is open in its own table of descriptors.
            [this](unsigned slot) { folders[slot] = OpenFolder(); }) {
    folders.resize(pool.Slots());
  }

  // One for each thread of the pool, by its slot: each keeps the folder of
  // the files it hashed last.
  std::vector<OpenFolder> folders;
  // The pass's thread only. Items stay where they are while others are
  // added behind them or the stored ones taken off the front (a deque
  // keeps them in place): the pool's threads hold them by address.
  std::deque<Item> items;
  size_t first = 0;             // the job number of items[0]
  bool front_returned = false;  // items[returned] was handed out
  size_t returned = 0;          // items at the front handed out, still kept
  HashPool pool;                // last: its threads end before the items go
};

HashQueue::HashQueue() : shared_(std::make_unique<Shared>()) {}

HashQueue::~HashQueue() = default;

void HashQueue::Add(const std::vector<ChecksumCandidate>& candidates) {
  std::vector<HashJob> jobs;
  for (const ChecksumCandidate& candidate : candidates) {
    if (!candidate.checksum.empty()) continue;
    shared_->items.emplace_back(&candidate);
    jobs.push_back(HashJob{&shared_->items.back(), candidate.size});
  }
  shared_->pool.Add(jobs);
}

const HashedFile& HashQueue::Next() {
  Shared& shared = *shared_;
  // The items handed out are forgotten a run at a time, so that the pool's
  // lock is seldom taken here.
  if (shared.front_returned) {
    shared.front_returned = false;
    if (++shared.returned == kItemsRemovedAtOnce) {
      for (size_t i = 0; i < shared.returned; ++i) shared.items.pop_front();
      shared.first += shared.returned;
      shared.returned = 0;
      shared.pool.Forget(shared.first);
    }
  }
  static const HashedFile kNotHashed = [] {
    HashedFile none;
    none.result = EINVAL;
    return none;
  }();
  // More files asked for than queued is a caller's fault; a job the pool
  // abandoned (it was stopped) was never read.
  if (shared.returned >= shared.items.size()) return kNotHashed;
  if (!shared.pool.WaitFor(shared.first + shared.returned)) return kNotHashed;
  shared.front_returned = true;
  return shared.items[shared.returned].hashed;
}

Status StoreChecksum(ChecksumStatements& statements, int64_t key, const std::string& full_path,
                     std::optional<int64_t> keyfiles) {
  HashedFile hashed;
  HashForPass(full_path, &hashed);
  ChecksumBatch batch;
  return StoreHashed(statements, batch, key, keyfiles, hashed);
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

// How often the hashing progress is shown: the checksum pass's one owner
// of process state. Atomics, any thread; tests make them short before a
// search.
struct ProgressIntervals {
  std::atomic<uint32_t> log_ms{5000};
  std::atomic<uint32_t> title_ms{250};
};
ProgressIntervals progress_intervals;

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

namespace {

// How fast the smoothed speed follows the speed of the last second: about
// the last five seconds count.
constexpr double kSpeedWeight = 0.2;

// The bytes a millisecond of the last seconds, smoothed; the first estimate
// is the average since the start.
void FollowSpeed(uint32_t now, HashBytes* bytes) {
  const uint64_t done = bytes->done.load();
  if (bytes->speed_tick == 0) {
    bytes->speed_tick = bytes->started;
    bytes->speed_done = 0;
  }
  const uint32_t span = now - bytes->speed_tick;
  if (span < progress_intervals.log_ms / 5) return;  // a second
  const double recent = static_cast<double>(done - std::min(done, bytes->speed_done)) / span;
  bytes->speed = bytes->speed == 0 ? recent : bytes->speed + kSpeedWeight * (recent - bytes->speed);
  bytes->speed_tick = now;
  bytes->speed_done = done;
}

std::string SmoothTimeLeftText(const HashBytes& bytes, uint32_t elapsed) {
  const uint64_t done = bytes.done.load();
  // Until the smoothed speed has a second behind it, the average so far.
  const double speed = bytes.speed > 0 ? bytes.speed : static_cast<double>(done) / std::max<uint32_t>(elapsed, 1);
  if (done == 0 || speed <= 0 || elapsed < progress_intervals.log_ms / 5) return "estimating";
  const double ms_left = static_cast<double>(bytes.total - std::min(done, bytes.total)) / speed;
  // As the plain estimate would give with this speed: elapsed * left / done.
  return TimeLeftText(1000, 1000, static_cast<uint64_t>(1000 + ms_left));
}

void Report(WindowOps* dialog, HashBytes* bytes, bool finished) {
  const uint32_t now = GetTickCount();
  if (bytes->started == 0) bytes->started = now == 0 ? 1 : now;
  const uint32_t elapsed = now - bytes->started;
  FollowSpeed(now, bytes);
  const uint64_t done = bytes->done.load();
  const int percent = bytes->total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, done * 100 / bytes->total));
  if (bytes->last_title == 0 || now - bytes->last_title >= progress_intervals.title_ms || finished) {
    bytes->last_title = now == 0 ? 1 : now;
    dialog->SetProgressTitle("hashing " + std::to_string(percent) + "%");
    if (SingleSearch() && isatty(STDERR_FILENO)) {
      const std::string line = "\rvarnotel: hashing " + std::to_string(percent) + "%, " + ByteCountText(done) +
                               " of " + ByteCountText(bytes->total) + ", " + SmoothTimeLeftText(*bytes, elapsed) +
                               "\033[K";
      std::fwrite(line.data(), 1, line.size(), stderr);
      bytes->terminal_line = true;
    }
  }
  if (elapsed >= progress_intervals.log_ms && now - bytes->last_line >= progress_intervals.log_ms) {
    // On the 5 s marks from the start, whenever this report comes.
    bytes->last_line = now - (now - bytes->started) % progress_intervals.log_ms;
    LogPrintf(LogWindow(), "Hashing: %s of %s done (%d%%), %s\r\n", ByteCountText(done).c_str(),
              ByteCountText(bytes->total).c_str(), percent, SmoothTimeLeftText(*bytes, elapsed).c_str());
  }
}

}  // namespace

class HashProgressTicker {
 public:
  HashProgressTicker(WindowOps* dialog, HashBytes* bytes) : dialog_(dialog), bytes_(bytes) {
    try {
      thread_ = std::thread([this] { Tick(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the pass's own reports at
      // its slices are all the progress there is.
    }
  }
  ~HashProgressTicker() {
    {
      MutexLock lock(&mutex_);
      stop_ = true;
    }
    wake_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }

 private:
  WindowOps* const dialog_;
  HashBytes* const bytes_;
  void Tick() {
    MutexLock lock(&mutex_);
    while (!stop_) {
      Report(dialog_, bytes_, false);
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(progress_intervals.title_ms);
      while (!stop_ && wake_.WaitUntil(&mutex_, next)) {
      }
    }
  }

  Mutex mutex_;
  CondVar wake_;  // signalled under mutex_
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

HashBytes::HashBytes() = default;
HashBytes::~HashBytes() = default;

void StartHashProgress(WindowOps* dialog, HashBytes* bytes) {
  bytes->started = GetTickCount();
  if (bytes->started == 0) bytes->started = 1;
  try {
    bytes->ticker = std::make_unique<HashProgressTicker>(dialog, bytes);
  } catch (const std::system_error&) {
    bytes->ticker.reset();  // reported as the work goes instead
  }
}

void SetHashProgressIntervalsForTest(uint32_t title_ms, uint32_t log_ms) {
  progress_intervals.title_ms = title_ms;
  progress_intervals.log_ms = log_ms;
}

void ReportHashBytes(WindowOps* dialog, HashBytes* bytes) {
  if (bytes->ticker == nullptr) Report(dialog, bytes, bytes->done.load() >= bytes->total);
}

void EndHashProgress(HashBytes* bytes) {
  bytes->ticker.reset();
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
      const Status stored = StoreHashed(statements, batch, candidate.key, candidate.keyfiles, hashed, progress->fresh);
      if (stored.ok()) {
        ++done;
      } else {
        // A file whose content could not be read (or kept changing) may
        // have a copy, or lack one, without anybody knowing.
        if (stored.kind() == Status::Kind::kFile) {
          MarkSearchIncomplete();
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
