// Hashing whole files: CSha1Hasher::AddFile and HashFile.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>

#include "hash/sha1.h"
#include "platform/file_read.h"
#include "platform/file_state.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace varnotel {
namespace {

// errno after a failed call, never 0, so a failure always has a reason.
int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

bool CSha1Hasher::AddFile(const std::string& path) { return AddFile(path, nullptr); }

bool CSha1Hasher::HashOpenFile(int fd, uint64_t expected) {
  // One buffer per thread for all its files: a fresh half megabyte for
  // each small file would cost more than reading it.
  thread_local std::unique_ptr<uint8_t[]> thread_buffer;
  if (!thread_buffer) thread_buffer.reset(new (std::nothrow) uint8_t[kReadBufferBytes]);
  uint8_t* const buffer = thread_buffer.get();
  if (buffer == nullptr) {
    last_error_ = ENOMEM;
    errno = last_error_;
    return false;
  }
  // Fill the whole buffer before hashing it: a read may return less than
  // asked for without being at the end, so only a read of 0 ends the file.
  // A file whose size is known is read up to that size and no further: the
  // closing fstat tells if it grew meanwhile.
  uint64_t total = 0;
  for (;;) {
    uint32_t filled = 0;
    bool at_end = false;
    while (filled < kReadBufferBytes) {
      if (expected > 0 && total + filled == expected) {
        at_end = true;
        break;
      }
      errno = 0;
      const size_t wanted = kReadBufferBytes - filled;
      const ssize_t got = ReadFileBytes(fd, buffer + filled, wanted);
      if (got < 0) {
        last_error_ = ErrnoOr(EIO);
        return false;
      }
      if (got == 0) {
        at_end = true;
        break;
      }
      if (static_cast<size_t>(got) > wanted) {  // a read function gone wrong
        last_error_ = EIO;
        errno = last_error_;
        return false;
      }
      filled += static_cast<uint32_t>(got);
    }
    Update(buffer, filled);
    total += filled;
    if (at_end) break;
  }
  return true;
}

namespace {

// O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a
// carrier; such files are refused right after the first fstat.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

bool CSha1Hasher::AddFile(const std::string& path, HashedState* state) {
  last_error_ = 0;
  const int64_t read_started = RealTimeNanoseconds();
  // open() would see only the part before an embedded zero.
  if (path.find('\0') != std::string::npos) {
    last_error_ = EINVAL;
    errno = last_error_;
    return false;
  }
  return AddOpenedFile(OpenAnyLength(path, kOpenFlags), read_started, state);
}

bool CSha1Hasher::AddFileAt(int dir, const std::string& name, HashedState* state) {
  last_error_ = 0;
  const int64_t read_started = RealTimeNanoseconds();
  // A name is one component: no zero, no slash, not empty.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    last_error_ = EINVAL;
    errno = last_error_;
    return false;
  }
  return AddOpenedFile(Sys().openat(dir, name.c_str(), kOpenFlags, 0), read_started, state);
}

bool CSha1Hasher::AddOpenedFile(int fd, int64_t read_started, HashedState* state) {
  UniqueFd file(fd);
  if (file.get() < 0) {
    last_error_ = ErrnoOr(EIO);
    return false;
  }
  struct stat before;
  if (Sys().fstat(file.get(), &before) != 0) {
    last_error_ = ErrnoOr(EIO);
    return false;
  }
  if (!S_ISREG(before.st_mode)) {
    last_error_ = S_ISDIR(before.st_mode) ? EISDIR : EINVAL;
    errno = last_error_;
    return false;
  }
  // Read-ahead advice pays only for files longer than one buffer.
  const uint64_t expected = before.st_size > 0 ? static_cast<uint64_t>(before.st_size) : 0;
  if (expected > kReadBufferBytes) Sys().fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  if (!HashOpenFile(file.get(), expected)) return false;

  struct stat after;
  if (Sys().fstat(file.get(), &after) != 0) {
    last_error_ = ErrnoOr(EIO);
    return false;
  }
  if (!SameState(StateOf(before), StateOf(after))) {
    last_error_ = kErrorChangedWhileRead;
    return false;
  }
  if (state != nullptr) {
    state->state = StateOf(after);
    state->settled = !ChangedTooRecently(file.get(), state->state, read_started);
  }
  return true;
}

namespace {

// Runs add (one of the AddFile forms) on a fresh hasher: no allocation for
// the call itself, as this runs once per file hashed.
template <typename Add>
int HashWith(const Add& add, std::string* checksum, std::array<uint8_t, 20>* digest) {
  if (checksum == nullptr && digest == nullptr) return EINVAL;
  CSha1Hasher hasher;
  if (!add(hasher)) return hasher.last_error();
  hasher.Final();
  if (checksum != nullptr) {
    char digits[41];
    hasher.FormatDigest(digits);
    *checksum = digits;
  }
  if (digest != nullptr) std::copy(hasher.digest(), hasher.digest() + digest->size(), digest->begin());
  return 0;
}

}  // namespace

int HashFile(const std::string& path, std::string* checksum, HashedState* state, std::array<uint8_t, 20>* digest) {
  return HashWith([&](CSha1Hasher& hasher) { return hasher.AddFile(path, state); }, checksum, digest);
}

int HashFileAt(int dir, const std::string& name, std::string* checksum, HashedState* state,
               std::array<uint8_t, 20>* digest) {
  return HashWith([&](CSha1Hasher& hasher) { return hasher.AddFileAt(dir, name, state); }, checksum, digest);
}

}  // namespace varnotel
