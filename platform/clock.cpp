#include "platform/platform.h"

#include <ctime>
#include <mutex>

namespace varnotel {
namespace {
std::mutex tick_mutex;
std::function<uint32_t()> tick_source;  // guarded by tick_mutex; empty = real clock
}  // namespace

uint32_t GetTickCount() {
  {
    std::lock_guard<std::mutex> lock(tick_mutex);
    if (tick_source) return tick_source();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SetTickSourceForTest(std::function<uint32_t()> source) {
  std::lock_guard<std::mutex> lock(tick_mutex);
  tick_source = std::move(source);
}

}  // namespace varnotel
