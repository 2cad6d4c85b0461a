// How a verified copy gets its name, by what B's file system offers
// (docs/filesystems.md has what each kind answers):
//
// 1. An unnamed file (ext4, btrfs, xfs, tmpfs) is linked under the name:
//    one call that fails with EEXIST when the name is taken.
// 2. A named temporary is renamed with RENAME_NOREPLACE where the file
//    system takes that flag: again one call that never replaces.
// 3. Else (every FUSE driver measured answers EINVAL), a second name is
//    linked to the temporary and the temporary's name removed (ntfs-3g,
//    sshfs): link(2) never replaces either. Killed in between, the copy
//    has its name and a temporary of a dead process is left to clean.
// 4. Where there are no links either (exFAT, FAT: EPERM), the name is
//    taken first with an empty file made with O_CREAT|O_EXCL, which a file
//    that appeared meanwhile refuses; the temporary is renamed over that
//    placeholder after checking that the name still holds it (same device
//    and inode) and that it is still empty. An empty file takes no part in
//    any comparison, so the placeholder is never taken for a copy.
//
// What remains in 4: between that check and the rename (two calls) another
// program can still write into the placeholder or put a file of its own at
// the name, and the rename then replaces what it did; a program that opened
// the placeholder before the check and writes after it writes into a file
// that has lost its name. The window opens only once the copy is written
// and verified, and its ends are two consecutive calls.
//
// Before taking the name the temporary is renamed to carry a digest of it
// (".varnotel-<pid>-<random>-<n>-<digest>.part"): when the process is
// killed while it holds a placeholder, the next copy into the folder knows
// the empty file at that name as one it may remove. Killed between finding
// the name taken and removing that temporary, the next copy would take an
// empty file another program put at the name for the placeholder and
// remove it.
#include "copy/temporary_copy.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "hash/sha1.h"
#include "platform/platform.h"

