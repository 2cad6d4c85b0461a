#include "copy/copy_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "hash/sha1.h"
#include "log/log.h"
#include "platform/file_read.h"
#include "platform/file_state.h"
#include "platform/platform.h"
#include "platform/system_calls.h"

namespace varnotel {
namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;
// Removes the temporary file unless it was installed.
class TemporaryFile {
 public:
  TemporaryFile(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.empty()) Sys().unlinkat(dir_, name_.c_str(), 0);
  }
  void Installed() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

std::string DigestOf(CSha1Hasher* hasher) {
  char text[41];
  hasher->Final();
  hasher->FormatDigest(text);
  return text;
}

// Opens (creating where missing) every folder of relative_dir below root,
// never following a link: a link or anything but a folder on the way fails
// with ELOOP or ENOTDIR, and *blocked receives the path of that entry.
int OpenTargetFolder(const std::string& root, const std::string& relative_dir, int* error, std::string* blocked) {
  const SystemCalls& sys = Sys();
  UniqueFd fd(OpenAnyLength(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno;
    *blocked = root;
    return -1;
  }
  std::string path = root;
  size_t pos = 0;
  while (pos < relative_dir.size()) {
    size_t next = relative_dir.find('/', pos);
    if (next == std::string::npos) next = relative_dir.size();
    std::string part = relative_dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty()) continue;
    path = JoinPath(path, part);
    // mkdirat never follows a link at the name (it reports EEXIST), and
    // the open below refuses one.
    if (sys.mkdirat(fd.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = errno;
      *blocked = path;
      return -1;
    }
    fd = UniqueFd(sys.openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid()) {
      *error = errno;
      *blocked = path;
      return -1;
    }
  }
  *error = 0;
  return fd.release();
}

// Our named temporary files: ".varnotel-<pid>-<random>-<n>.part".
constexpr char kTemporaryPrefix[] = ".varnotel-";
constexpr char kTemporarySuffix[] = ".part";
// Named temporaries of the earlier release carry no process id; one this
// old is left over from a copy that was killed.
constexpr int64_t kStaleUnnamedAgeSeconds = 600;

bool IsTemporaryName(const std::string& name) { return IsCopyTemporaryName(name); }

// Removes our temporary files in dir whose copy is gone: their process has
// ended (or, for the earlier naming, they are old).
void RemoveStaleTemporaries(int dir) {
  // What could be listed is cleaned up even when the listing broke off.
  std::vector<DirectoryEntry> entries;
  Sys().list_directory(dir, &entries);
  std::vector<std::string> stale;
  for (const DirectoryEntry& entry : entries) {
    const std::string& name = entry.name;
    if (!IsTemporaryName(name)) continue;
    const char* digits = name.c_str() + sizeof kTemporaryPrefix - 1;
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end != digits && *end == '-' && end[1] != '\0' && std::strchr(end + 1, '-') != nullptr) {
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
      continue;
    }
    struct stat st {};
    if (Sys().fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        std::time(nullptr) - st.st_mtime > kStaleUnnamedAgeSeconds)
      stale.push_back(name);
  }
  for (const std::string& name : stale) Sys().unlinkat(dir, name.c_str(), 0);
}

int CreateNamedTemporary(int dir, std::string* name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%ld-%08x-%llu%s", kTemporaryPrefix, static_cast<long>(::getpid()), entropy(),
                  static_cast<unsigned long long>(counter++), kTemporarySuffix);
    int fd = Sys().openat(dir, text, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) {
      *name = text;
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

// An unnamed file in dir (O_TMPFILE): nothing is left behind whatever
// happens to the process. Where the file system has none, a named
// temporary (*name set), after the stale ones of earlier copies are gone.
int CreateTemporary(int dir, std::string* name) {
  name->clear();
  int fd = Sys().openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)) return fd;
  RemoveStaleTemporaries(dir);
  return CreateNamedTemporary(dir, name);
}

