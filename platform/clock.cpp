#include "platform/platform.h"
#include "platform/mutex.h"

#include <ctime>

namespace varnotel {
namespace {
Mutex tick_mutex;
std::function<uint32_t()> tick_source GUARDED_BY(tick_mutex);  // empty = real clock
}  // namespace

uint32_t GetTickCount() {
  {
    MutexLock lock(&tick_mutex);
    if (tick_source) return tick_source();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTickSourceForTest(std::function<uint32_t()> source) {
  MutexLock lock(&tick_mutex);
  tick_source = std::move(source);
}

}  // namespace varnotel
