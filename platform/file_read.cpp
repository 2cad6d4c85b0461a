/*
 * Retries interrupted reads and writes; WriteAllBytes loops over WriteFileBytes until short writes
 * add up to the whole.
 */
#include "platform/file_read.h"

#include <cerrno>

#include "platform/system_calls.h"

namespace varnotel {

ssize_t ReadFileBytes(int fd, void* buffer, size_t count) {
  for (;;) {
    ssize_t got = Sys().read(fd, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t WriteFileBytes(int fd, const void* buffer, size_t count) {
  for (;;) {
    ssize_t done = Sys().write(fd, buffer, count);
    if (done >= 0 || errno != EINTR) return done;
  }
}

bool WriteAllBytes(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = WriteFileBytes(fd, next, size);
    if (written <= 0) {
      // A write of nothing sets no errno, and retrying it could loop forever.
      if (written == 0) errno = EIO;
      return false;
    }
    // If 3 of 10 bytes went out, next moves on by 3 and 7 remain.
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace varnotel
