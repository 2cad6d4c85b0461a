// Reading file contents, with a seam where tests inject read faults.
#pragma once

#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace varnotel {

// Error code (beside errno values) for a file whose size or modification
// time changed while it was being read; ErrorText knows its text.
inline constexpr int kErrorChangedWhileRead = -1000;

// read(2), retried on EINTR; returns bytes read, 0 at end of file, -1 with
// errno set on failure. Any thread.
ssize_t ReadFileBytes(int fd, void* buffer, size_t count);

// Replaces ReadFileBytes for tests (for example a read that fails with EIO
// after N bytes); nullptr restores the real one. Not for concurrent use with
// running reads.
using ReadFunction = std::function<ssize_t(int fd, void* buffer, size_t count)>;
void SetReadFunctionForTest(ReadFunction function);

// write(2), retried on EINTR; the seam where tests inject a full disk.
ssize_t WriteFileBytes(int fd, const void* buffer, size_t count);
using WriteFunction = std::function<ssize_t(int fd, const void* buffer, size_t count)>;
void SetWriteFunctionForTest(WriteFunction function);

}  // namespace varnotel
