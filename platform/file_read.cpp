#include "platform/file_read.h"

#include <cerrno>
#include <unistd.h>

namespace varnotel {
namespace {
ReadFunction read_override;    // set only by tests, while no read runs
WriteFunction write_override;  // set only by tests, while no write runs
}  // namespace

ssize_t ReadFileBytes(int fd, void* buffer, size_t count) {
  if (read_override) return read_override(fd, buffer, count);
  for (;;) {
    ssize_t got = ::read(fd, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t WriteFileBytes(int fd, const void* buffer, size_t count) {
  if (write_override) return write_override(fd, buffer, count);
  for (;;) {
    ssize_t done = ::write(fd, buffer, count);
    if (done >= 0 || errno != EINTR) return done;
  }
}

void SetWriteFunctionForTest(WriteFunction function) { write_override = std::move(function); }

void SetReadFunctionForTest(ReadFunction function) { read_override = std::move(function); }

}  // namespace varnotel