// Gives the verified file its name; never replaces an existing one
// (EEXIST then).
int Install(int dir, int fd, const std::string& temporary_name, const std::string& name) {
  const SystemCalls& sys = Sys();
  if (temporary_name.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (sys.linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    return sys.linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
  }
  if (sys.renameat2(dir, temporary_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (sys.linkat(dir, temporary_name.c_str(), dir, name.c_str(), 0) != 0) return errno;
  sys.unlinkat(dir, temporary_name.c_str(), 0);
  return 0;
}

// Reads an open file from its start and returns its SHA-1.
bool ReadBackDigest(int fd, uint8_t* buffer, std::string* digest) {
  CSha1Hasher hasher;
  off_t offset = 0;
  for (;;) {
    ssize_t got = Sys().pread(fd, buffer, kCopyBufferBytes, offset);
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

namespace {

// What stands at the target name. kCopied: nothing (go on); kIdentical or
// kPresent: a regular file with the source's content or another; kFailed
// with outcome->problem: a link or something else.
CopyResult ExaminePresent(int folder, const std::string& name, int source, CopyFileOutcome* outcome) {
  struct stat existing {};
  if (Sys().fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return CopyResult::kCopied;
    outcome->error = errno;
    return CopyResult::kFailed;
  }
  if (S_ISLNK(existing.st_mode)) {
    outcome->error = ELOOP;
    outcome->problem = outcome->target + " is a link";
    return CopyResult::kFailed;
  }
  if (!S_ISREG(existing.st_mode)) return CopyResult::kPresent;
  struct stat st {};
  if (Sys().fstat(source, &st) != 0 || st.st_size != existing.st_size) return CopyResult::kPresent;
  UniqueFd there(Sys().openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBufferBytes]);
  std::string theirs, ours;
  if (there.get() < 0 || !ReadBackDigest(there.get(), buffer.get(), &theirs) ||
      !ReadBackDigest(source, buffer.get(), &ours) || Sys().lseek(source, 0, SEEK_SET) != 0)
    return CopyResult::kPresent;
  return theirs == ours ? CopyResult::kIdentical : CopyResult::kPresent;
}

}  // namespace

namespace {

// Where a source file goes: its folder below the target root (relative,
// empty for the root itself) and its name there.
struct TargetPlace {
  std::string relative_dir;
  std::string name;
};

// The place of source below target_root; false when source does not lie
// below source_root.
bool PlaceOf(const std::string& source_root, const std::string& target_root, const std::string& source,
             TargetPlace* place, CopyFileOutcome* outcome) {
  const std::string prefix = source_root == "/" ? "/" : source_root + "/";
  if (source.size() <= prefix.size() || source.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string relative = source.substr(prefix.size());
  const size_t slash = relative.rfind('/');
  place->relative_dir = slash == std::string::npos ? std::string() : relative.substr(0, slash);
  place->name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  outcome->target = JoinPath(target_root, relative);
  return true;
}

// Opens the target's folder; on failure names what blocked the way.
UniqueFd OpenFolderFor(const std::string& target_root, const TargetPlace& place, CopyFileOutcome* outcome) {
  int error = 0;
  std::string blocked;
  UniqueFd folder(OpenTargetFolder(target_root, place.relative_dir, &error, &blocked));
  if (folder.valid()) return folder;
  struct stat st {};
  if ((error == ELOOP || error == ENOTDIR) && Sys().fstatat(AT_FDCWD, blocked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    outcome->problem = blocked + (S_ISLNK(st.st_mode) ? " is a link" : " is not a folder");
  outcome->error = error;
  return folder;
}

// Copies input to output through buffer, hashing what was read. Returns 0,
// an errno value, or -1 when should_stop said yes.
int CopyContent(int input, int output, uint8_t* buffer, const std::function<bool()>& should_stop,
                CSha1Hasher* hasher, uint64_t* copied) {
  for (;;) {
    if (should_stop && should_stop()) return -1;
    const ssize_t got = ReadFileBytes(input, buffer, kCopyBufferBytes);
    if (got < 0) return errno;
    if (got == 0) return 0;
    hasher->Update(buffer, static_cast<uint32_t>(got));
    if (!WriteAllBytes(output, buffer, static_cast<size_t>(got))) return errno;
    *copied += static_cast<uint64_t>(got);
  }
}

// After the content is written: flushed, the source unchanged since before
// was taken, the disk's bytes those of the source, then the source's times
// and permission bits. Returns 0 or an error code.
int SettleCopy(int input, int output, const struct stat& before, uint64_t copied, const std::string& digest,
               uint8_t* buffer) {
  const SystemCalls& sys = Sys();
  if (sys.fsync(output) != 0) return errno;
  // The flushed pages are dropped, so the check below reads what the disk holds.
  sys.fadvise(output, 0, 0, POSIX_FADV_DONTNEED);
  // Size, both times and inode as before: a write whose time was put back
  // afterwards still moves the status-change time.
  struct stat after {};
  if (sys.fstat(input, &after) != 0) return errno;
  if (!SameState(StateOf(before), StateOf(after)) || copied != static_cast<uint64_t>(before.st_size))
    return kErrorChangedWhileRead;
  std::string written_digest;
  if (!ReadBackDigest(output, buffer, &written_digest)) return errno;
  if (written_digest != digest) return kErrorVerifyMismatch;
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (sys.futimens(output, times) != 0) return errno;
  // The permission bits only: a copy made by another user must never become
  // a set-user-ID or set-group-ID program of that user.
  if (sys.fchmod(output, before.st_mode & 0777) != 0) return errno;
  return 0;
}

CopyFileOutcome Finished(CopyFileOutcome outcome, CopyResult result, uint64_t bytes = 0) {
  outcome.result = result;
  outcome.bytes = bytes;
  return outcome;
}

}  // namespace

CopyFileOutcome CopyOneFile(const std::string& source_root, const std::string& target_root,
                            const std::string& source, const std::function<bool()>& should_stop) {
  CopyFileOutcome outcome;
  TargetPlace place;
  if (!PlaceOf(source_root, target_root, source, &place, &outcome))
    return Finished(outcome, CopyResult::kOutsideSource);

  UniqueFd input(OpenAnyLength(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!input.valid()) return Fail(outcome, errno);
  struct stat before {};
  if (Sys().fstat(input.get(), &before) != 0) return Fail(outcome, errno);
  if (!S_ISREG(before.st_mode)) return Fail(outcome, EINVAL);

  UniqueFd folder = OpenFolderFor(target_root, place, &outcome);
  if (!folder.valid()) return Fail(outcome, outcome.error);
  const CopyResult present = ExaminePresent(folder.get(), place.name, input.get(), &outcome);
  if (present == CopyResult::kFailed) return Fail(outcome, outcome.error);
  if (present != CopyResult::kCopied) return Finished(outcome, present);

  std::string temporary_name;
  UniqueFd output(CreateTemporary(folder.get(), &temporary_name));
  if (!output.valid()) return Fail(outcome, errno);
  TemporaryFile temporary(folder.get(), temporary_name);

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBufferBytes]);
  CSha1Hasher source_hasher;
  uint64_t copied = 0;
  int error = CopyContent(input.get(), output.get(), buffer.get(), should_stop, &source_hasher, &copied);
  if (error == -1) return Finished(outcome, CopyResult::kStopped);
  if (error == 0)
    error = SettleCopy(input.get(), output.get(), before, copied, DigestOf(&source_hasher), buffer.get());
  if (error != 0) return Fail(outcome, error);
  error = Install(folder.get(), output.get(), temporary_name, place.name);
  // A file of that name that appeared meanwhile is left alone.
  if (error == EEXIST) return Finished(outcome, CopyResult::kPresent);
  if (error != 0) return Fail(outcome, error);
  temporary.Installed();
  Sys().fsync(folder.get());
  return Finished(outcome, CopyResult::kCopied, copied);
}

std::string CopySummary::Text(const std::string& separator) const {
  std::string text = "Copied " + std::to_string(copied) + (copied == 1 ? " file (" : " files (") +
                     ByteCountText(bytes) + ").";
  if (not_copied > 0) {
    text += " Not copied: " + std::to_string(not_copied) + " \u2014 ";
    for (size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? separator : "") + problems[i];
    if (not_copied > static_cast<int>(problems.size())) text += separator + "...";
  }
  return text;
}

namespace {

constexpr size_t kProblemsKept = 5;

void NoteProblem(CopySummary* summary, const std::string& problem) {
  ++summary->not_copied;
  if (summary->problems.size() < kProblemsKept) summary->problems.push_back(problem);
  LogPrintf(LogWindow, "Not copied: %s\r\n", EscapeName(problem).c_str());
}

}  // namespace

CopySummary CopyFiles(const std::string& source_root, const std::string& target_root,
                      const std::vector<std::string>& sources, const std::function<bool()>& should_stop,
                      const std::function<void(const CopySummary& so_far, int total)>& progress) {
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
      case CopyResult::kIdentical:
        // B holds this very content under that name: the file is backed up.
        ++summary.copied;
        summary.copied_sources.push_back(source);
        LogPrintf(LogWindow, "Already in B with the same content: %s\r\n", EscapeName(outcome.target).c_str());
        break;
      case CopyResult::kPresent:
        ++summary.present;
        NoteProblem(&summary, "B already has a different file at " + outcome.target);
        break;
      case CopyResult::kOutsideSource:
        ++summary.failed;
        NoteProblem(&summary, source + " does not lie below " + source_root);
        break;
      case CopyResult::kStopped:
        summary.stopped = true;
        break;
      case CopyResult::kFailed:
      case CopyResult::kNoSpace: {
        ++summary.failed;
        std::string reason = !outcome.problem.empty() ? outcome.problem
                             : outcome.error == kErrorVerifyMismatch
                                 ? outcome.target + ": the copy read back differs from the source"
                                 : outcome.target + ": " + ErrorText(outcome.error);
        NoteProblem(&summary, reason);
        if (outcome.result == CopyResult::kNoSpace) {
          LogPrintf(LogWindow, "Copy stopped: no space left in %s\r\n", EscapeName(target_root).c_str());
          summary.stopped = true;
        }
        break;
      }
    }
    if (progress) progress(summary, total);
    if (summary.stopped) break;
  }
  if (summary.stopped) summary.not_copied += total - summary.copied - summary.not_copied;
  LogPrintf(LogWindow, "Copy done: %d copied, %d already present, %d failed, %llu bytes written\r\n", summary.copied,
            summary.present, summary.failed, static_cast<unsigned long long>(summary.bytes));
  LogPrintf(LogWindow, "%s\r\n", EscapeName(summary.Text()).c_str());
  return summary;
}

}  // namespace varnotel
