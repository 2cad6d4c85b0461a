// The checksum pass: checksums computed and stored for the candidate rows
// of one side table of a comparison.
#pragma once

#include <atomic>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "catalogue/row_set.h"
#include "catalogue/stored_checksums.h"
#include "platform/status.h"
#include "window/window_ops.h"

struct sqlite3_stmt;

namespace varnotel {

// One file a comparison hands to the pass, its columns named. A row set's
// rows hold them as texts in the order key, dirpath, filename, size,
// checksum, keyfiles.
struct ChecksumCandidate {
  int64_t key = 0;  // its row in the side table
  std::string dirpath;
  std::string filename;
  uint64_t size = 0;
  std::string checksum;              // empty: still to be hashed
  std::optional<int64_t> keyfiles;   // its catalogue row, when it has one

  static ChecksumCandidate FromRow(const Row& row);
  // From the current row of a statement that selects the six columns in
  // that order.
  static ChecksumCandidate FromColumns(sqlite3_stmt* row);
  std::string FullPath() const;
};

// For every row (key, dirpath, filename, size, checksum, keyfiles) whose
// checksum is empty, hashes the file and stores the checksum in the side
// table row (or the progress's fresh list) and, with the time taken just
// before the file was opened, in the catalogue row. A file that cannot be
// hashed, or that changed while it was read, is reported (log line and box)
// and keeps no checksum; the pass goes on. Writes "done/total" into
// status_field after every row. Returns false when a newer search asked the
// worker to end between two rows.
// side_table is "filesA" or "filesB". Comparison worker.
bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field);

// The count behind "done/total" when one side's candidates are handed over
// in several row sets: total starts as the number of all candidates, and
// each call goes on from where the last one left it.
// Bytes of a whole checksum phase (both sides), for the window's title,
// a log line every 5 s with an estimate of the time left, and on a
// command-line search a self-overwriting line on standard error when that
// is a terminal.
class HashProgressTicker;
struct HashBytes {
  HashBytes();
  ~HashBytes();
  std::atomic<uint64_t> done{0};  // added to by the owner while the ticker reads it
  uint64_t total = 0;
  uint32_t started = 0;     // tick of the start, or of the first report
  uint32_t last_line = 0;   // tick of the last log line
  uint32_t last_title = 0;  // tick of the last title
  bool terminal_line = false;  // the stderr line is showing
  // The speed the time left is worked out from, in bytes a millisecond,
  // smoothed over the last seconds; 0 until the first estimate.
  double speed = 0;
  uint64_t speed_done = 0;   // done at speed_tick
  uint32_t speed_tick = 0;
  std::unique_ptr<HashProgressTicker> ticker;
};

// Reports bytes->done against bytes->total from a thread of its own, from
// now until EndHashProgress: the title at once and every 250 ms, a log line
// with the time left 5 s after the start and every 5 s after that, and the
// stderr line on a terminal. The time left follows the speed of the last
// seconds, smoothed, so one large or slow file does not throw it about.
// Where no thread can be started, ReportHashBytes reports as the work goes.
// The thread that owns bytes.
void StartHashProgress(WindowOps* dialog, HashBytes* bytes);

// Called after each step of the work: reports as above, unless the
// ticker of StartHashProgress does. The thread that owns bytes.
void ReportHashBytes(WindowOps* dialog, HashBytes* bytes);

// Stops the ticker and puts the stderr line of a command-line search away
// (a new line after it), once the phase is over. The thread that owns
// bytes.
void EndHashProgress(HashBytes* bytes);

// The title's and the log lines' intervals (250 ms and 5 s). For tests,
// with no progress running.
void SetHashProgressIntervalsForTest(uint32_t title_ms, uint32_t log_ms);

// The checksums of a pass are written to the catalogue in batches, by a
// thread of the batch's own, so that the pass goes on hashing while they
// are written and their commits reach the disk. Each chunk of checksums is
// written with one statement (a statement per checksum costs more than
// hashing a small file), and each commit writes every page its rows touched
// to the journal and to the catalogue, so a page shared by many hashed
// files is best written once. What a crash loses is at most the checksums
// of the last few seconds of hashing (the open transaction and the chunks
// handed over), recomputed by the next search; a stop writes what the batch
// holds first. One batch may span the calls of a whole checksum phase, so
// that handing the candidates over in slices, or side by side, adds no
// commit. A chunk that cannot be written is noted as a refused write and
// makes the search incomplete. Its calls come from one thread at a time.
class ChecksumBatch {
 public:
  ChecksumBatch();
  ~ChecksumBatch();
  ChecksumBatch(const ChecksumBatch&) = delete;
  ChecksumBatch& operator=(const ChecksumBatch&) = delete;

  // One more checksum for the catalogue, handed to the writing thread with
  // the others once their chunk is full or old. Waits while that thread is
  // still behind by a whole chunk.
  void Add(const ChecksumToStore& row);
  // Hands over what the batch holds and returns once every checksum handed
  // over is committed (or its failure noted).
  void Commit();

  // While the lock returned lives, no commit of the batch begins: a second
  // connection reading the catalogue meanwhile is never met by a commit
  // that waits for its read to end, nor refused by one that has begun.
  // Any thread.
  std::shared_lock<std::shared_mutex> HoldCommits();

 private:
  struct Writer;
  void HandOver();
  std::vector<ChecksumToStore> rows_;  // the chunk being filled
  uint32_t chunk_started_ = 0;
  std::unique_ptr<Writer> writer_;
};

// A checksum the pass computed, by the catalogue row of its file.
struct FreshChecksum {
  int64_t keyfiles = 0;
  std::array<uint8_t, 20> digest{};
  bool operator<(const FreshChecksum& other) const { return keyfiles < other.keyfiles; }
};

struct HashedFile;

// The files of a pass, hashed on helper threads ahead of the pass, which
// stores their checksums in the order queued. The candidates of a side
// can be queued a slice at a time: the helpers go on with the next slice
// while the pass stores the end of the one before, and while it waits for
// a commit to reach the disk. The candidates queued must stay where they
// are until the pass has stored them, and the queue must end before they
// do. Comparison worker.
class HashQueue {
 public:
  HashQueue();
  ~HashQueue();
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // Queues the candidates that still need a checksum, in their order.
  void Add(const std::vector<ChecksumCandidate>& candidates);

  // The pass's side: the next file queued, once hashed (the caller hashes
  // files itself while it waits). Valid until the next call.
  const HashedFile& Next();

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

struct ChecksumProgress {
  int done = 0;
  int total = 0;
  HashBytes* bytes = nullptr;      // optional
  ChecksumBatch* batch = nullptr;  // optional: without one, each call commits its own
  // Optional: with it, the checksum of a candidate with a catalogue row is
  // added here (in the candidates' order) instead of written to its side
  // table row, which the caller then reads with these laid over it.
  std::vector<FreshChecksum>* fresh = nullptr;
  // Optional: the queue the candidates were added to. Without one, the
  // call queues them on one of its own.
  HashQueue* queue = nullptr;
};
bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table,
                           const std::vector<ChecksumCandidate>& candidates, int status_field,
                           ChecksumProgress* progress);

// The file of a row: dirpath and name with exactly one '/' between them.
std::string FullPathOf(const std::string& dirpath, const std::string& name);

}  // namespace varnotel
