#include "platform/cores.h"

#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

namespace varnotel {

unsigned UsableCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    const int allowed = CPU_COUNT(&mask);
    if (allowed > 0) return static_cast<unsigned>(allowed);
  }
  const unsigned machine = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown.
  return machine > 0 ? machine : 1;
}

void AtOnce(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  std::vector<size_t> here;
  for (size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  if (count > 0) work(0);
  for (size_t i : here) work(i);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace varnotel
