// Compiled by thread_safety.sh, which expects clang to refuse it: the
// analysis must see a guarded value read without its lock.
#include "platform/mutex.h"

namespace {

varnotel::Mutex probe_mutex;
int probe_value GUARDED_BY(probe_mutex) = 0;

}  // namespace

int ReadWithoutTheLock() { return probe_value; }

int ReadWithTheLock() {
  varnotel::MutexLock lock(&probe_mutex);
  return probe_value;
}
