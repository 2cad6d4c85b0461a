// The processors this process may run on.
#pragma once

#include <cstddef>
#include <functional>

namespace varnotel {

// The processors of the process's affinity mask (so under
// `taskset -c 0-1` it is 2), or the machine's count where the mask cannot
// be read; never less than 1. Any thread.
unsigned UsableCores();

// Runs work(0) … work(count - 1) at once: each on a thread of its own but
// the first, which runs on this one, as does any that no thread can be had
// for. Returns when all have ended.
void AtOnce(size_t count, const std::function<void(size_t)>& work);

}  // namespace varnotel
