/*
 * Asks the scheduler for the affinity mask first and the thread library second.
 */
#include "platform/cores.h"

#include <sched.h>
#include <thread>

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

}  // namespace varnotel