namespace varnotel {
namespace {

constexpr char kTemporaryPrefix[] = ".varnotel-";
constexpr char kTemporarySuffix[] = ".part";
// Hex digits of the SHA-1 of the name a temporary is about to take.
constexpr size_t kClaimDigits = 16;
// Named temporaries of the earlier release carry no process id; one this
// old is left over from a copy that was killed.
constexpr int64_t kStaleUnnamedAgeSeconds = 600;

std::string ClaimDigest(const std::string& name) {
  CSha1Hasher hasher;
  hasher.Update(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  hasher.Final();
  char text[41];
  hasher.FormatDigest(text);
  return std::string(text, kClaimDigits);
}

// What a temporary's name tells: the process that wrote it and, once it
// was about to take a name, that name's digest.
struct TemporaryName {
  bool has_pid = false;
  long pid = 0;
  std::string claim;
};

TemporaryName ParseTemporaryName(const std::string& name) {
  TemporaryName parsed;
  const size_t prefix = sizeof kTemporaryPrefix - 1, suffix = sizeof kTemporarySuffix - 1;
  // "<pid>-<random>-<n>", or "<pid>-<random>-<n>-<claim>" once it is about
  // to take a name.
  const std::string body = name.substr(prefix, name.size() - prefix - suffix);
  char* end = nullptr;
  parsed.pid = std::strtol(body.c_str(), &end, 10);
  parsed.has_pid = end != body.c_str() && *end == '-' && end[1] != '\0' && std::strchr(end + 1, '-') != nullptr;
  if (!parsed.has_pid) return parsed;
  const size_t third = body.find('-', body.find('-', static_cast<size_t>(end - body.c_str()) + 1) + 1);
  if (third != std::string::npos && body.size() - third - 1 == kClaimDigits) parsed.claim = body.substr(third + 1);
  return parsed;
}

bool IsStale(int folder, const std::string& name, const TemporaryName& parsed) {
  if (parsed.has_pid) return parsed.pid > 0 && ::kill(static_cast<pid_t>(parsed.pid), 0) != 0 && errno == ESRCH;
  struct stat st {};
  return Sys().fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         std::time(nullptr) - st.st_mtime > kStaleUnnamedAgeSeconds;
}

// True for a regular file (not a link) of size 0 at name.
bool IsEmptyFile(int folder, const std::string& name, struct stat* st) {
  return Sys().fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
         st->st_size == 0;
}

// What stands at the name where this copy made its placeholder.
enum class AtTheName { kOurPlaceholder, kNothing, kSomethingElse };

AtTheName Placeholder(int folder, const std::string& name, const struct stat& ours) {
  struct stat now {};
  if (Sys().fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? AtTheName::kNothing : AtTheName::kSomethingElse;
  const bool same = S_ISREG(now.st_mode) && now.st_size == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino;
  return same ? AtTheName::kOurPlaceholder : AtTheName::kSomethingElse;
}

InstallResult Refused(int error, bool creating, int* out) {
  if (error == EEXIST) return InstallResult::kNameTaken;
  *out = error;
  const bool refused = creating ? NameRefusedBy(error) : error == EILSEQ || error == ENAMETOOLONG;
  return refused ? InstallResult::kNameRefused : InstallResult::kFailed;
}

UniqueFd CreateNamedTemporary(int folder, std::string* name) {
  static std::atomic<uint64_t> counter{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%ld-%08x-%llu%s", kTemporaryPrefix, static_cast<long>(::getpid()), entropy(),
                  static_cast<unsigned long long>(counter++), kTemporarySuffix);
    UniqueFd fd(Sys().openat(folder, text, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid() || errno != EEXIST) {
      *name = text;
      return fd;
    }
  }
  errno = EEXIST;
  return UniqueFd();
}

}  // namespace

bool NameRefusedBy(int error) {
  return error == EILSEQ || error == ENAMETOOLONG || error == EPERM || error == ENOENT || error == EINVAL;
}

void RemoveStaleTemporaries(int folder) {
  // What could be listed is cleaned up even when the listing broke off.
  std::vector<DirectoryEntry> entries;
  Sys().list_directory(folder, &entries);
  for (const DirectoryEntry& entry : entries) {
    if (!IsCopyTemporaryName(entry.name)) continue;
    const TemporaryName parsed = ParseTemporaryName(entry.name);
    if (!IsStale(folder, entry.name, parsed)) continue;
    // The placeholder goes first: were this process killed between the
    // two, the temporary still tells the next copy about it.
    for (const DirectoryEntry& other : entries) {
      struct stat st {};
      if (!parsed.claim.empty() && !IsCopyTemporaryName(other.name) && ClaimDigest(other.name) == parsed.claim &&
          IsEmptyFile(folder, other.name, &st))
        Sys().unlinkat(folder, other.name.c_str(), 0);
    }
    Sys().unlinkat(folder, entry.name.c_str(), 0);
  }
}

TemporaryCopy::TemporaryCopy(int folder, bool remove_stale) : folder_(folder) {
  fd_ = UniqueFd(Sys().openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    if (remove_stale) RemoveStaleTemporaries(folder);
    fd_ = CreateNamedTemporary(folder, &name_);
  }
  if (!fd_.valid()) {
    error_ = errno;
    name_.clear();
  }
}

TemporaryCopy::~TemporaryCopy() {
  // Closed first: a FUSE driver keeps a file removed while open under a
  // hidden name (.fuse_hidden…) until it is closed.
  fd_.reset();
  if (!name_.empty()) Sys().unlinkat(folder_, name_.c_str(), 0);
}

int TemporaryCopy::OpenForReading() const {
  if (!name_.empty()) return Sys().openat(folder_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  return Sys().openat(AT_FDCWD, self.c_str(), O_RDONLY | O_CLOEXEC, 0);
}

InstallResult TemporaryCopy::Install(const std::string& name, int* error) {
  if (name_.empty()) return InstallUnnamed(name, error);
  const SystemCalls& sys = Sys();
  if (sys.renameat2(folder_, name_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE) == 0) {
    name_.clear();
    return InstallResult::kInstalled;
  }
  if (errno != EINVAL && errno != ENOSYS) return Refused(errno, false, error);
  if (sys.linkat(folder_, name_.c_str(), folder_, name.c_str(), 0) == 0) {
    sys.unlinkat(folder_, name_.c_str(), 0);
    name_.clear();
    return InstallResult::kInstalled;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return Refused(errno, false, error);
  return InstallOverPlaceholder(name, error);
}

InstallResult TemporaryCopy::InstallUnnamed(const std::string& name, int* error) {
  const SystemCalls& sys = Sys();
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (sys.linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return InstallResult::kInstalled;
  if (errno != ENOENT) return Refused(errno, false, error);
  if (sys.linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH) == 0) return InstallResult::kInstalled;
  return Refused(errno, false, error);
}

InstallResult TemporaryCopy::InstallOverPlaceholder(const std::string& name, int* error) {
  const SystemCalls& sys = Sys();
  // Our own name space: nothing of B has a name of this kind.
  std::string claim = name_;
  claim.insert(claim.size() - (sizeof kTemporarySuffix - 1), "-" + ClaimDigest(name));
  if (sys.renameat2(folder_, name_.c_str(), folder_, claim.c_str(), 0) != 0) return Refused(errno, false, error);
  name_ = claim;

  struct stat ours {};
  {
    UniqueFd placeholder(sys.openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder.valid()) return Refused(errno, true, error);
    if (sys.fstat(placeholder.get(), &ours) != 0) {
      // Not known by its inode, the placeholder is left with the temporary
      // that names it, for the copy after this process to remove.
      *error = errno;
      name_.clear();
      return InstallResult::kFailed;
    }
    // Closed before the rename: a FUSE driver keeps a file replaced while
    // open under a hidden name until it is closed.
  }
  switch (Placeholder(folder_, name, ours)) {
    case AtTheName::kOurPlaceholder:
      break;
    case AtTheName::kNothing:
      // Removed by someone else: the name is free again, but no longer ours.
      *error = ENOENT;
      return InstallResult::kFailed;
    case AtTheName::kSomethingElse:
      return InstallResult::kNameTaken;
  }
  if (sys.renameat2(folder_, claim.c_str(), folder_, name.c_str(), 0) == 0) {
    name_.clear();
    return InstallResult::kInstalled;
  }
  *error = errno;
  if (Placeholder(folder_, name, ours) == AtTheName::kOurPlaceholder) sys.unlinkat(folder_, name.c_str(), 0);
  return InstallResult::kFailed;
}

}  // namespace varnotel
