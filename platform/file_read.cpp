#include "platform/file_read.h"

#include <cerrno>
#include <unistd.h>

namespace varnotel {
namespace {
ReadFunction read_override;  // set only by tests, while no read runs
}  // namespace

ssize_t ReadFileBytes(int fd, void* buffer, size_t count) {
  if (read_override) return read_override(fd, buffer, count);
  for (;;) {
    ssize_t got = ::read(fd, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void SetReadFunctionForTest(ReadFunction function) { read_override = std::move(function); }

}  // namespace varnotel
