#include "platform/system_calls.h"

#include <cerrno>
#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/process_state.h"

namespace varnotel {
namespace {

// Reads every entry of an open folder from its start, a buffer of entries
// at a time, through the caller's descriptor, which stays open (its
// position ends at the end). No descriptor is made for it: a copy, and the
// directory stream on it, each change the process's table of descriptors,
// which every thread of the walks waits for in turn.
int ListDirectory(int fd, std::vector<DirectoryEntry>* entries) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      entries->push_back({entry->d_name, entry->d_type});
      at += entry->d_reclen;
    }
  }
}

SystemCalls RealCalls() {
  SystemCalls calls;
  calls.openat = [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); };
  calls.close = [](int fd) { return ::close(fd); };
  calls.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
  calls.fstatat = [](int dir, const char* path, struct stat* st, int flags) { return ::fstatat(dir, path, st, flags); };
  calls.list_directory = ListDirectory;
  calls.read = [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); };
  calls.pread = [](int fd, void* buffer, size_t count, off_t offset) { return ::pread(fd, buffer, count, offset); };
  calls.write = [](int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); };
  calls.lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); };
  calls.fsync = [](int fd) { return ::fsync(fd); };
  // posix_fadvise returns its error instead of setting errno.
  calls.fadvise = [](int fd, off_t offset, off_t length, int advice) {
    const int error = ::posix_fadvise(fd, offset, length, advice);
    if (error == 0) return 0;
    errno = error;
    return -1;
  };
  calls.mkdirat = [](int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); };
  calls.unlinkat = [](int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); };
  calls.linkat = [](int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return ::linkat(from_dir, from, to_dir, to, flags);
  };
  calls.renameat2 = [](int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return ::renameat2(from_dir, from, to_dir, to, flags);
  };
  calls.futimens = [](int fd, const struct timespec times[2]) { return ::futimens(fd, times); };
  calls.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
  calls.flock = [](int fd, int operation) { return ::flock(fd, operation); };
  return calls;
}

// Made on first use, so a call made while other files' statics are built
// finds it ready, and never destroyed, so a descriptor closed by a worker
// still running at exit finds it too.
const SystemCalls& RealTable() {
  static const SystemCalls* const real = new SystemCalls(RealCalls());
  return *real;
}

}  // namespace

PlatformState& ProcessState() {
  static PlatformState* const state = new PlatformState();
  return *state;
}

const SystemCalls& Sys() {
  // The acquire pairs with the release store in ScopedSystemCalls, so a thread that sees the new
  // pointer also sees the finished edits behind it.
  const SystemCalls* replaced = ProcessState().calls_in_use.load(std::memory_order_acquire);
  return replaced != nullptr ? *replaced : RealTable();
}

ScopedSystemCalls::ScopedSystemCalls(const std::function<void(SystemCalls&)>& edit)
    : calls_(Sys()), previous_(ProcessState().calls_in_use.load()) {
  // The edit must be complete before the address is published. Scopes may be nested but must end
  // in reverse order: an inner one copies the outer's edited table and later restores a pointer to
  // it, which must still be alive. A null previous_ brings back the real calls.
  edit(calls_);
  ProcessState().calls_in_use.store(&calls_, std::memory_order_release);
}

ScopedSystemCalls::~ScopedSystemCalls() { ProcessState().calls_in_use.store(previous_, std::memory_order_release); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // Callers often return -1 and leave errno for their own caller while a UniqueFd goes out of
    // scope; the close must not replace that value.
    const int saved = errno;
    Sys().close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory);
  if (directory.empty() || directory.back() != '/') path += '/';
  path.append(name);
  return path;
}

int ReadEntries(DIR* dir, const std::function<bool(const dirent&)>& visit) {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each read, also after visit may have changed it, tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno;
    if (!visit(*entry)) return 0;
  }
}

}  // namespace varnotel
