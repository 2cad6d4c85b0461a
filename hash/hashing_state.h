// The hashing library's process state, in one owner: the SHA-1 engine in
// use and what tests ask of the hashing threads. Atomics, any thread. For
// the library's own files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hash/hash_pool.h"

namespace varnotel {

struct HashingState {
  // The engine in use; null until the first use decides. Only ever holds
  // one of the two engine functions, so a relaxed load is enough.
  using BlocksFunction = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);
  std::atomic<BlocksFunction> engine{nullptr};
  // Tests: the hashing threads to use (0 until a test sets it), and how
  // many threads the system grants before it refuses one.
  std::atomic<unsigned> threads_for_test{0};
  std::atomic<unsigned> threads_allowed{kNoThreadRefused};
};
extern HashingState Hashing;

}  // namespace varnotel
