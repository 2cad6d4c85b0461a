// The hashing pool: every job hashed once whatever threads the system
// gives, the owner waiting in order, a stop that ends a run early, and the
// thread count taken from the processors the process may use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hash/hash_pool.h"
#include "platform/cores.h"
#include "platform/platform.h"

namespace varnotel {
namespace {

struct CountedJob {
  std::atomic<int> hashed{0};
  std::atomic<unsigned> slot{~0u};
};

// Puts the process-wide settings back whatever a test did.
class HashPoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHashingThreadsForTest(0);
    RefuseHashThreadsForTest(kNoThreadRefused);
  }
};

// With the threads asked for, none, or fewer than asked for (the system
// refusing the rest), each job is hashed exactly once, by a thread of a
// slot below Slots(), and is done when WaitFor says so. Jobs come in
// several Adds, some of many bytes, so runs end by count and by bytes.
TEST_F(HashPoolTest, EveryJobHashedOnceWhateverThreadsTheSystemGives) {
  struct Case {
    const char* name;
    unsigned threads;
    unsigned allowed;  // threads the system lets a pool start
  };
  const Case cases[] = {
      {"one thread: the owner alone", 1, kNoThreadRefused},
      {"four threads", 4, kNoThreadRefused},
      {"seven threads, none started", 7, 0},
      {"seven threads, two started", 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetHashingThreadsForTest(c.threads);
    RefuseHashThreadsForTest(c.allowed);
    constexpr size_t kJobs = 3000;
    std::vector<CountedJob> jobs(kJobs);
    {
      HashPool pool([](void* item, unsigned slot) {
        auto& job = *static_cast<CountedJob*>(item);
        job.slot.store(slot);
        job.hashed.fetch_add(1);
      });
      ASSERT_EQ(pool.Slots(), c.threads);
      size_t queued = 0;
      for (size_t add : {1u, 999u, 2000u}) {
        std::vector<HashJob> batch;
        for (size_t i = queued; i < queued + add; ++i) batch.push_back(HashJob{&jobs[i], i % 7 == 0 ? 3u << 20 : 4096u});
        pool.Add(batch);
        queued += add;
      }
      for (size_t i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.WaitFor(i)) << i;
        ASSERT_EQ(jobs[i].hashed.load(), 1) << i;
        if (i % 100 == 99) pool.Forget(i + 1);
      }
      EXPECT_FALSE(pool.WaitFor(kJobs));  // never added
      EXPECT_LE(pool.ThreadsStarted(), std::min(c.threads - 1, c.allowed));
    }
    for (size_t i = 0; i < kJobs; ++i) {
      EXPECT_EQ(jobs[i].hashed.load(), 1) << i;
      EXPECT_LT(jobs[i].slot.load(), c.threads) << i;
      if (c.allowed == 0 || c.threads == 1) {
        EXPECT_EQ(jobs[i].slot.load(), 0u) << i;
      }
    }
  }
}

// A stop reaches a thread between two files of its run: the files of the
// run it has not begun are abandoned, not hashed, and never reported done.
TEST_F(HashPoolTest, StopEndsARunAfterTheFileInHand) {
  SetHashingThreadsForTest(2);  // the owner and one thread
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  std::vector<CountedJob> jobs(50);
  {
    HashPool pool([&](void* item, unsigned) {
      auto& job = *static_cast<CountedJob*>(item);
      job.hashed.fetch_add(1);
      if (&job != &jobs[0]) return;
      std::unique_lock<std::mutex> lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
    std::vector<HashJob> batch;
    for (CountedJob& job : jobs) batch.push_back(HashJob{&job, 100});
    pool.Add(batch);  // the thread takes a run beginning with jobs[0]
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return started; });
    }
    pool.Stop();
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
    EXPECT_FALSE(pool.WaitFor(1));
  }
  int hashed = 0;
  for (const CountedJob& job : jobs) hashed += job.hashed.load();
  EXPECT_EQ(hashed, 1);
}

// The threads follow the processors the process may run on, not the
// machine's: with the calling thread held to one processor, one.
TEST_F(HashPoolTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

// A pool thread opens and closes its files in a table of descriptors of
// its own: what the owner opens once the thread runs is not in it, what the
// thread keeps for its slot is let go on the thread itself, and the
// owner's descriptors (the catalogue's among them) stay as they were.
TEST_F(HashPoolTest, PoolThreadsKeepTheirDescriptorsApart) {
  bool own_tables = false;
  std::thread([&own_tables] { own_tables = TakeOwnDescriptorTable(); }).join();
  if (!own_tables) GTEST_SKIP() << "this system gives a thread no table of descriptors of its own";
  SetHashingThreadsForTest(4);
  const int owners_before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(owners_before, 0);
  struct SlotState {
    int kept = -1;             // a descriptor the slot keeps from job to job
    bool saw_owners = false;   // the owner's later descriptor was open in its table
    bool let_go_here = false;  // let go on the thread that opened it
    std::thread::id opener;
  };
  std::vector<SlotState> slots;
  std::atomic<int> owners_after{-1};
  std::mutex mutex;
  std::condition_variable changed;
  size_t arrived = 0;  // pool threads at their first job
  bool opened = false;  // the owner has opened owners_after
  {
    HashPool pool(
        [&](void*, unsigned slot) {
          SlotState& state = slots[slot];
          if (slot == 0) return;
          if (state.kept < 0) {
            state.kept = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
            state.opener = std::this_thread::get_id();
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            changed.notify_all();
            changed.wait(lock, [&] { return opened; });
          }
          state.saw_owners = state.saw_owners || ::fcntl(owners_after.load(), F_GETFD) != -1;
        },
        [&](unsigned slot) {
          SlotState& state = slots[slot];
          state.let_go_here = state.opener == std::this_thread::get_id();
          if (state.kept >= 0) ::close(state.kept);
          state.kept = -1;
        });
    slots.resize(pool.Slots());
    std::vector<CountedJob> jobs(400);
    std::vector<HashJob> added;
    for (CountedJob& job : jobs) added.push_back(HashJob{&job, 1});
    pool.Add(added);
    ASSERT_GT(pool.ThreadsStarted(), 0u);
    {
      // Every thread started holds a run of jobs at its first one.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return arrived == pool.ThreadsStarted(); });
      // A number no thread has opened in its own table.
      owners_after = ::fcntl(owners_before, F_DUPFD_CLOEXEC, 512);
      opened = true;
    }
    changed.notify_all();
    for (size_t i = 0; i < jobs.size(); ++i) ASSERT_TRUE(pool.WaitFor(i));
  }
  for (unsigned slot = 1; slot < slots.size(); ++slot) {
    if (slots[slot].opener == std::thread::id()) continue;  // no thread of this slot
    EXPECT_FALSE(slots[slot].saw_owners) << slot;
    EXPECT_TRUE(slots[slot].let_go_here) << slot;
    EXPECT_EQ(slots[slot].kept, -1) << slot;
  }
  // The owner's descriptors are untouched by the threads' closes.
  EXPECT_NE(::fcntl(owners_before, F_GETFD), -1);
  EXPECT_NE(::fcntl(owners_after.load(), F_GETFD), -1);
  ::close(owners_after.load());
  ::close(owners_before);
}

}  // namespace
}  // namespace varnotel
