// The SHA-1 compression engine built on the x86 SHA extensions.
//
// This file is compiled with -msha -msse4.1, so the compiler may use those
// instructions anywhere in it. It is only entered after sha1.cpp has seen
// them in CPUID. For the same reason it calls no inline function of a
// library header: an instance compiled here could be the copy the linker
// keeps for the whole program.
#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace varnotel::sha1_engines {

// Declared in hash/sha1.h (not included, see above).
void ShaExtensionsBlocks(uint32_t state[5], const uint8_t* data, size_t blocks);

#if defined(__x86_64__) || defined(__i386__)

namespace {

// State layout in the registers: abcd holds A in the highest lane and D in
// the lowest, as sha1rnds4 expects; e is kept in the highest lane of its own
// register. sha1rnds4 does four rounds with E taken from e_plus_w, where
// sha1nexte has added rol(E, 30) of four rounds earlier to the next four
// message words.
struct Registers {
  __m128i abcd;
  __m128i e[2];    // E (with the message words added) for even and odd groups
  __m128i msg[4];  // message words of groups g, g+1, g+2, g+3 (mod 4)
};

// Four rounds for group G (rounds 4G..4G+3) of the current block, and the
// schedule work that rides along. Message word group k >= 4 is
// sha1msg2(sha1msg1(W[k-4], W[k-3]) ^ W[k-2], W[k-1]); the three steps are
// spread over groups k-3, k-2 and k-1 so that each is ready in time.
template <int G>
__attribute__((always_inline)) inline void FourRounds(Registers& r, const uint8_t* block, __m128i byte_swap) {
  constexpr int cur = G % 4;
  if constexpr (G < 4) {
    __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * G));
    r.msg[cur] = _mm_shuffle_epi8(words, byte_swap);
  }
  __m128i& e_in = r.e[G % 2];
  __m128i& e_next = r.e[(G + 1) % 2];
  if constexpr (G == 0) {
    e_in = _mm_add_epi32(e_in, r.msg[cur]);
  } else {
    e_in = _mm_sha1nexte_epu32(e_in, r.msg[cur]);
  }
  e_next = r.abcd;
  if constexpr (G + 1 >= 4 && G + 1 < 20) r.msg[(G + 1) % 4] = _mm_sha1msg2_epu32(r.msg[(G + 1) % 4], r.msg[cur]);
  r.abcd = _mm_sha1rnds4_epu32(r.abcd, e_in, G / 5);
  if constexpr (G + 3 >= 4 && G + 3 < 20) r.msg[(G + 3) % 4] = _mm_sha1msg1_epu32(r.msg[(G + 3) % 4], r.msg[cur]);
  if constexpr (G + 2 >= 4 && G + 2 < 20) r.msg[(G + 2) % 4] = _mm_xor_si128(r.msg[(G + 2) % 4], r.msg[cur]);
}

template <int... G>
__attribute__((always_inline)) inline void AllRounds(Registers& r, const uint8_t* block, __m128i byte_swap,
                                                     std::integer_sequence<int, G...>* /*unused*/) {
  (FourRounds<G>(r, block, byte_swap), ...);
}

}  // namespace

void ShaExtensionsBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
  // Reverses the bytes of the whole register: big-endian words, and word 0
  // of the block into the highest lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  Registers r;
  r.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  r.e[0] = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_before = r.abcd;
    const __m128i e_before = r.e[0];
    AllRounds(r, data, byte_swap, static_cast<std::make_integer_sequence<int, 20>*>(nullptr));
    // Group 19 left E of rounds 76..79's start, unrotated, in e[0]:
    // sha1nexte rotates it and adds the E of the block start.
    r.e[0] = _mm_sha1nexte_epu32(r.e[0], e_before);
    r.abcd = _mm_add_epi32(r.abcd, abcd_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(r.abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(r.e[0], 3));
}

#else

// Never selected on other processors.
void ShaExtensionsBlocks(uint32_t*, const uint8_t*, size_t) {}

#endif

}  // namespace varnotel::sha1_engines
