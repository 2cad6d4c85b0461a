// Tests of Varnotel's SHA-1: the compression engines, CSha1Hasher's
// buffering and padding, and hashing of files with their failure cases.
#include "hash/sha1.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_read.h"
#include "platform/system_calls.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

constexpr size_t kBuf = CSha1Hasher::kReadBufferBytes;

// ---------------------------------------------------------------------------
// An independent SHA-1, written as plainly as FIPS 180-1 describes it
// (whole padded message, 80-word schedule, one round per loop step). Slow,
// but shares nothing with the code under test.

uint32_t RefRol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void ReferenceCompress(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) | (uint32_t{block[4 * t + 2]} << 8) |
           uint32_t{block[4 * t + 3]};
  }
  for (int t = 16; t < 80; ++t) w[t] = RefRol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = RefRol(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = RefRol(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

std::string ReferenceSha1(const std::string& message) {
  std::vector<uint8_t> m(message.begin(), message.end());
  const uint64_t bits = uint64_t{message.size()} * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (size_t offset = 0; offset < m.size(); offset += 64) ReferenceCompress(h, m.data() + offset);
  char hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08X", h[i]);
  return hex;
}

// ---------------------------------------------------------------------------
// Helpers

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string Digest(CSha1Hasher& hasher) {
  hasher.Final();
  char hex[41];
  EXPECT_TRUE(hasher.FormatDigest(hex));
  return hex;
}

std::string HashOfString(const std::string& message) {
  CSha1Hasher hasher;
  hasher.Update(Bytes(message), static_cast<uint32_t>(message.size()));
  return Digest(hasher);
}

std::string RandomBytes(std::mt19937& rng, size_t length) {
  std::string s(length, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Content whose every block differs, so misplaced or repeated blocks show.
std::string PatternBytes(size_t length) {
  std::string s(length, '\0');
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Restores the engine that was active before the test.
class EngineGuard {
 public:
  EngineGuard() : saved_(ActiveSha1Engine()) {}
  ~EngineGuard() { ForceSha1Engine(saved_); }

 private:
  Sha1Engine saved_;
};

// Replaces read(2) for its lifetime, however the test ends.
class ReadFunctionGuard {
 public:
  explicit ReadFunctionGuard(std::function<ssize_t(int, void*, size_t)> function)
      : calls_([&function](SystemCalls& calls) { calls.read = std::move(function); }) {}

 private:
  ScopedSystemCalls calls_;
};

ssize_t RealRead(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

// ---------------------------------------------------------------------------
// The reference above is itself checked against FIPS 180-1's examples, so
// it can judge the cases FIPS gives no answer for.

struct KnownAnswer {
  const char* name;
  std::string message;
  const char* digest;
};

const std::vector<KnownAnswer>& KnownAnswers() {
  static const std::vector<KnownAnswer> answers = {
      {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      // FIPS 180-1 Appendix A: one block.
      {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      // FIPS 180-1 Appendix B: 448 bits, so the length needs a second block.
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      // FIPS 180-1 Appendix C: one million 'a'.
      {"million a", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  return answers;
}

TEST(Sha1Reference, MatchesFipsExamples) {
  for (const KnownAnswer& answer : KnownAnswers()) {
    EXPECT_EQ(ReferenceSha1(answer.message), answer.digest) << answer.name;
  }
}

// ---------------------------------------------------------------------------
// Every hashing test below runs once per engine.

std::string EngineName(const testing::TestParamInfo<Sha1Engine>& info) {
  return info.param == Sha1Engine::Portable ? "Portable" : "ShaExtensions";
}

class Sha1EngineTest : public testing::TestWithParam<Sha1Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Sha1Engine::ShaExtensions && !Sha1ExtensionsSupported()) {
      GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    ForceSha1Engine(GetParam());
    ASSERT_EQ(ActiveSha1Engine(), GetParam());
  }
  EngineGuard guard_;
};

INSTANTIATE_TEST_SUITE_P(Engines, Sha1EngineTest, testing::Values(Sha1Engine::Portable, Sha1Engine::ShaExtensions),
                         EngineName);

TEST_P(Sha1EngineTest, FipsKnownAnswers) {
  for (const KnownAnswer& answer : KnownAnswers()) {
    EXPECT_EQ(HashOfString(answer.message), answer.digest) << answer.name;
  }
}

// Lengths around the padding edges (55 still fits the length in the last
// block, 56 does not) and around whole blocks and whole read buffers.
TEST_P(Sha1EngineTest, LengthsAroundBlockAndBufferEdges) {
  const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, kBuf - 1, kBuf, kBuf + 1};
  for (size_t length : lengths) {
    const std::string message = PatternBytes(length);
    EXPECT_EQ(HashOfString(message), ReferenceSha1(message)) << "length " << length;
  }
}

// The engines compress runs of blocks straight from the caller's bytes; the
// state must carry from block to block and any starting state must work.
TEST_P(Sha1EngineTest, BlockRunsMatchReferenceFromAnyState) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t blocks = trial < 3 ? static_cast<size_t>(trial) : 1 + rng() % 40;
    // Unaligned start: the caller's bytes may begin anywhere.
    const std::string data = RandomBytes(rng, blocks * 64 + 1).substr(1);
    uint32_t expected[5], actual[5];
    for (int i = 0; i < 5; ++i) expected[i] = actual[i] = static_cast<uint32_t>(rng());
    for (size_t n = 0; n < blocks; ++n) ReferenceCompress(expected, Bytes(data) + 64 * n);
    CSha1Hasher::TransformBlocks(actual, Bytes(data), blocks);
    EXPECT_EQ(std::vector<uint32_t>(actual, actual + 5), std::vector<uint32_t>(expected, expected + 5))
        << "blocks " << blocks;
  }
}

// Feeding a message in pieces, split anywhere and including empty pieces,
// gives the digest of feeding it at once.
TEST_P(Sha1EngineTest, PiecesGiveTheSameDigestAsOneUpdate) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 200; ++trial) {
    const std::string message = RandomBytes(rng, rng() % 1500);
    CSha1Hasher hasher;
    size_t offset = 0;
    while (offset < message.size()) {
      const size_t piece = std::min<size_t>(message.size() - offset, rng() % 200);
      hasher.Update(Bytes(message) + offset, static_cast<uint32_t>(piece));
      offset += piece;
    }
    EXPECT_EQ(Digest(hasher), HashOfString(message)) << "trial " << trial;
  }
}

TEST_P(Sha1EngineTest, ResetAndFinalStartTheNextMessageAfresh) {
  CSha1Hasher hasher;
  hasher.Update(Bytes("some earlier bytes"), 18);
  hasher.Reset();
  hasher.Update(Bytes("abc"), 3);
  EXPECT_EQ(Digest(hasher), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // Final clears the count and the buffer; Reset brings back the initial
  // state, and the same hasher then gives the same digest again.
  hasher.Reset();
  hasher.Update(Bytes("abc"), 3);
  EXPECT_EQ(Digest(hasher), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// ---------------------------------------------------------------------------

TEST(Sha1Engines, AgreeOnRandomMessages) {
  if (!Sha1ExtensionsSupported()) GTEST_SKIP() << "this CPU has no SHA extensions";
  EngineGuard guard;
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 100; ++trial) {
    const std::string message = RandomBytes(rng, rng() % (trial < 90 ? 5000 : 300000));
    ForceSha1Engine(Sha1Engine::Portable);
    const std::string portable = HashOfString(message);
    ForceSha1Engine(Sha1Engine::ShaExtensions);
    EXPECT_EQ(HashOfString(message), portable) << "length " << message.size();
  }
}

// Linux lists the CPU's features in /proc/cpuinfo; the engine choice must
// see the same.
TEST(Sha1Engines, DetectionAgreesWithCpuinfo) {
  const std::string cpuinfo = test::ReadWholeFile("/proc/cpuinfo");
  const size_t flags_at = cpuinfo.find("\nflags");
  if (flags_at == std::string::npos) GTEST_SKIP() << "no x86 flags in /proc/cpuinfo";
  const std::string flags = cpuinfo.substr(flags_at, cpuinfo.find('\n', flags_at + 1) - flags_at) + " ";
  const auto has = [&flags](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  EXPECT_EQ(Sha1ExtensionsSupported(), has("sha_ni") && has("ssse3") && has("sse4_1")) << flags;
}

// 512 MiB + 1 bytes: 2^32 + 8 bits, so the bit count needs its high word,
// reached once by one Update of more than 2^29 bytes and once by the carry
// out of the low word. Zero pages mapped read-only cost no memory.
TEST(Sha1Hasher, BitCountBeyond32Bits) {
  const size_t length = (size_t{1} << 29) + 1;
  void* zeros = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  const auto* bytes = static_cast<const uint8_t*>(zeros);
  // Computed with coreutils sha1sum: head -c 536870913 /dev/zero | sha1sum
  const char* expected = "3E1BB536D18494C32E66EF9F479D65BBE0D863DE";

  CSha1Hasher at_once;
  at_once.Update(bytes, static_cast<uint32_t>(length));
  EXPECT_EQ(Digest(at_once), expected);

  CSha1Hasher in_pieces;
  const size_t piece = (size_t{1} << 20) + 7;
  for (size_t offset = 0; offset < length; offset += piece) {
    in_pieces.Update(bytes + offset, static_cast<uint32_t>(std::min(piece, length - offset)));
  }
  EXPECT_EQ(Digest(in_pieces), expected);
  munmap(zeros, length);
}

TEST(Sha1Hasher, FormatDigestWritesFortyUpperCaseDigitsAndAZero) {
  CSha1Hasher hasher;
  EXPECT_FALSE(hasher.FormatDigest(nullptr));
  // Every nibble value 0..F occurs in this digest.
  hasher.Update(Bytes("abc"), 3);
  hasher.Final();
  char buffer[48];
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_TRUE(hasher.FormatDigest(buffer));
  EXPECT_EQ(std::string(buffer, 41), std::string("A9993E364706816ABA3E25717850C26C9CD0D89D") + '\0');
  EXPECT_EQ(buffer[41], '#');
}

// ---------------------------------------------------------------------------
// Files

class HashFileTest : public testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(HashFileTest, ChecksumOfFilesOfManySizes) {
  const size_t sizes[] = {0, 1, 64, kBuf - 1, kBuf, kBuf + 1, 2 * kBuf, 3 * kBuf + 17};
  for (size_t size : sizes) {
    const std::string content = PatternBytes(size);
    dir_.WriteFile("f", content);
    std::string checksum = "untouched";
    EXPECT_EQ(HashFile(dir_ / "f", &checksum), 0) << "size " << size;
    EXPECT_EQ(checksum, ReferenceSha1(content)) << "size " << size;
  }
}

TEST_F(HashFileTest, PathIsBytesNotText) {
  const std::string name = "\xff\xfe-\xc3(";  // not UTF-8
  const std::string content = "content of a file with a raw byte name";
  dir_.WriteFile(name, content);
  std::string checksum;
  EXPECT_EQ(HashFile(dir_ / name, &checksum), 0);
  EXPECT_EQ(checksum, ReferenceSha1(content));
}

// AddFile appends to what the hasher already holds.
TEST_F(HashFileTest, AddFileContinuesTheMessage) {
  const std::string tail = PatternBytes(kBuf + 100);
  dir_.WriteFile("tail", tail);
  CSha1Hasher hasher;
  hasher.Update(Bytes("head"), 4);
  ASSERT_TRUE(hasher.AddFile(dir_ / "tail"));
  EXPECT_EQ(hasher.last_error(), 0);
  EXPECT_EQ(Digest(hasher), ReferenceSha1("head" + tail));
}

// The kernel may return less than asked without being at the end of the
// file; only a read of 0 ends it.
TEST_F(HashFileTest, ShortReadsDoNotEndTheFile) {
  const std::string content = PatternBytes(2 * kBuf + 5000);
  dir_.WriteFile("f", content);
  std::mt19937 rng(7);
  ReadFunctionGuard guard([&rng](int fd, void* buffer, size_t count) {
    return RealRead(fd, buffer, std::min<size_t>(count, 1 + rng() % 70000));
  });
  std::string checksum;
  EXPECT_EQ(HashFile(dir_ / "f", &checksum), 0);
  EXPECT_EQ(checksum, ReferenceSha1(content));
}

TEST_F(HashFileTest, PathsWithoutAFileGiveErrnoAndNoChecksum) {
  dir_.WriteFile("f", "present");
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_ / "no such file", ENOENT},
      {dir_ / "no such dir/f", ENOENT},
      {dir_ / "f/below a file", ENOTDIR},
      {"", ENOENT},
      // Names the file "f" up to the zero, but no file has such a name.
      {dir_ / std::string("f\0tail", 6), EINVAL},
  };
  for (const auto& c : cases) {
    std::string checksum = "untouched";
    EXPECT_EQ(HashFile(c.path, &checksum), c.error) << c.path;
    EXPECT_EQ(checksum, "untouched") << c.path;
  }
}

// A file named in its open folder hashes as it does by its full path; a
// name that is not one component of that folder is refused.
TEST_F(HashFileTest, NameInAnOpenFolder) {
  const std::string content = PatternBytes(kBuf + 3);
  dir_.WriteFile("sub/f", content);
  dir_.WriteFile("sub/deeper/g", "below");
  ASSERT_EQ(mkfifo((dir_ / "sub/fifo").c_str(), 0600), 0);
  UniqueFd folder(open((dir_ / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  std::string checksum;
  HashedState state;
  ASSERT_EQ(HashFileAt(folder.get(), "f", &checksum, &state), 0);
  EXPECT_EQ(checksum, ReferenceSha1(content));
  EXPECT_EQ(state.state.size, static_cast<int64_t>(content.size()));
  const struct {
    std::string name;
    int error;
  } cases[] = {
      {"no such file", ENOENT},
      {"deeper/g", EINVAL},
      {"", EINVAL},
      {std::string("f\0tail", 6), EINVAL},
      {"deeper", EISDIR},
      {"fifo", EINVAL},
  };
  for (const auto& c : cases) {
    checksum = "untouched";
    EXPECT_EQ(HashFileAt(folder.get(), c.name, &checksum), c.error) << c.name;
    EXPECT_EQ(checksum, "untouched") << c.name;
  }
}

TEST_F(HashFileTest, UnreadableFileGivesEacces) {
  dir_.WriteFile("secret", "x");
  {
    // Refused by the system, whoever runs the test.
    ScopedSystemCalls refused([](SystemCalls& calls) { calls.openat = FailingCallOnPath(calls.openat, "secret", EACCES); });
    std::string checksum = "untouched";
    EXPECT_EQ(HashFile(dir_ / "secret", &checksum), EACCES);
    EXPECT_EQ(checksum, "untouched");
  }
  // And by the file's mode, where it binds the user running the test (root
  // reads files whatever their mode).
  ASSERT_EQ(chmod((dir_ / "secret").c_str(), 0), 0);
  std::string checksum = "untouched";
  EXPECT_EQ(HashFile(dir_ / "secret", &checksum), geteuid() == 0 ? 0 : EACCES);
  EXPECT_EQ(checksum == "untouched", geteuid() != 0);
}

// Runs HashFile on its own thread and gives up after a while, so a call
// that blocks fails the test instead of hanging it. A thread left blocked
// ends with the process.
struct TimedHash {
  bool returned = false;
  int result = 0;
  std::string checksum = "untouched";
};

TimedHash HashFileWithin(const std::string& path, std::chrono::seconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    TimedHash outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, path] {
    std::string checksum = "untouched";
    int result = HashFile(path, &checksum);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->outcome = {true, result, checksum};
    shared->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->done.wait_for(lock, limit, [&] { return shared->outcome.returned; });
  return shared->outcome;
}

// A FIFO or device in place of a file must be refused at once: opening a
// FIFO without a writer would wait, reading /dev/zero would never end.
TEST_F(HashFileTest, NonRegularFilesAreRefusedPromptly) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  dir_.MakeDirs("directory");
  const std::string paths[] = {dir_ / "fifo", dir_ / "directory", "/dev/null", "/dev/zero"};
  for (const std::string& path : paths) {
    TimedHash hash = HashFileWithin(path, std::chrono::seconds(20));
    ASSERT_TRUE(hash.returned) << path << " blocked";
    EXPECT_NE(hash.result, 0) << path;
    EXPECT_EQ(hash.checksum, "untouched") << path;
  }
}

// A read that fails after some bytes fails the whole file, with its errno.
TEST_F(HashFileTest, ReadErrorAfterSomeBytesGivesNoChecksum) {
  const std::string content = PatternBytes(3 * kBuf);
  dir_.WriteFile("f", content);
  // 3 * kBuf - 1: only the read of the last byte fails. A file is read up
  // to its size, so no read is made after that.
  const struct {
    size_t limit;
    int error;
  } cases[] = {{0, EIO}, {1000, ESTALE}, {kBuf, EIO}, {kBuf + 1, ESTALE}, {3 * kBuf - 1, EIO}};
  for (const auto& c : cases) {
    const size_t limit = c.limit;
    const int error = c.error;
    size_t delivered = 0;
    ReadFunctionGuard guard([&](int fd, void* buffer, size_t count) -> ssize_t {
      if (delivered >= limit) {
        errno = error;
        return -1;
      }
      ssize_t got = RealRead(fd, buffer, std::min(count, limit - delivered));
      if (got > 0) delivered += static_cast<size_t>(got);
      return got;
    });
    std::string checksum = "untouched";
    EXPECT_EQ(HashFile(dir_ / "f", &checksum), error) << "fail after " << limit;
    EXPECT_EQ(checksum, "untouched") << "fail after " << limit;

    CSha1Hasher hasher;
    delivered = 0;
    errno = 0;
    EXPECT_FALSE(hasher.AddFile(dir_ / "f"));
    EXPECT_EQ(hasher.last_error(), error);
    EXPECT_EQ(errno, error);
  }
}

// A file is read up to the size it had when opened: one read for a file
// that fits the buffer, and no read that only finds the end.
TEST_F(HashFileTest, ReadsStopAtTheFileSize) {
  const struct {
    size_t size;
    int reads;
  } cases[] = {{1, 1}, {4096, 1}, {kBuf, 1}, {kBuf + 1, 2}, {2 * kBuf, 2}};
  for (const auto& c : cases) {
    const std::string content = PatternBytes(c.size);
    dir_.WriteFile("f", content);
    int calls = 0;
    ReadFunctionGuard guard([&](int fd, void* buffer, size_t count) {
      ++calls;
      return RealRead(fd, buffer, count);
    });
    std::string checksum;
    EXPECT_EQ(HashFile(dir_ / "f", &checksum), 0) << c.size;
    EXPECT_EQ(checksum, ReferenceSha1(content)) << c.size;
    EXPECT_EQ(calls, c.reads) << c.size;
  }
}

// A file whose size or modification time differs after reading from before
// is reported as changed, not given a checksum of a mixture.
TEST_F(HashFileTest, FileChangedWhileReadIsReported) {
  struct Change {
    const char* name;
    size_t size;
    void (*apply)(const std::string& path);
    int at_read = 2;  // the change is made just before this read
  };
  const Change changes[] = {
      {"bytes appended, modification time put back", 2 * kBuf + 10,
       [](const std::string& path) {
         struct stat now;
         ASSERT_EQ(stat(path.c_str(), &now), 0);
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
         const timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"modification time, seconds only", 2 * kBuf + 10,
       [](const std::string& path) {
         struct stat now;
         ASSERT_EQ(stat(path.c_str(), &now), 0);
         timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
         times[1].tv_sec -= 1;
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"modification time, nanoseconds only", 2 * kBuf + 10,
       [](const std::string& path) {
         struct stat now;
         ASSERT_EQ(stat(path.c_str(), &now), 0);
         timespec times[2] = {{0, UTIME_OMIT}, now.st_mtim};
         times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"small file, time changed before its one read", 100,
       [](const std::string& path) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 1}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       1},
      {"small file, bytes appended before its one read", 100,
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       },
       1},
  };
  for (const Change& change : changes) {
    dir_.WriteFile("f", PatternBytes(change.size));
    const std::string path = dir_ / "f";
    int calls = 0;
    ReadFunctionGuard guard([&](int fd, void* buffer, size_t count) {
      if (++calls == change.at_read) change.apply(path);
      return RealRead(fd, buffer, count);
    });
    std::string checksum = "untouched";
    EXPECT_EQ(HashFile(path, &checksum), kErrorChangedWhileRead) << change.name;
    EXPECT_EQ(checksum, "untouched") << change.name;
    EXPECT_GE(calls, change.at_read) << change.name;
  }
}

// A stored checksum is read back as its 20 bytes only when it is 40
// upper-case hex digits; any other text stays text.
TEST(Sha1Hasher, DigestFromHexTakesFortyUpperCaseDigitsOnly) {
  const std::string good = "00FF10A9B8C7D6E5F4031234567890ABCDEF9A0F";
  std::array<uint8_t, 20> digest{};
  ASSERT_TRUE(Sha1DigestFromHex(good, &digest));
  EXPECT_EQ(digest[0], 0x00);
  EXPECT_EQ(digest[1], 0xFF);
  EXPECT_EQ(digest[2], 0x10);
  EXPECT_EQ(digest[3], 0xA9);
  EXPECT_EQ(digest[19], 0x0F);
  for (size_t at : {size_t{0}, size_t{17}, size_t{39}}) {
    for (char bad : {'a', 'f', 'G', ':', '@', '/', ' ', '\0', '\xC0'}) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(Sha1DigestFromHex(text, &digest)) << "digit " << at << " as " << static_cast<int>(bad);
    }
  }
  EXPECT_FALSE(Sha1DigestFromHex(good.substr(0, 39), &digest));
  EXPECT_FALSE(Sha1DigestFromHex(good + "0", &digest));
  EXPECT_FALSE(Sha1DigestFromHex("", &digest));
}

}  // namespace
}  // namespace varnotel
