// The threads that read and hash files, for the checksum pass and for
// --verify alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace varnotel {

// How many threads hash files at once: one for each processor the process
// may run on (UsableCores). Reading a small file from the page cache and
// hashing it keeps a core busy; more threads than cores only take turns on
// them, and every open and close of theirs queues on the process's one
// table of open files. Taken at the first call, unless a test set it. Any
// thread.
unsigned HashingThreads();

// Sets what HashingThreads returns; 0 puts the processors' count back.
// For tests, while nothing hashes.
void SetHashingThreadsForTest(unsigned threads);

// Makes every pool's thread start after the first `allowed` of that pool
// fail as the system fails it under a process limit (std::system_error);
// kNoThreadRefused puts it back. For tests, while nothing hashes.
inline constexpr unsigned kNoThreadRefused = ~0u;
void RefuseHashThreadsForTest(unsigned allowed);

// One file for the pool: the owner's item (which must stay where it is
// until the pool is done with it) and the bytes it is expected to hold.
struct HashJob {
  void* item = nullptr;
  uint64_t bytes = 0;
};

// A pool of hashing threads working through the jobs its owner adds, in
// their order. Jobs are numbered from 0 in the order added, across calls
// of Add. A thread takes a run of consecutive jobs at a time, of several
// files or of several megabytes, whichever comes first, so the pool's lock
// is taken once for the run; the owner waits for a job by its number, and
// while that job is not yet done it hashes, on its own thread, jobs that
// nobody has taken. The owner's thread counts as one of HashingThreads():
// the others are started as the work calls for them, up to
// HashingThreads() - 1; a thread the system refuses (a process limit) leaves
// its share to the others and to the owner, so the work is done even with
// no thread at all.
//
// Add, WaitFor, Forget and Stop are called by the owner's thread only; hash
// is called on the pool's threads and on the owner's (inside WaitFor),
// exactly once for each job that is not abandoned by a stop, and must not
// throw.
class HashPool {
 public:
  // hash(item, slot) hashes one job's item. slot is the calling thread's
  // own number, below Slots() (0 is the owner's): state it keeps from one
  // item to the next (an open folder) is kept by slot.
  using HashItem = std::function<void(void* item, unsigned slot)>;

  // Each pool thread opens and closes its files in a table of descriptors
  // of its own (TakeOwnDescriptorTable): what its slot keeps open must be
  // closed on that thread, by let_go(slot), which each pool thread calls
  // last (never for slot 0, the owner's).
  using LetGo = std::function<void(unsigned slot)>;
  explicit HashPool(HashItem hash, LetGo let_go = nullptr);
  // Stops, and returns once every thread of the pool has ended.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // The number of slots (threads that may call hash, the owner's among
  // them).
  unsigned Slots() const;

  // Queues jobs behind those already queued.
  void Add(const std::vector<HashJob>& jobs);

  // Returns true once job `number` has been hashed; false when it never
  // will be (never added, or abandoned by Stop). What hash wrote for the
  // job is visible to the caller once this returned true.
  bool WaitFor(size_t number);

  // The jobs below number are not waited for again; their places are
  // freed. Each must have been waited for with success.
  void Forget(size_t below);

  // Every thread ends the run in hand after the file it is hashing: the
  // jobs it has not begun are abandoned, and no more are taken.
  void Stop();

  // The threads started so far, the owner's not counted. For tests.
  size_t ThreadsStarted() const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace varnotel
