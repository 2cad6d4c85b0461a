#include "copy/copy_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum/sha1.h"
#include "log/log.h"
#include "platform/file_read.h"
#include "platform/platform.h"

namespace varnotel {
namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;
std::atomic<bool> verify_fault{false};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was installed.
class TemporaryFile {
 public:
  TemporaryFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  void Installed() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string DigestOf(CSha1Hasher* hasher) {
  char text[41];
  hasher->Final();
  hasher->FormatDigest(text);
  return text;
}

// Opens (creating where missing) every folder of relative_dir below root.
int OpenTargetFolder(const std::string& root, const std::string& relative_dir, int* error) {
  int fd = OpenAnyLength(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  size_t pos = 0;
  while (pos < relative_dir.size()) {
    size_t next = relative_dir.find('/', pos);
    if (next == std::string::npos) next = relative_dir.size();
    std::string part = relative_dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    if (::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    int child = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *error = errno;
    ::close(fd);
    if (child < 0) return -1;
    fd = child;
  }
  return fd;
}

int CreateTemporary(int dir, std::string* name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char text[64];
    std::snprintf(text, sizeof text, ".varnotel-%08x-%llu.part", entropy(),
                  static_cast<unsigned long long>(counter++));
    int fd = ::openat(dir, text, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) {
      *name = text;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = WriteFileBytes(fd, data, size);
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Reads the written file back from its start and returns its SHA-1.
bool ReadBackDigest(int fd, uint8_t* buffer, std::string* digest) {
  CSha1Hasher hasher;
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(fd, buffer, kCopyBufferBytes, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    hasher.Update(buffer, static_cast<uint32_t>(got));
    offset += got;
  }
  *digest = DigestOf(&hasher);
  return true;
}

CopyFileOutcome Fail(CopyFileOutcome outcome, int error) {
  outcome.error = error;
  outcome.result = error == ENOSPC || error == EDQUOT ? CopyResult::kNoSpace : CopyResult::kFailed;
  outcome.bytes = 0;
  return outcome;
}

}  // namespace

void SetVerifyFaultForTest(bool fail) { verify_fault = fail; }

CopyFileOutcome CopyOneFile(const std::string& source_root, const std::string& target_root,
                            const std::string& source, const std::function<bool()>& should_stop) {
  CopyFileOutcome outcome;
  const std::string prefix = source_root == "/" ? "/" : source_root + "/";
  if (source.size() <= prefix.size() || source.compare(0, prefix.size(), prefix) != 0) {
    outcome.result = CopyResult::kOutsideSource;
    return outcome;
  }
  const std::string relative = source.substr(prefix.size());
  const size_t slash = relative.rfind('/');
  const std::string relative_dir = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  outcome.target = (target_root == "/" ? "" : target_root) + "/" + relative;

  Descriptor input(OpenAnyLength(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (input.get() < 0) return Fail(outcome, errno);
  struct stat before {};
  if (::fstat(input.get(), &before) != 0) return Fail(outcome, errno);
  if (!S_ISREG(before.st_mode)) return Fail(outcome, EINVAL);

  int error = 0;
  Descriptor folder(OpenTargetFolder(target_root, relative_dir, &error));
  if (folder.get() < 0) return Fail(outcome, error);
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    outcome.result = CopyResult::kPresent;
    return outcome;
  }
  if (errno != ENOENT) return Fail(outcome, errno);

  std::string temporary_name;
  Descriptor output(CreateTemporary(folder.get(), &temporary_name));
  if (output.get() < 0) return Fail(outcome, errno);
  TemporaryFile temporary(folder.get(), temporary_name);

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBufferBytes]);
  CSha1Hasher source_hasher;
  uint64_t copied = 0;
  for (;;) {
    if (should_stop && should_stop()) {
      outcome.result = CopyResult::kStopped;
      return outcome;
    }
    ssize_t got = ReadFileBytes(input.get(), buffer.get(), kCopyBufferBytes);
    if (got < 0) return Fail(outcome, errno);
    if (got == 0) break;
    source_hasher.Update(buffer.get(), static_cast<uint32_t>(got));
    if (!WriteAll(output.get(), buffer.get(), static_cast<size_t>(got))) return Fail(outcome, errno);
    copied += static_cast<uint64_t>(got);
  }
  if (::fsync(output.get()) != 0) return Fail(outcome, errno);
  // The flushed pages are dropped, so the check below reads what the disk holds.
  ::posix_fadvise(output.get(), 0, 0, POSIX_FADV_DONTNEED);
  struct stat after {};
  if (::fstat(input.get(), &after) != 0) return Fail(outcome, errno);
  if (!Same(before, after) || copied != static_cast<uint64_t>(before.st_size))
    return Fail(outcome, kErrorChangedWhileRead);

  std::string written_digest;
  if (!ReadBackDigest(output.get(), buffer.get(), &written_digest)) return Fail(outcome, errno);
  if (verify_fault || written_digest != DigestOf(&source_hasher)) return Fail(outcome, kErrorVerifyMismatch);

  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(output.get(), times) != 0) return Fail(outcome, errno);
  if (::fchmod(output.get(), before.st_mode & 07777) != 0) return Fail(outcome, errno);

  // Never over a name that appeared meanwhile: renameat2 refuses, and where
  // the file system cannot do that, a hard link cannot replace either.
  if (::renameat2(folder.get(), temporary_name.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      outcome.result = CopyResult::kPresent;
      return outcome;
    }
    if (errno != EINVAL && errno != ENOSYS) return Fail(outcome, errno);
    if (::linkat(folder.get(), temporary_name.c_str(), folder.get(), name.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        outcome.result = CopyResult::kPresent;
        return outcome;
      }
      return Fail(outcome, errno);
    }
    ::unlinkat(folder.get(), temporary_name.c_str(), 0);
  }
  temporary.Installed();
  ::fsync(folder.get());
  outcome.result = CopyResult::kCopied;
  outcome.bytes = copied;
  return outcome;
}

CopySummary CopyFiles(const std::string& source_root, const std::string& target_root,
                      const std::vector<std::string>& sources, const std::function<bool()>& should_stop,
                      const std::function<void(int done, int total, uint64_t bytes)>& progress) {
  CopySummary summary;
  const int total = static_cast<int>(sources.size());
  for (int i = 0; i < total; ++i) {
    if (should_stop && should_stop()) {
      summary.stopped = true;
      break;
    }
    const std::string& source = sources[static_cast<size_t>(i)];
    CopyFileOutcome outcome = CopyOneFile(source_root, target_root, source, should_stop);
    switch (outcome.result) {
      case CopyResult::kCopied:
        ++summary.copied;
        summary.bytes += outcome.bytes;
        summary.copied_sources.push_back(source);
        LogPrintf(LogWindow, "Copied %s to %s\r\n", EscapeName(source).c_str(), EscapeName(outcome.target).c_str());
        break;
      case CopyResult::kPresent:
        ++summary.present;
        LogPrintf(LogWindow, "Not copied, already present: %s\r\n", EscapeName(outcome.target).c_str());
        break;
      case CopyResult::kOutsideSource:
        ++summary.failed;
        LogPrintf(LogWindow, "Not copied, not below %s: %s\r\n", EscapeName(source_root).c_str(), EscapeName(source).c_str());
        break;
      case CopyResult::kStopped:
        summary.stopped = true;
        break;
      case CopyResult::kFailed:
      case CopyResult::kNoSpace: {
        ++summary.failed;
        std::string reason = outcome.error == kErrorVerifyMismatch
                                 ? std::string("the copy read back differs from the source")
                                 : ErrorText(outcome.error);
        LogPrintf(LogWindow, "Could not copy %s: %s\r\n", EscapeName(source).c_str(), reason.c_str());
        if (outcome.result == CopyResult::kNoSpace) {
          LogPrintf(LogWindow, "Copy stopped: no space left in %s\r\n", EscapeName(target_root).c_str());
          summary.stopped = true;
        }
        break;
      }
    }
    if (progress) progress(i + 1, total, summary.bytes);
    if (summary.stopped) break;
  }
  LogPrintf(LogWindow, "Copy done: %d copied, %d already present, %d failed, %llu bytes written\r\n", summary.copied,
            summary.present, summary.failed, static_cast<unsigned long long>(summary.bytes));
  return summary;
}

}  // namespace varnotel
