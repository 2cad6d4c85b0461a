// CSha1Hasher's message handling (buffering, padding, digest) and the choice
// of the compression engine.
#include "hash/sha1.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "hash/hashing_state.h"

namespace varnotel {

// Turns a stream of bytes into a SHA-1 digest and digests into hex text and back. Update counts
// message bits and hands whole 64-byte blocks to the engine function, Final pads what is left in
// block_ and stores the digest, and the hex functions work on finished digests alone. Every
// compression here gets its function from Engine(), which decides on first use and keeps the
// pointer in Hashing for the whole process. Final leaves state_ at its end value, so the next
// message must begin with Reset.
HashingState Hashing;

namespace {

using BlocksFunction = HashingState::BlocksFunction;

bool CpuHasShaExtensions() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  // This query overwrites ecx, so the SSSE3 and SSE4.1 bits are taken from leaf 1 before it.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

BlocksFunction EngineFunction(Sha1Engine engine) {
  return engine == Sha1Engine::ShaExtensions ? sha1_engines::ShaExtensionsBlocks : sha1_engines::PortableBlocks;
}

BlocksFunction DefaultEngine() {
  const char* choice = std::getenv("VARNOTEL_SHA1");
  if (choice != nullptr && std::strcmp(choice, "portable") == 0) return sha1_engines::PortableBlocks;
  return EngineFunction(Sha1ExtensionsSupported() ? Sha1Engine::ShaExtensions : Sha1Engine::Portable);
}

BlocksFunction Engine() {
  BlocksFunction engine = Hashing.engine.load(std::memory_order_relaxed);
  if (engine != nullptr) return engine;
  // A failed exchange writes the pointer already stored into expected, which is why expected is
  // returned in that case.
  BlocksFunction expected = nullptr;
  engine = DefaultEngine();
  // Two threads deciding at once decide the same; keep whichever came first.
  if (!Hashing.engine.compare_exchange_strong(expected, engine, std::memory_order_relaxed)) return expected;
  return engine;
}

void StoreBigEndian(uint32_t value, uint8_t* out) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

}  // namespace

bool Sha1ExtensionsSupported() {
  // A local static is initialised once even when several threads arrive together, so CPUID is
  // queried once per process.
  static const bool supported = CpuHasShaExtensions();
  return supported;
}

Sha1Engine ActiveSha1Engine() {
  return Engine() == sha1_engines::ShaExtensionsBlocks ? Sha1Engine::ShaExtensions : Sha1Engine::Portable;
}

void ForceSha1Engine(Sha1Engine engine) {
  if (engine == Sha1Engine::ShaExtensions && !Sha1ExtensionsSupported()) return;
  Hashing.engine.store(EngineFunction(engine), std::memory_order_relaxed);
}

// Reset does not touch digest_, so it is zeroed here; after a later Reset the previous digest can
// still be read.
CSha1Hasher::CSha1Hasher() : digest_{} { Reset(); }

void CSha1Hasher::Reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xEFCDAB89u;
  state_[2] = 0x98BADCFEu;
  state_[3] = 0x10325476u;
  state_[4] = 0xC3D2E1F0u;
  bit_count_[0] = 0;
  bit_count_[1] = 0;
  std::memset(block_, 0, sizeof block_);
  last_error_ = 0;
}

void CSha1Hasher::Transform(uint32_t state[5], const uint8_t block[64]) { Engine()(state, block, 1); }

void CSha1Hasher::TransformBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
  // Update gets here with 0 blocks for short input; the engine is then neither chosen nor called.
  if (blocks > 0) Engine()(state, data, blocks);
}

