/*
 * Runs search workers on detached threads and keeps count of those alive, by generation, in
 * ProcessState. StartWorker registers a worker before its thread exists, and WorkerEnded takes it
 * off again, also when the thread was refused. A new generation makes StopRequested() true in
 * older workers, whose bodies must ask for it and return. The waiting functions sleep on
 * registry_changed, which is signalled when a worker ends or the generation changes.
 */
#include "platform/worker.h"

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

#include "platform/mutex.h"
#include "platform/process_state.h"

namespace varnotel {
namespace {

thread_local uint64_t thread_generation = 0;  // 0: not a worker

void WorkerEnded(const WorkerHandlePtr& handle, WorkerEnd end) {
  PlatformState& state = ProcessState();
  MutexLock lock(&state.registry_mutex);
  // Written before ended, so whoever sees ended as true also reads the final reason.
  handle->end = end;
  handle->ended = true;
  auto it = state.running_by_generation.find(handle->generation);
  // Removing a count of 0 keeps only generations with live workers in the map; the waits below
  // rely on that.
  if (it != state.running_by_generation.end() && --it->second == 0) state.running_by_generation.erase(it);
  state.registry_changed.SignalAll();
}

}  // namespace

WorkerHandlePtr StartWorker(std::function<WorkerEnd()> body) {
  PlatformState& state = ProcessState();
  auto handle = std::make_shared<WorkerHandle>();
  {
    MutexLock lock(&state.registry_mutex);
    handle->generation = state.current_generation.load();
    ++state.running_by_generation[handle->generation];
  }
  try {
    // fetch_sub returns the value before the subtraction: with a countdown of 3, two calls pass
    // and the third, finding 1, is refused.
    if (state.refusal_countdown.load() > 0 && state.refusal_countdown.fetch_sub(1) == 1) {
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
  // Read on the calling thread, since a new thread starts with its own thread_generation of 0.
  const uint64_t generation = thread_generation;
  return std::thread([generation, body = std::move(body)]() {
    thread_generation = generation;
    body();
  });
}

uint64_t BeginNewSearchGeneration() {
  PlatformState& state = ProcessState();
  // Changing the generation under the lock keeps a waiter from missing the signal between its
  // StopRequested() check and its sleep.
  MutexLock lock(&state.registry_mutex);
  uint64_t next = state.current_generation.load() + 1;
  state.current_generation = next;
  state.registry_changed.SignalAll();
  return next;
}

uint64_t CurrentWorkerGeneration() { return thread_generation; }

bool StopRequested() {
  return thread_generation != 0 && thread_generation != ProcessState().current_generation.load(std::memory_order_relaxed);
}

bool WaitForEarlierWorkers() {
  PlatformState& state = ProcessState();
  MutexLock lock(&state.registry_mutex);
  // The map is ordered, so its first key is the oldest live generation. With workers in 2 and 3,
  // one of generation 3 waits until 2 is gone, but not for its own peers.
  while (!StopRequested() && !state.running_by_generation.empty() &&
         state.running_by_generation.begin()->first < thread_generation) {
    state.registry_changed.Wait(&state.registry_mutex);
  }
  return !StopRequested();
}

bool StopAndWaitForAllWorkers(int timeout_ms) {
  PlatformState& state = ProcessState();
  BeginNewSearchGeneration();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  MutexLock lock(&state.registry_mutex);
  while (!state.running_by_generation.empty()) {
    // The last worker may end just as the time runs out, so the map is checked again before giving
    // up. A worker must not call this, as its own count would keep the map filled.
    if (!state.registry_changed.WaitUntil(&state.registry_mutex, deadline) && !state.running_by_generation.empty())
      return false;
  }
  return true;
}

void RefuseWorkerThreadForTest(int nth) { ProcessState().refusal_countdown = nth; }

int RunningWorkerCount() {
  PlatformState& state = ProcessState();
  MutexLock lock(&state.registry_mutex);
  int count = 0;
  for (const auto& entry : state.running_by_generation) count += entry.second;
  return count;
}

}  // namespace varnotel
