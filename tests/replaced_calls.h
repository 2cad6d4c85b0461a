// Replacing system calls for the rest of a test, undone in its TearDown.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/system_calls.h"

namespace varnotel::test {

inline std::vector<std::unique_ptr<ScopedSystemCalls>>& ReplacedCalls() {
  static std::vector<std::unique_ptr<ScopedSystemCalls>> scopes;
  return scopes;
}

// Changes the table in use by edit; each change stacks on the one before.
inline void ReplaceSystemCalls(const std::function<void(SystemCalls&)>& edit) {
  ReplacedCalls().push_back(std::make_unique<ScopedSystemCalls>(edit));
}

// Back to the real calls. Call with no search running.
inline void RestoreSystemCalls() {
  while (!ReplacedCalls().empty()) ReplacedCalls().pop_back();
}

using ReadCall = std::function<ssize_t(int fd, void* buffer, size_t count)>;
using WriteCall = std::function<ssize_t(int fd, const void* buffer, size_t count)>;

inline void ReplaceRead(ReadCall read) {
  ReplaceSystemCalls([&read](SystemCalls& calls) { calls.read = std::move(read); });
}

inline void ReplaceWrite(WriteCall write) {
  ReplaceSystemCalls([&write](SystemCalls& calls) { calls.write = std::move(write); });
}

// True when the open descriptor fd names something inside folder: where a
// replaced call tells the files under test from the log and the console.
inline bool InsideFolder(int fd, const std::string& folder) {
  const std::string path = DescriptorPath(fd);
  return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// An openat that fails with error when it opens the file at path, whether
// it is named in full or by its name in an open folder.
inline void RefuseOpening(const std::string& path, int error) {
  ReplaceSystemCalls([path, error](SystemCalls& calls) {
    calls.openat = [real = calls.openat, path, error](int dir, const char* name, int flags, mode_t mode) {
      const std::string opened = name[0] == '/' || dir == AT_FDCWD ? name : JoinPath(DescriptorPath(dir), name);
      if (opened == path) {
        errno = error;
        return -1;
      }
      return real(dir, name, flags, mode);
    };
  });
}

}  // namespace varnotel::test