void CSha1Hasher::Update(const uint8_t* data, uint32_t count) {
  if (count == 0) return;
  // Bytes waiting in block_, read before the count moves on: after 100 bytes the count is 800
  // bits, and 100 & 63 = 36.
  const uint32_t used = (bit_count_[0] >> 3) & 63;
  // count * 8 may need 35 bits: the low 32 go to the low word (with carry),
  // the top 3 to the high word.
  const uint32_t low_bits = count << 3;
  bit_count_[0] += low_bits;
  // A sum smaller than what was added has wrapped: 0xFFFFFFF8 + 16 gives 8, so 1 is carried.
  if (bit_count_[0] < low_bits) ++bit_count_[1];
  bit_count_[1] += count >> 29;

  uint32_t taken = 0;
  if (used > 0) {
    const uint32_t room = 64 - used;
    // Strictly less: input that exactly fills the block is compressed now, so block_ never holds
    // 64 bytes between calls.
    if (count < room) {
      std::memcpy(block_ + used, data, count);
      return;
    }
    std::memcpy(block_ + used, data, room);
    Transform(state_, block_);
    taken = room;
  }
  const uint32_t whole_blocks = (count - taken) / 64;
  TransformBlocks(state_, data + taken, whole_blocks);
  taken += whole_blocks * 64;
  // With 36 bytes waiting and 200 added, 28 complete the block, 128 go as two blocks and 44 are
  // kept here.
  std::memcpy(block_, data + taken, count - taken);
}

void CSha1Hasher::Final() {
  uint8_t length[8];
  // High word first gives the 64-bit big-endian length SHA-1 expects. The padding below bypasses
  // Update, so it is not counted.
  StoreBigEndian(bit_count_[1], length);
  StoreBigEndian(bit_count_[0], length + 4);

  uint32_t used = (bit_count_[0] >> 3) & 63;
  block_[used++] = 0x80;
  // used now includes the 0x80 byte: a 55-byte tail gives 56 and the length still fits, a 56-byte
  // tail gives 57 and needs another block.
  if (used > 56) {
    // No room for the length: it goes into one more block.
    std::memset(block_ + used, 0, 64 - used);
    Transform(state_, block_);
    used = 0;
  }
  std::memset(block_ + used, 0, 56 - used);
  std::memcpy(block_ + 56, length, sizeof length);
  Transform(state_, block_);

  for (int i = 0; i < 5; ++i) StoreBigEndian(state_[i], digest_ + 4 * i);
  bit_count_[0] = 0;
  bit_count_[1] = 0;
  std::memset(block_, 0, sizeof block_);
}

bool CSha1Hasher::FormatDigest(char* buffer) const {
  if (buffer == nullptr) return false;
  std::array<uint8_t, 20> digest;
  std::copy(digest_, digest_ + 20, digest.begin());
  Sha1HexOfDigest(digest, buffer);
  return true;
}

void Sha1HexOfDigest(const std::array<uint8_t, 20>& digest, char* buffer) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < digest.size(); ++i) {
    buffer[2 * i] = kHexDigits[digest[i] >> 4];
    buffer[2 * i + 1] = kHexDigits[digest[i] & 15];
  }
  buffer[40] = '\0';
}

namespace {

// The value of each upper-case hex digit, 0xFF for any other byte: "ab"
// and "AB" are different texts.
constexpr std::array<uint8_t, 256> kHexDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<size_t>(c)] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<size_t>(c)] = static_cast<uint8_t>(c - 'A' + 10);
  return values;
}();

}  // namespace

bool Sha1DigestFromHex(std::string_view text, std::array<uint8_t, 20>* digest) {
  if (digest == nullptr || text.size() != 40) return false;
  // Without a branch per digit: a million checksums are read per search,
  // and their digits fall either side of '9' at random.
  std::array<uint8_t, 20> read{};
  uint8_t invalid = 0;
  for (size_t i = 0; i < 20; ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const uint8_t high = kHexDigitValues[static_cast<unsigned char>(text[2 * i])];
    const uint8_t low = kHexDigitValues[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= static_cast<uint8_t>(high | low);
    read[i] = static_cast<uint8_t>(high << 4 | low);
  }
  // Valid digits are 0 to 15 and leave the upper four bits clear; a single 0xFF among the 40 sets
  // them for good, and *digest is then not written.
  if ((invalid & 0xF0) != 0) return false;
  *digest = read;
  return true;
}

}  // namespace varnotel
