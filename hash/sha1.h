// SHA-1 (FIPS 180-1) for Varnotel's file checksums: a hasher that takes
// bytes or whole files and gives the digest as 40 upper-case hex digits.
//
// Two compression engines compute the same function: portable C++, and one
// built on the x86 SHA extensions. The faster one available is chosen once,
// at the first compression of the process (see Sha1Engine below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_state.h"

namespace varnotel {

// The state of a file whose whole content was just hashed, read from the
// open file. settled is false when the file changed so shortly before it
// was read that a later change might not show in its state: the checksum
// is then good for this search only.
struct HashedState {
  FileState state;
  bool settled = false;
};

class CSha1Hasher {
 public:
  // Bytes AddFile reads per fill of its buffer (8200 whole blocks).
  static constexpr uint32_t kReadBufferBytes = 524800;

  CSha1Hasher();

  // Starts a new message: initial state, bit count zero, last error zero.
  void Reset();

  // Appends count bytes of data to the message. Whole blocks are
  // compressed straight from data; less than a block stays buffered.
  void Update(const uint8_t* data, uint32_t count);

  // Pads the message, compresses the rest and stores the digest. The bit
  // count and the block buffer are cleared; call Reset before hashing
  // another message.
  void Final();

  // The 20 digest bytes of the last Final.
  const uint8_t* digest() const { return digest_; }

  // Writes the digest of the last Final as 40 upper-case hex digits and a
  // terminating zero into buffer, which holds at least 41 bytes. False (and
  // nothing written) when buffer is null.
  bool FormatDigest(char* buffer) const;

  // The compression function: state (H0..H4) updated with one 64-byte
  // block, or with blocks consecutive blocks, using the active engine.
  static void Transform(uint32_t state[5], const uint8_t block[64]);
  static void TransformBlocks(uint32_t state[5], const uint8_t* data, size_t blocks);

  // Appends the whole content of the file at path (bytes as the file
  // system knows them, any encoding) to the message. The file must be a
  // regular file; anything else (FIFO, device, directory, socket) is
  // refused at once without reading. True when the file was read to its
  // end (its size as opened, or the end a read finds first when that size
  // is 0) and its state (size, modification and status-change times, inode)
  // was the same before and after; otherwise false, last_error() says why,
  // and the message holds an unknown part of the file (Reset before reuse).
  // On success *state (when given) receives that state. Any thread, one
  // hasher per thread.
  bool AddFile(const std::string& path);
  bool AddFile(const std::string& path, HashedState* state);
  // The same for the file name in the open folder dir: no path to look up
  // again for each file of a folder.
  bool AddFileAt(int dir, const std::string& name, HashedState* state);

  // Why the last AddFile failed: 0 after success, an errno value, or
  // kErrorChangedWhileRead (platform/file_read.h).
  int last_error() const { return last_error_; }

 private:
  // Reads the open file up to expected bytes (to its end when 0) into the
  // message; false with last_error_ set when a read fails.
  bool HashOpenFile(int fd, uint64_t expected);
  // AddFile's work once the file is open (or failed to open: fd < 0).
  bool AddOpenedFile(int fd, int64_t read_started, HashedState* state);

  uint32_t state_[5];
  uint32_t bit_count_[2];  // message length in bits: [0] low word, [1] high word
  uint8_t block_[64];      // bytes of the block not yet complete
  uint8_t digest_[20];
  int last_error_;
};

// The 20 bytes of a digest written as FormatDigest writes it: exactly 40
// upper-case hex digits. False (and *digest unspecified) for any other text.
bool Sha1DigestFromHex(std::string_view text, std::array<uint8_t, 20>* digest);
// The other way: the 40 digits and a terminating zero into buffer (41 bytes).
void Sha1HexOfDigest(const std::array<uint8_t, 20>& digest, char* buffer);

// Hashes the file at path. Returns 0 and sets *checksum to the 40 upper-case
// hex digits of its SHA-1, or returns the non-zero reason (errno value or
// kErrorChangedWhileRead) and leaves *checksum unchanged. With state, also
// the file's state as AddFile gives it, and with digest, the same checksum
// as its 20 bytes; checksum may then be null (EINVAL when both are). Any
// thread.
int HashFile(const std::string& path, std::string* checksum, HashedState* state = nullptr,
             std::array<uint8_t, 20>* digest = nullptr);
// The same for the file name in the open folder dir.
int HashFileAt(int dir, const std::string& name, std::string* checksum, HashedState* state = nullptr,
               std::array<uint8_t, 20>* digest = nullptr);

// The compression engines. ShaExtensions needs a CPU with SHA, SSSE3 and
// SSE4.1 (x86 only).
enum class Sha1Engine { Portable, ShaExtensions };

// The engine in use. The first call (or first compression) decides: the SHA
// extensions when the CPU has them, unless the environment variable
// VARNOTEL_SHA1 is "portable".
Sha1Engine ActiveSha1Engine();

// True when this CPU can run the ShaExtensions engine.
bool Sha1ExtensionsSupported();

// Switches the engine for the whole process (tests and benchmarks). A
// request for ShaExtensions on a CPU without them is ignored. Not while
// another thread is hashing.
void ForceSha1Engine(Sha1Engine engine);

namespace sha1_engines {
// The engines themselves: compress blocks consecutive 64-byte blocks of data
// into state. Call through CSha1Hasher::TransformBlocks; these are exposed
// for the tests and benchmarks that compare the engines.
void PortableBlocks(uint32_t state[5], const uint8_t* data, size_t blocks);
// Only on a CPU for which Sha1ExtensionsSupported() is true.
void ShaExtensionsBlocks(uint32_t state[5], const uint8_t* data, size_t blocks);
}  // namespace sha1_engines

}  // namespace varnotel
