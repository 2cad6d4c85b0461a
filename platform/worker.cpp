#include "platform/worker.h"

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "platform/mutex.h"

namespace varnotel {
namespace {

// Any thread.
Mutex registry_mutex;
CondVar registry_changed;  // signalled under registry_mutex
std::map<uint64_t, int> running_by_generation GUARDED_BY(registry_mutex);  // generation -> workers alive
std::atomic<uint64_t> current_generation{1};

thread_local uint64_t thread_generation = 0;  // 0: not a worker

// Tests: the StartWorker call that this counts down to is refused.
std::atomic<int> refusal_countdown{0};

void WorkerEnded(const WorkerHandlePtr& handle, WorkerEnd end) {
  MutexLock lock(&registry_mutex);
  handle->end = end;
  handle->ended = true;
  auto it = running_by_generation.find(handle->generation);
  if (it != running_by_generation.end() && --it->second == 0) running_by_generation.erase(it);
  registry_changed.SignalAll();
}

}  // namespace

WorkerHandlePtr StartWorker(std::function<WorkerEnd()> body) {
  auto handle = std::make_shared<WorkerHandle>();
  {
    MutexLock lock(&registry_mutex);
    handle->generation = current_generation.load();
    ++running_by_generation[handle->generation];
  }
  try {
    if (refusal_countdown.load() > 0 && refusal_countdown.fetch_sub(1) == 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread([handle, body = std::move(body)]() {
      thread_generation = handle->generation;
      const WorkerEnd end = body();
      WorkerEnded(handle, end);
    }).detach();
  } catch (const std::system_error&) {
    // A process or memory limit: the work is not done, and nothing waits
    // for a worker that never ran.
    WorkerEnded(handle, WorkerEnd::kRefused);
  }
  return handle;
}

std::thread StartWorkerHelper(std::function<void()> body) {
  const uint64_t generation = thread_generation;
  return std::thread([generation, body = std::move(body)]() {
    thread_generation = generation;
    body();
  });
}

uint64_t BeginNewSearchGeneration() {
  MutexLock lock(&registry_mutex);
  uint64_t next = current_generation.load() + 1;
  current_generation = next;
  registry_changed.SignalAll();
  return next;
}

uint64_t CurrentWorkerGeneration() { return thread_generation; }

bool StopRequested() {
  return thread_generation != 0 && thread_generation != current_generation.load(std::memory_order_relaxed);
}

bool WaitForEarlierWorkers() {
  MutexLock lock(&registry_mutex);
  while (!StopRequested() && !running_by_generation.empty() &&
         running_by_generation.begin()->first < thread_generation) {
    registry_changed.Wait(&registry_mutex);
  }
  return !StopRequested();
}

bool StopAndWaitForAllWorkers(int timeout_ms) {
  BeginNewSearchGeneration();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&registry_mutex);
  while (!running_by_generation.empty()) {
    if (!registry_changed.WaitUntil(&registry_mutex, deadline) && !running_by_generation.empty()) return false;
  }
  return true;
}

void RefuseWorkerThreadForTest(int nth) { refusal_countdown = nth; }

int RunningWorkerCount() {
  MutexLock lock(&registry_mutex);
  int count = 0;
  for (const auto& entry : running_by_generation) count += entry.second;
  return count;
}

}  // namespace varnotel
