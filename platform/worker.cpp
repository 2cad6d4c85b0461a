#include "platform/worker.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace varnotel {
namespace {

// State below is protected by registry_mutex; any thread.
std::mutex registry_mutex;
std::condition_variable registry_changed;
std::map<uint64_t, int> running_by_generation;  // generation -> workers alive
std::atomic<uint64_t> current_generation{1};

thread_local uint64_t thread_generation = 0;  // 0: not a worker

void WorkerEnded(const WorkerHandlePtr& handle, int code) {
  std::lock_guard<std::mutex> lock(registry_mutex);
  handle->exit_code = code;
  handle->ended = true;
  auto it = running_by_generation.find(handle->generation);
  if (it != running_by_generation.end() && --it->second == 0) running_by_generation.erase(it);
  registry_changed.notify_all();
}

}  // namespace

WorkerHandlePtr StartWorker(std::function<int()> body) {
  auto handle = std::make_shared<WorkerHandle>();
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    handle->generation = current_generation.load();
    ++running_by_generation[handle->generation];
  }
  std::thread([handle, body = std::move(body)]() {
    thread_generation = handle->generation;
    int code = body();
    WorkerEnded(handle, code);
  }).detach();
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
  std::lock_guard<std::mutex> lock(registry_mutex);
  uint64_t next = current_generation.load() + 1;
  current_generation = next;
  registry_changed.notify_all();
  return next;
}

uint64_t CurrentWorkerGeneration() { return thread_generation; }

bool StopRequested() {
  return thread_generation != 0 && thread_generation != current_generation.load(std::memory_order_relaxed);
}

bool WaitForEarlierWorkers() {
  std::unique_lock<std::mutex> lock(registry_mutex);
  registry_changed.wait(lock, [] {
    if (StopRequested()) return true;
    return running_by_generation.empty() || running_by_generation.begin()->first >= thread_generation;
  });
  return !StopRequested();
}

bool StopAndWaitForAllWorkers(int timeout_ms) {
  BeginNewSearchGeneration();
  std::unique_lock<std::mutex> lock(registry_mutex);
  return registry_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [] { return running_by_generation.empty(); });
}

int RunningWorkerCount() {
  std::lock_guard<std::mutex> lock(registry_mutex);
  int count = 0;
  for (const auto& entry : running_by_generation) count += entry.second;
  return count;
}

}  // namespace varnotel
