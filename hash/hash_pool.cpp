#include "hash/hash_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <system_error>
#include <thread>

#include "hash/hashing_state.h"
#include "platform/mutex.h"
#include "platform/cores.h"
#include "platform/platform.h"

namespace varnotel {
namespace {

// A run a thread takes: at most this many files, and no more files once it
// holds this many bytes. Past a few dozen small files the lock costs
// nothing next to reading them; past a few megabytes a run would keep its
// files from the owner, which waits for them in order, for longer than it
// takes to store what came before.
constexpr size_t kMostFilesTaken = 64;
constexpr uint64_t kMostBytesTaken = 8u << 20;
// While little is left, runs are shorter, so that the threads end together
// rather than one of them going on alone with a long run.
constexpr size_t kFewestFilesTaken = 2;

constexpr size_t kNoJobAwaited = std::numeric_limits<size_t>::max();

}  // namespace

unsigned HashingThreads() {
  const unsigned set = Hashing.threads_for_test.load();
  if (set > 0) return set;
  static const unsigned cores = UsableCores();
  return cores;
}

void SetHashingThreadsForTest(unsigned threads) { Hashing.threads_for_test.store(threads); }

void RefuseHashThreadsForTest(unsigned allowed) { Hashing.threads_allowed.store(allowed); }

// Lock order: mutex is the only lock; hash is never called with it held.
struct HashPool::Shared {
  struct Job {
    Job(const HashJob& job, size_t n) : item(job.item), bytes(job.bytes), number(n) {}
    void* item;
    uint64_t bytes;
    size_t number;
    std::atomic<bool> done{false};  // stored by the thread that hashed it, once hash returned
  };

  Shared(HashItem h, HashPool::LetGo l) : hash(std::move(h)), let_go(std::move(l)), slots(HashingThreads()) {}

  // The job of that number, or null when it was forgotten or never added.
  // The owner's thread only: it alone changes jobs and first (under the
  // mutex), so its own reads need no lock.
  Job* OwnersJob(size_t number) NO_THREAD_SAFETY_ANALYSIS {
    if (number < first || number >= first + jobs.size()) return nullptr;
    return &jobs[number - first];
  }

  // Takes a run of jobs nobody has taken, in their order, and returns how
  // many went into *run.
  size_t Take(size_t most, std::array<Job*, kMostFilesTaken>* run) REQUIRES(mutex) {
    size_t taken = 0;
    uint64_t bytes = 0;
    while (taken < most && next < first + jobs.size() && bytes < kMostBytesTaken) {
      Job& job = jobs[next - first];
      (*run)[taken++] = &job;
      bytes += job.bytes;
      ++next;
    }
    return taken;
  }

  // The run a pool thread takes now: a share of what nobody has taken, so
  // that every thread gets several runs of it.
  size_t RunLength() const REQUIRES(mutex) {
    const size_t unclaimed = first + jobs.size() - next;
    const size_t share = unclaimed / (2 * slots);
    return std::clamp(share, kFewestFilesTaken, kMostFilesTaken);
  }

  // Hashes the jobs of a run on the thread of slot, unless a stop comes
  // first.
  void HashRun(const std::array<Job*, kMostFilesTaken>& run, size_t taken, unsigned slot) {
    for (size_t i = 0; i < taken; ++i) {
      if (stopping.load(std::memory_order_relaxed)) return;
      Job& job = *run[i];
      hash(job.item, slot);
      // Once done is stored the owner may forget the job and free it: its
      // number is read before.
      const size_t number = job.number;
      job.done.store(true);
      // Seen together with the owner's store of awaited, in either order
      // (both sequentially consistent): the owner either finds the job done
      // or is woken here.
      if (awaited.load() == number) {
        MutexLock lock(&mutex);
        job_done.Signal();
      }
    }
  }

  void Work(unsigned slot) {
    // Every open and close of the process's one table takes its lock: the
    // threads would queue on it for each small file.
    TakeOwnDescriptorTable();
    {
      std::array<Job*, kMostFilesTaken> run{};
      MutexLock lock(&mutex);
      while (!stopping.load()) {
        const size_t taken = Take(RunLength(), &run);
        if (taken == 0) {
          work_added.Wait(&mutex);
          continue;
        }
        lock.Unlock();
        HashRun(run, taken, slot);
        lock.Lock();
      }
    }
    if (let_go) let_go(slot);
  }

