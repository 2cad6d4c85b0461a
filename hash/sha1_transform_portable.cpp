// The portable SHA-1 compression engine.
//
// The 80 rounds are a chain of dependent additions and rotations, about two
// cycles per round on any CPU, so the speed comes from keeping everything
// else off that chain:
//  - The message schedule (W[t] plus the round constant) is computed four
//    words at a time with the compiler's generic vector types, one block
//    ahead: while the rounds of block n run, the schedule of block n + 1 is
//    built in between them. The rounds then need one load per round, of
//    words stored a whole block earlier.
//  - Rounds are fully unrolled; the five working variables rotate by
//    renaming instead of moving.
//  - The majority function is split into two additions that do not depend
//    on each other: (b & c) + (d & (b ^ c)).
//
// The vector types are a GCC/Clang language extension, not instructions of
// one processor: the compiler lowers them to whatever the target has (SSE2
// on any x86-64).
#include <cstring>

#include "hash/sha1.h"

#if !defined(__GNUC__)
#error "The portable SHA-1 engine needs GCC or Clang vector extensions"
#endif

namespace varnotel::sha1_engines {
namespace {

typedef uint32_t Vec4 __attribute__((vector_size(16)));

#if defined(__clang__)
#define VARNOTEL_SHUFFLE(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define VARNOTEL_SHUFFLE(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, Vec4{i0, i1, i2, i3})
#endif

constexpr uint32_t kRoundConstants[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline Vec4 Rol(Vec4 x, int n) { return (x << n) | (x >> (32 - n)); }

// Four big-endian message words.
inline Vec4 LoadBigEndian(const uint8_t* p) {
  Vec4 x;
  std::memcpy(&x, p, sizeof x);
  const Vec4 middle = {0xFF00u, 0xFF00u, 0xFF00u, 0xFF00u};
  return (x << 24) | (x >> 24) | ((x & middle) << 8) | ((x >> 8) & middle);
}

// Words 2 and 3 of lo followed by words 0 and 1 of hi.
inline Vec4 Middle(Vec4 lo, Vec4 hi) { return VARNOTEL_SHUFFLE(lo, hi, 2, 3, 4, 5); }

// One group of the schedule: message words 4g..4g+3 into w[g], and the same
// words plus their round constant into wk[4g..4g+3]. Groups are computed in
// order 0..19; g is a constant after inlining, so the branches disappear.
__attribute__((always_inline)) inline void ScheduleGroup(Vec4* w, int g, const uint8_t* block, uint32_t* wk) {
  const Vec4 zero = {0, 0, 0, 0};
  Vec4 words;
  if (g < 4) {
    words = LoadBigEndian(block + 16 * g);
  } else if (g < 8) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The last lane needs
    // W[t-3] = W[t] of the first lane, which is only known after the
    // rotation: computed with 0 there, then corrected, because
    // rol1(x ^ W[t]) = rol1(x) ^ rol2(unrotated first lane).
    Vec4 x = VARNOTEL_SHUFFLE(w[g - 1], zero, 1, 2, 3, 4) ^ w[g - 2] ^ Middle(w[g - 4], w[g - 3]) ^ w[g - 4];
    words = Rol(x, 1) ^ Rol(VARNOTEL_SHUFFLE(x, zero, 4, 4, 4, 0), 2);
  } else {
    // From t = 32 on the same recurrence unrolled once more gives
    // W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), whose inputs all
    // lie in earlier groups.
    words = Rol(Middle(w[g - 2], w[g - 1]) ^ w[g - 4] ^ w[g - 7] ^ w[g - 8], 2);
  }
  w[g] = words;
  const uint32_t k = kRoundConstants[g / 5];
  Vec4 with_constant = words + Vec4{k, k, k, k};
  std::memcpy(wk + 4 * g, &with_constant, sizeof with_constant);
}

__attribute__((always_inline)) inline void Schedule(const uint8_t* block, uint32_t* wk) {
  Vec4 w[20];
  for (int g = 0; g < 20; ++g) ScheduleGroup(w, g, block, wk);
}

}  // namespace

// e += rol(a, 5) + f(b, c, d) + W[t] + K; b = rol(b, 30). The caller renames
// the variables from round to round instead of shifting them.
#define VARNOTEL_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VARNOTEL_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define VARNOTEL_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
#define VARNOTEL_ROUND(f, a, b, c, d, e, t) \
  e += Rol(a, 5) + f(b, c, d) + wk[t];      \
  b = Rol(b, 30);

// Twenty rounds with one function, four schedule groups of the next block
// and one more every four rounds. Every 5 rounds the names are back where
// they started.
#define VARNOTEL_TWENTY(f, t)                                                         \
  VARNOTEL_ROUND(f, a, b, c, d, e, t + 0) VARNOTEL_ROUND(f, e, a, b, c, d, t + 1)     \
  VARNOTEL_ROUND(f, d, e, a, b, c, t + 2) VARNOTEL_ROUND(f, c, d, e, a, b, t + 3)     \
  ScheduleGroup(next_w, (t) / 4 + 0, next_block, next_wk);                            \
  VARNOTEL_ROUND(f, b, c, d, e, a, t + 4) VARNOTEL_ROUND(f, a, b, c, d, e, t + 5)     \
  VARNOTEL_ROUND(f, e, a, b, c, d, t + 6) VARNOTEL_ROUND(f, d, e, a, b, c, t + 7)     \
  ScheduleGroup(next_w, (t) / 4 + 1, next_block, next_wk);                            \
  VARNOTEL_ROUND(f, c, d, e, a, b, t + 8) VARNOTEL_ROUND(f, b, c, d, e, a, t + 9)     \
  VARNOTEL_ROUND(f, a, b, c, d, e, t + 10) VARNOTEL_ROUND(f, e, a, b, c, d, t + 11)   \
  ScheduleGroup(next_w, (t) / 4 + 2, next_block, next_wk);                            \
  VARNOTEL_ROUND(f, d, e, a, b, c, t + 12) VARNOTEL_ROUND(f, c, d, e, a, b, t + 13)   \
  VARNOTEL_ROUND(f, b, c, d, e, a, t + 14) VARNOTEL_ROUND(f, a, b, c, d, e, t + 15)   \
  ScheduleGroup(next_w, (t) / 4 + 3, next_block, next_wk);                            \
  VARNOTEL_ROUND(f, e, a, b, c, d, t + 16) VARNOTEL_ROUND(f, d, e, a, b, c, t + 17)   \
  VARNOTEL_ROUND(f, c, d, e, a, b, t + 18) VARNOTEL_ROUND(f, b, c, d, e, a, t + 19)   \
  ScheduleGroup(next_w, (t) / 4 + 4, next_block, next_wk);

void PortableBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
  if (blocks == 0) return;
  // W[t] + K of the block being compressed and of the next one, in turn.
  alignas(16) uint32_t schedules[2][80];
  Schedule(data, schedules[0]);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (size_t n = 0; n < blocks; ++n, data += 64) {
    const uint32_t* wk = schedules[n & 1];
    uint32_t* next_wk = schedules[(n + 1) & 1];
    // After the last block the "next" schedule is that block's again:
    // computed and never used, which costs less than a branch per group.
    const uint8_t* next_block = n + 1 < blocks ? data + 64 : data;
    Vec4 next_w[20];
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
    VARNOTEL_TWENTY(VARNOTEL_CH, 0)
    VARNOTEL_TWENTY(VARNOTEL_PARITY, 20)
    VARNOTEL_TWENTY(VARNOTEL_MAJ, 40)
    VARNOTEL_TWENTY(VARNOTEL_PARITY, 60)
    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

#undef VARNOTEL_TWENTY
#undef VARNOTEL_ROUND
#undef VARNOTEL_MAJ
#undef VARNOTEL_PARITY
#undef VARNOTEL_CH
#undef VARNOTEL_SHUFFLE

}  // namespace varnotel::sha1_engines
