#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>
#include <vector>

#include "platform/system_calls.h"

namespace varnotel {

std::string CurrentDirectory(int* error) {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      *error = errno;
      return std::string();
    }
    buffer.resize(buffer.size() * 2);
  }
  *error = 0;
  return std::string(buffer.data());
}

int OpenAnyLength(const std::string& path, int flags) {
  const SystemCalls& sys = Sys();
  int fd = sys.openat(AT_FDCWD, path.c_str(), flags, 0600);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  size_t last = path.rfind('/');
  if (last == std::string::npos) return -1;
  UniqueFd dir(sys.openat(AT_FDCWD, path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  size_t pos = path[0] == '/' ? 1 : 0;
  while (dir.valid() && pos < last) {
    size_t next = path.find('/', pos);
    std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    // Each folder is opened relative to the one held, which is closed only once this open has
    // returned. If the open fails, the loop ends with its errno intact, because UniqueFd::reset
    // restores errno around the close.
    dir = UniqueFd(sys.openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  }
  if (!dir.valid()) return -1;
  return sys.openat(dir.get(), path.c_str() + last + 1, flags, 0600);
}

std::string FolderName(const std::string& path) {
  const size_t end = path.size() > 1 && path.back() == '/' ? path.size() - 1 : path.size();
  // The search starts before a final '/': for "/home/me/Pictures/" end is 17 and slash is 8, so
  // the 8 characters from position 9 are returned.
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (end <= 1 || slash == std::string::npos) return path.substr(0, end == 0 ? 0 : end);
  return path.substr(slash + 1, end - slash - 1);
}

std::string AbsoluteTidyPath(const std::string& path) {
  std::string joined = path;
  if (joined.empty() || joined[0] != '/') {
    int error = 0;
    std::string cwd = CurrentDirectory(&error);
    joined = joined.empty() ? cwd : JoinPath(cwd, joined);
  }
  std::string tidy;
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    // For "/a//./b/" the parts are "", "a", "", "." and "b"; only "a" and "b" are kept, giving
    // "/a/b".
    if (!part.empty() && part != ".") tidy += "/" + part;
    pos = next + 1;
  }
  return tidy.empty() ? "/" : tidy;
}

bool IsCopyTemporaryName(const std::string& name) {
  static const std::string prefix = ".varnotel-", suffix = ".part";
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

#if defined(__SANITIZE_THREAD__)
#define VARNOTEL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNOTEL_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARNOTEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOTEL_ADDRESS_SANITIZER 1
#endif
#endif

void HandBackFreedMemory() {
#if !defined(VARNOTEL_ADDRESS_SANITIZER)
  // The address sanitizer's allocator is not glibc's, which has nothing to
  // hand back there.
  malloc_trim(0);
#endif
}

void LimitHeaps(int heaps) {
#if !defined(VARNOTEL_ADDRESS_SANITIZER)
  mallopt(M_ARENA_MAX, heaps);
  // Blocks of a megabyte and more (the arrays of a comparison, a walk's
  // lists) are mapped on their own and given back when freed. Left to
  // itself glibc raises that bound to the largest block freed so far, up
  // to 32 MiB, and then keeps such arrays in the heaps of the threads that
  // made them long after they are freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A heap grows by a megabyte at least, not by what one block lacks: the
  // walk's threads grew theirs a page or so at a time, each step a call
  // that holds the process's map of memory against every other thread's
  // page faults (a tenth of a repeat search at 100,000 files a side). Each
  // heap keeps that much when it shrinks: 4 MiB made the peak of a first
  // search of a million files a side 50 MB higher for a few more ms saved.
  mallopt(M_TOP_PAD, 1 << 20);
#else
  (void)heaps;
#endif
}

bool TakeOwnDescriptorTable() {
#if defined(VARNOTEL_THREAD_SANITIZER)
  // The thread sanitizer keeps one table of descriptors for the process:
  // the same number opened and closed in two threads' own tables would
  // look to it like a race. Its builds keep the process's table.
  return false;
#else
  return ::unshare(CLONE_FILES) == 0;
#endif
}

std::string DescriptorPath(int fd) {
  // The calling thread's table: a thread may have one of its own.
  static const bool thread_self = ::access("/proc/thread-self/fd", F_OK) == 0;
  const std::string link = std::string(thread_self ? "/proc/thread-self/fd/" : "/proc/self/fd/") + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(n));
      return path.empty() || path[0] != '/' ? std::string() : path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool PathWithin(const std::string& path, const std::string& root) {
  if (path == root) return true;
  // A root of "/" already ends in '/' and must not become "//", which no tidy path starts with.
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string ResolvePath(const std::string& path) {
  const std::string tidy = AbsoluteTidyPath(path);
  UniqueFd fd(OpenAnyLength(tidy, O_PATH | O_CLOEXEC));
  if (!fd.valid()) return tidy;
  std::string resolved = DescriptorPath(fd.get());
  return resolved.empty() ? tidy : resolved;
}

namespace {

// Lists the directory at path until visit returns false or the listing
// ends. Returns 0, or the errno value of the open or of the listing.
int ListDirectory(const std::string& path, const std::function<bool(const dirent&)>& visit) {
  UniqueFd fd(OpenAnyLength(AbsoluteTidyPath(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return errno;
  fd.release();  // closedir closes it
  const int error = ReadEntries(dir, visit);
  ::closedir(dir);
  return error;
}

}  // namespace

int CheckReadableDirectory(const std::string& path) {
  // One entry tells whether it can be listed; the walk lists it in full.
  return ListDirectory(path, [](const dirent&) { return false; });
}

bool IsEmptyDirectory(const std::string& path) {
  bool empty = true;
  const int error = ListDirectory(path, [&empty](const dirent& entry) {
    const std::string_view name = entry.d_name;
    empty = name == "." || name == "..";
    return empty;
  });
  // A listing that failed early may have shown only "." and "..", or nothing, so empty counts only
  // without an error.
  return error == 0 && empty;
}

std::optional<char> HexByte(char high, char low) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
  };
  const int h = value(high), l = value(low);
  // 16 marks a character that is no digit. "4F" gives 4 and 15, hence 4 * 16 + 15 = 79.
  if (h > 15 || l > 15) return std::nullopt;
  return static_cast<char>(h * 16 + l);
}

bool IsMountPoint(const std::string& path) {
  const std::string folder = AbsoluteTidyPath(path);
  struct stat here {}, parent {};
  if (::stat(folder.c_str(), &here) != 0) return false;
  if (folder == "/" || ::stat((folder + "/..").c_str(), &parent) != 0) return true;
  // A differing device number shows the boundary between file systems. The same inode on the same
  // device means that ".." leads back to the folder itself, as it does at a root.
  return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino;
}

}  // namespace varnotel
