// The processors this process may run on.
#pragma once

namespace varnotel {

// The processors of the process's affinity mask (so under
// `taskset -c 0-1` it is 2), or the machine's count where the mask cannot
// be read; never less than 1. Any thread.
unsigned UsableCores();

}  // namespace varnotel
