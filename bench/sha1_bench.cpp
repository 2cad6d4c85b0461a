// Speed of the SHA-1 compression engines on 1 MiB of data, and of the
// hasher's Update (engine chosen as in normal runs) for comparison.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "hash/sha1.h"

namespace {

// 2^20 bytes are exactly 16384 blocks of 64, so the division in CompressBlocks drops no tail.
constexpr size_t kBytes = size_t{1} << 20;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kBytes);
    // The fixed seed gives every run the same bytes; x wraps modulo 2^32.
    uint32_t x = 1;
    for (uint8_t& b : bytes) {
      x = x * 1664525u + 1013904223u;
      // The low bits of such a generator repeat after short periods, so the top byte is taken: the
      // first x is 1015568748, which gives 60.
      b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }();
  return data;
}

template <void (*Engine)(uint32_t*, const uint8_t*, size_t)>
void CompressBlocks(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  // Set once, outside the loop: each pass starts from the state the previous one left, with no
  // padding or final step timed.
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  for (auto _ : state) {
    Engine(h, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_Portable(benchmark::State& state) { CompressBlocks<varnotel::sha1_engines::PortableBlocks>(state); }

void BM_ShaExtensions(benchmark::State& state) {
  // Must come before the engine runs: an unsupported instruction would end the process.
  // SkipWithError does not leave the function, hence the return.
  if (!varnotel::Sha1ExtensionsSupported()) {
    state.SkipWithError("this CPU has no SHA extensions");
    return;
  }
  CompressBlocks<varnotel::sha1_engines::ShaExtensionsBlocks>(state);
}

// Whole messages through CSha1Hasher with the engine of a normal run
// (VARNOTEL_SHA1=portable switches it).
void BM_HasherUpdateFinal(benchmark::State& state) {
  const std::vector<uint8_t>& data = Data();
  varnotel::CSha1Hasher hasher;
  for (auto _ : state) {
    // Makes each pass a complete message of its own.
    hasher.Reset();
    hasher.Update(data.data(), static_cast<uint32_t>(data.size()));
    hasher.Final();
    benchmark::DoNotOptimize(hasher.digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
  state.SetLabel(varnotel::ActiveSha1Engine() == varnotel::Sha1Engine::ShaExtensions ? "SHA extensions" : "portable");
}

BENCHMARK(BM_Portable);
BENCHMARK(BM_ShaExtensions);
BENCHMARK(BM_HasherUpdateFinal);

}  // namespace

BENCHMARK_MAIN();
