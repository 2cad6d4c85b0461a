// The one door to the operating system for files and folders: every call the
// program makes on them goes through the table below, so a test can replace
// any of them for a while (a full disk at the third write, a folder that
// cannot be entered) whoever the test runs as.
//
// Deliberate exceptions, which stay direct calls:
// - SQLite's own file access to the catalogue, which SQLite makes itself;
// - the settings file, a few lines of text read with the standard
//   library's streams (ui/settings.cpp; it is written through the table);
// - in platform/ itself: getcwd, readlink of /proc/self/fd, fstatfs, statx
//   for a mount's id, the read of /proc/self/mountinfo, of a loop device's
//   backing file in /sys, libblkid's read of a volume's first blocks
//   (file_system_identity.cpp) and the clock, which ask about the process
//   and file systems, not about files;
//   and CheckReadableDirectory's read of one entry of a root, which must not
//   count as a listing of the walk (its open goes through the table);
// - kill(pid, 0) in the copy's clean-up, which asks whether the process
//   that left a temporary file still runs.
#pragma once

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace varnotel {

// One entry of a folder listing; type is a DT_ value (DT_UNKNOWN when the
// file system does not say).
struct DirectoryEntry {
  std::string name;
  unsigned char type;
};

// The calls, each with the meaning (and errno on failure) of the Linux call
// of its name. list_directory reads every entry of an open folder from its
// start, leaving the descriptor open, and returns 0 or an errno value; the
// entries read before a failure are kept.
struct SystemCalls {
  std::function<int(int dir, const char* path, int flags, mode_t mode)> openat;
  std::function<int(int fd)> close;
  std::function<int(int fd, struct stat* st)> fstat;
  std::function<int(int dir, const char* path, struct stat* st, int flags)> fstatat;
  std::function<int(int fd, std::vector<DirectoryEntry>* entries)> list_directory;
  std::function<ssize_t(int fd, void* buffer, size_t count)> read;
  std::function<ssize_t(int fd, void* buffer, size_t count, off_t offset)> pread;
  std::function<ssize_t(int fd, const void* buffer, size_t count)> write;
  std::function<off_t(int fd, off_t offset, int whence)> lseek;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t offset, off_t length, int advice)> fadvise;
  std::function<int(int dir, const char* path, mode_t mode)> mkdirat;
  std::function<int(int dir, const char* path, int flags)> unlinkat;
  std::function<int(int from_dir, const char* from, int to_dir, const char* to, int flags)> linkat;
  std::function<int(int from_dir, const char* from, int to_dir, const char* to, unsigned flags)> renameat2;
  std::function<int(int fd, const struct timespec times[2])> futimens;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd, int operation)> flock;
};

// The table in use: the real calls unless a test has replaced some. Any thread.
const SystemCalls& Sys();

// Replaces the table while it lives: a copy of the table in use, changed
// by edit, is used from the constructor on, and the one before comes back
// when it is destroyed. For tests; not while another thread is between two
// calls that must reach the same table (start and end a scope with no
// search running).
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const std::function<void(SystemCalls&)>& edit);
  ~ScopedSystemCalls();
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  SystemCalls calls_;
  const SystemCalls* previous_;
};

namespace system_call_detail {
inline bool NamesPath(const char* path, const std::string& part) {
  return path != nullptr && std::strstr(path, part.c_str()) != nullptr;
}
template <typename T>
bool NamesPath(const T&, const std::string&) {
  return false;
}
}  // namespace system_call_detail

// A call that fails with error (-1, errno set) at its nth use counted from
// now (1 is the next; 0 fails every use) and otherwise does what real does.
template <typename R, typename... Args>
std::function<R(Args...)> FailingCall(std::function<R(Args...)> real, int nth, int error) {
  auto uses = std::make_shared<std::atomic<int>>(0);
  return [real = std::move(real), uses, nth, error](Args... args) -> R {
    const int use = ++*uses;
    if (nth == 0 || use == nth) {
      errno = error;
      return static_cast<R>(-1);
    }
    return real(args...);
  };
}

// A call that fails with error (-1, errno set) whenever one of its path
// arguments contains part, and otherwise does what real does.
template <typename R, typename... Args>
std::function<R(Args...)> FailingCallOnPath(std::function<R(Args...)> real, std::string part, int error) {
  return [real = std::move(real), part = std::move(part), error](Args... args) -> R {
    if ((system_call_detail::NamesPath(args, part) || ...)) {
      errno = error;
      return static_cast<R>(-1);
    }
    return real(args...);
  };
}

// Owns an open descriptor: closed on every way out, keeping errno as it was.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// directory + "/" + name, without doubling a final '/' of directory.
std::string JoinPath(std::string_view directory, std::string_view name);

// Reads the entries of an open directory stream from where it stands,
// handing each to visit until visit returns false or the listing ends.
// Returns 0, or the errno value of the listing. The platform's own checks
// use it; the table's list_directory reads the kernel's entries itself.
int ReadEntries(DIR* dir, const std::function<bool(const dirent&)>& visit);

}  // namespace varnotel
