// The platform's process-wide state, in one owner: the registry of
// workers, what it has found out about mounts, and what a test puts in
// place of the system (the clock, the system calls, the message boxes,
// the folder of disk links, a refused thread). Each part names the lock
// that guards it; every part may be touched by any thread. For the
// platform's own files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace varnotel {

struct PlatformState {
  // Workers (worker.cpp): how many of each search generation are alive,
  // signalled as one ends; the generation now asked for.
  Mutex registry_mutex;
  CondVar registry_changed;  // signalled under registry_mutex
  std::map<uint64_t, int> running_by_generation GUARDED_BY(registry_mutex);  // generation -> workers alive
  std::atomic<uint64_t> current_generation{1};
  // Tests: the StartWorker call that this counts down to is refused.
  std::atomic<int> refusal_countdown{0};

  // Whether a FUSE mount keeps a change time of its own, by unique mount
  // id (file_system_kind.cpp).
  Mutex answers_mutex;
  std::unordered_map<uint64_t, bool> answers_by_mount GUARDED_BY(answers_mutex);

  // Tests: the clock (empty: the real one), the message box handler
  // (null: standard error), the folder of disk links (empty: /dev/disk)
  // and the system calls (null: the real ones).
  Mutex tick_mutex;
  std::function<uint32_t()> tick_source GUARDED_BY(tick_mutex);
  Mutex handler_mutex;
  std::shared_ptr<MessageBoxHandler> box_handler GUARDED_BY(handler_mutex);
  Mutex link_folder_mutex;
  std::string link_folder_for_test GUARDED_BY(link_folder_mutex);
  std::atomic<const SystemCalls*> calls_in_use{nullptr};
};

// Made on first use and never destroyed: a static built before main, or a
// worker still running at exit, finds it whole.
PlatformState& ProcessState();

}  // namespace varnotel
