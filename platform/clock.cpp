/*
 * Serves a millisecond tick from the monotonic clock unless an installed source replaces it.
 */
#include "platform/platform.h"
#include "platform/mutex.h"
#include "platform/process_state.h"

#include <ctime>

namespace varnotel {
uint32_t GetTickCount() {
  {
    PlatformState& state = ProcessState();
    MutexLock lock(&state.tick_mutex);
    // Runs with tick_mutex held, so the source must not call either function here.
    if (state.tick_source) return state.tick_source();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // Wraps to 0 after 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

void SetTickSourceForTest(std::function<uint32_t()> source) {
  MutexLock lock(&ProcessState().tick_mutex);
  ProcessState().tick_source = std::move(source);
}

}  // namespace varnotel