  const HashItem hash;
  const HashPool::LetGo let_go;
  const unsigned slots;
  Mutex mutex;
  CondVar work_added;  // jobs added, or a stop
  CondVar job_done;    // the awaited job is done
  // Jobs stay where they are while others are added behind them or the
  // forgotten ones taken off the front (a deque keeps them in place). The
  // owner changes jobs only with mutex held, and so reads it without
  // (OwnersJob).
  std::deque<Job> jobs GUARDED_BY(mutex);
  size_t first GUARDED_BY(mutex) = 0;  // the number of jobs[0]
  size_t next GUARDED_BY(mutex) = 0;   // the number of the first job nobody has taken
  std::atomic<bool> stopping{false};
  std::atomic<size_t> awaited{kNoJobAwaited};  // the number of the job the owner waits for
  std::vector<std::thread> threads;  // the owner's thread only
  bool refused = false;              // the owner's thread only: the system refused a thread
};

HashPool::HashPool(HashItem hash, LetGo let_go)
    : shared_(std::make_unique<Shared>(std::move(hash), std::move(let_go))) {}

HashPool::~HashPool() {
  Stop();
  for (std::thread& thread : shared_->threads) thread.join();
}

unsigned HashPool::Slots() const { return shared_->slots; }

size_t HashPool::ThreadsStarted() const { return shared_->threads.size(); }

void HashPool::Add(const std::vector<HashJob>& jobs) {
  Shared& shared = *shared_;
  size_t unclaimed = 0;
  {
    MutexLock lock(&shared.mutex);
    for (const HashJob& job : jobs) shared.jobs.emplace_back(job, shared.first + shared.jobs.size());
    unclaimed = shared.first + shared.jobs.size() - shared.next;
  }
  shared.work_added.SignalAll();
  // A thread for every few files, up to the slots: a single file is
  // hashed by the owner while it waits for it, with no thread started.
  const size_t wanted =
      std::min<size_t>(shared.slots - 1, unclaimed > 0 ? (unclaimed - 1 + kFewestFilesTaken - 1) / kFewestFilesTaken : 0);
  while (!shared.refused && shared.threads.size() < wanted) {
    const auto slot = static_cast<unsigned>(shared.threads.size() + 1);
    try {
      if (shared.threads.size() >= Hashing.threads_allowed.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      shared.threads.emplace_back([&shared, slot] { shared.Work(slot); });
    } catch (const std::system_error&) {
      // A process limit: later attempts would fail the same way.
      shared.refused = true;
    }
  }
}

bool HashPool::WaitFor(size_t number) {
  Shared& shared = *shared_;
  Shared::Job* job = shared.OwnersJob(number);
  if (job == nullptr) return false;
  Shared::Job& awaited = *job;
  if (awaited.done.load()) return true;
  std::array<Shared::Job*, kMostFilesTaken> run{};
  MutexLock lock(&shared.mutex);
  while (!awaited.done.load()) {
    if (shared.stopping.load()) return false;
    // The owner takes one file at a time, so that it is back for the
    // awaited job as soon as that is done.
    const size_t taken = shared.Take(1, &run);
    if (taken > 0) {
      lock.Unlock();
      shared.HashRun(run, taken, 0);
      lock.Lock();
      continue;
    }
    shared.awaited.store(number);
    if (!awaited.done.load()) shared.job_done.Wait(&shared.mutex);
    shared.awaited.store(kNoJobAwaited);
  }
  return true;
}

void HashPool::Forget(size_t below) {
  Shared& shared = *shared_;
  MutexLock lock(&shared.mutex);
  // A job not done may still be in a thread's hands: it stays.
  while (shared.first < below && !shared.jobs.empty() && shared.jobs.front().done.load()) {
    shared.jobs.pop_front();
    ++shared.first;
  }
}

void HashPool::Stop() {
  {
    MutexLock lock(&shared_->mutex);
    shared_->stopping.store(true);
  }
  shared_->work_added.SignalAll();
}

}  // namespace varnotel
