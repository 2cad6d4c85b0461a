// Reading and writing file contents through the system-call table.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace varnotel {

// Error code (beside errno values) for a file whose size or modification
// time changed while it was being read; ErrorText knows its text.
inline constexpr int kErrorChangedWhileRead = -1000;

// read(2), retried on EINTR; returns bytes read, 0 at end of file, -1 with
// errno set on failure. Any thread.
ssize_t ReadFileBytes(int fd, void* buffer, size_t count);

// write(2), retried on EINTR. Any thread.
ssize_t WriteFileBytes(int fd, const void* buffer, size_t count);

// Writes all size bytes, in as many writes as it takes. False with errno
// set when a write fails (EIO when one writes nothing). Any thread.
bool WriteAllBytes(int fd, const void* data, size_t size);

}  // namespace varnotel
