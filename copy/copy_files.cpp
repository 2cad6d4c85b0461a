#include "copy/copy_files.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "copy/temporary_copy.h"
#include "hash/sha1.h"
#include "log/log.h"
#include "platform/file_read.h"
#include "platform/file_state.h"
#include "platform/platform.h"
#include "platform/status.h"
#include "platform/system_calls.h"

namespace varnotel {
namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;
std::string DigestOf(CSha1Hasher* hasher) {
  char text[41];
  hasher->Final();
  hasher->FormatDigest(text);
  return text;
}

// A target folder opened, or why not: the error, the path of the entry on
// the way that blocked it, and whether the file system cannot hold the name
// of the folder to be made there.
struct TargetFolder {
  UniqueFd fd;
  int error = 0;
  std::string blocked;
  bool name_refused = false;
};

// Opens (creating where missing) every folder of relative_dir below root,
// never following a link: a link or anything but a folder on the way fails
// with ELOOP or ENOTDIR.
TargetFolder OpenTargetFolder(const std::string& root, const std::string& relative_dir) {
  const SystemCalls& sys = Sys();
  TargetFolder folder;
  UniqueFd fd(OpenAnyLength(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    folder.error = errno;
    folder.blocked = root;
    return folder;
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
      folder.error = errno;
      folder.blocked = path;
      folder.name_refused = NameRefusedBy(errno);
      return folder;
    }
    fd = UniqueFd(sys.openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid()) {
      folder.error = errno;
      folder.blocked = path;
      return folder;
    }
  }
  folder.fd = std::move(fd);
  return folder;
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

std::string NameRefusedText(const std::string& path, int error) {
  return path + ": B's file system cannot hold this name (" + ErrorText(error) + ")";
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
    // exFAT and NTFS look up no name that is not valid UTF-8.
    if (errno == EILSEQ || errno == ENAMETOOLONG) outcome->problem = NameRefusedText(outcome->target, errno);
    return CopyResult::kFailed;
  }
  if (S_ISLNK(existing.st_mode)) {
    outcome->error = ELOOP;
    outcome->problem = outcome->target + " is a link";
    return CopyResult::kFailed;
  }
  if (!S_ISREG(existing.st_mode)) return CopyResult::kPresent;
  struct stat st {};
  if (Sys().fstat(source, &st) != 0) return CopyResult::kPresent;
  if (existing.st_size == 0 && st.st_size > 0) {
    // Perhaps the placeholder of a copy killed while it gave this name: its
    // temporary says so, and then both go.
    RemoveStaleTemporaries(folder);
    const bool gone = Sys().fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    return gone ? CopyResult::kCopied : CopyResult::kPresent;
  }
  if (st.st_size != existing.st_size) return CopyResult::kPresent;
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
  TargetFolder folder = OpenTargetFolder(target_root, place.relative_dir);
  if (folder.fd.valid()) return std::move(folder.fd);
  const int error = folder.error;
  const std::string& blocked = folder.blocked;
  if (folder.name_refused) outcome->problem = NameRefusedText(blocked, error);
  struct stat st {};
  if ((error == ELOOP || error == ENOTDIR) && Sys().fstatat(AT_FDCWD, blocked.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    outcome->problem = blocked + (S_ISLNK(st.st_mode) ? " is a link" : " is not a folder");
  outcome->error = error;
  return UniqueFd();
}

// Copies input to output through buffer, hashing what was read. Returns
// ok, a file failure with its errno, or stopped when should_stop said yes.
Status CopyContent(int input, int output, uint8_t* buffer, const std::function<bool()>& should_stop,
                   CSha1Hasher* hasher, uint64_t* copied) {
  for (;;) {
    if (should_stop && should_stop()) return Status::Stopped();
    const ssize_t got = ReadFileBytes(input, buffer, kCopyBufferBytes);
    if (got < 0) return Status::File(errno);
    if (got == 0) return Status();
    hasher->Update(buffer, static_cast<uint32_t>(got));
    if (!WriteAllBytes(output, buffer, static_cast<size_t>(got))) return Status::File(errno);
    *copied += static_cast<uint64_t>(got);
  }
}

// After the content is written: flushed, the source unchanged since before
// was taken, and the disk's bytes those of the source, read through a
// descriptor of their own. Returns 0 or an error code.
int SettleCopy(int input, const TemporaryCopy& output, const struct stat& before, uint64_t copied,
               const std::string& digest, uint8_t* buffer) {
  const SystemCalls& sys = Sys();
  if (sys.fsync(output.fd()) != 0) return errno;
  // The flushed pages are dropped, so the check below reads what the disk holds.
  sys.fadvise(output.fd(), 0, 0, POSIX_FADV_DONTNEED);
  // Size, both times and inode as before: a write whose time was put back
  // afterwards still moves the status-change time.
  struct stat after {};
  if (sys.fstat(input, &after) != 0) return errno;
  if (!SameState(StateOf(before), StateOf(after)) || copied != static_cast<uint64_t>(before.st_size))
    return kErrorChangedWhileRead;
  UniqueFd reader(output.OpenForReading());
  if (!reader.valid()) return errno;
  std::string written_digest;
  if (!ReadBackDigest(reader.get(), buffer, &written_digest)) return errno;
  if (written_digest != digest) return kErrorVerifyMismatch;
  return 0;
}

// The answers of a file system that cannot set an attribute at all (fusefat's
// fchmod: ENOSYS; a share that refuses: EPERM). The copy is good without it.
bool CannotKeep(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The source's times and permission bits on the copy, as far as B's file
// system keeps them: times to its granularity; exFAT and NTFS take a mode
// and keep 0777, FAT takes none. Returns 0 or an error code; *kept
// receives the modification time the copy shows then, and *note what the
// file system would not take.
int KeepTimesAndMode(int output, const struct stat& source, struct timespec* kept, std::string* note) {
  const SystemCalls& sys = Sys();
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (sys.futimens(output, times) != 0) {
    if (!CannotKeep(errno)) return errno;
    *note = "B's file system did not take its modification time (" + ErrorText(errno) + ")";
  }
  // The permission bits only: a copy made by another user must never become
  // a set-user-ID or set-group-ID program of that user.
  if (sys.fchmod(output, source.st_mode & 0777) != 0 && !CannotKeep(errno)) return errno;
  struct stat st {};
  if (sys.fstat(output, &st) != 0) return errno;
  *kept = st.st_mtim;
  return 0;
}

// A file system that gives a renamed file the time of the rename (fusefat)
// takes the source's time again once the copy has its name; the copy is
// installed and good either way, so a refusal is only noted.
void KeepTimeAfterInstall(int output, const struct stat& source, const struct timespec& kept, std::string* note) {
  struct stat st {};
  if (!note->empty() || Sys().fstat(output, &st) != 0 || SameTime(st.st_mtim, kept)) return;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (Sys().futimens(output, times) != 0)
    *note = "its modification time moved when it got its name and could not be set again (" + ErrorText(errno) + ")";
}

CopyFileOutcome Finished(CopyFileOutcome outcome, CopyResult result, uint64_t bytes = 0) {
  outcome.result = result;
  outcome.bytes = bytes;
  return outcome;
}

}  // namespace

CopyFileOutcome CopyOneFile(const std::string& source_root, const std::string& target_root,
                            const std::string& source, const std::function<bool()>& should_stop,
                            CleanedFolders* cleaned) {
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

  struct stat folder_st {};
  const bool look_for_leftovers =
      cleaned == nullptr || Sys().fstat(folder.get(), &folder_st) != 0 ||
      cleaned->insert({static_cast<uint64_t>(folder_st.st_dev), static_cast<uint64_t>(folder_st.st_ino)}).second;
  TemporaryCopy temporary(folder.get(), look_for_leftovers);
  if (temporary.fd() < 0) return Fail(outcome, temporary.error());
  const int output = temporary.fd();

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyBufferBytes]);
  CSha1Hasher source_hasher;
  uint64_t copied = 0;
  const Status content = CopyContent(input.get(), output, buffer.get(), should_stop, &source_hasher, &copied);
  if (content.kind() == Status::Kind::kStopped) return Finished(outcome, CopyResult::kStopped);
  int error = content.code();
  if (error == 0) error = SettleCopy(input.get(), temporary, before, copied, DigestOf(&source_hasher), buffer.get());
  struct timespec kept {};
  if (error == 0) error = KeepTimesAndMode(output, before, &kept, &outcome.note);
  if (error != 0) return Fail(outcome, error);
  switch (temporary.Install(place.name, &error)) {
    case InstallResult::kInstalled:
      break;
    case InstallResult::kNameTaken:
      // A file of that name that appeared meanwhile is left alone.
      return Finished(outcome, CopyResult::kPresent);
    case InstallResult::kNameRefused:
      outcome.problem = NameRefusedText(outcome.target, error);
      return Fail(outcome, error);
    case InstallResult::kFailed:
      return Fail(outcome, error);
  }
  KeepTimeAfterInstall(output, before, kept, &outcome.note);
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
  LogPrintf(LogWindow(), "Not copied: %s\r\n", EscapeName(problem).c_str());
}

}  // namespace

CopySummary CopyFiles(const std::string& source_root, const std::string& target_root,
                      const std::vector<std::string>& sources, const std::function<bool()>& should_stop,
                      const std::function<void(const CopySummary& so_far, int total)>& progress) {
  CopySummary summary;
  CleanedFolders cleaned;
  const int total = static_cast<int>(sources.size());
  for (int i = 0; i < total; ++i) {
    if (should_stop && should_stop()) {
      summary.stopped = true;
      break;
    }
    const std::string& source = sources[static_cast<size_t>(i)];
    CopyFileOutcome outcome = CopyOneFile(source_root, target_root, source, should_stop, &cleaned);
    switch (outcome.result) {
      case CopyResult::kCopied:
        ++summary.copied;
        summary.bytes += outcome.bytes;
        summary.copied_sources.push_back(source);
        LogPrintf(LogWindow(), "Copied %s to %s%s%s\r\n", EscapeName(source).c_str(), EscapeName(outcome.target).c_str(),
                  outcome.note.empty() ? "" : "; ", outcome.note.c_str());
        break;
      case CopyResult::kIdentical:
        // B holds this very content under that name: the file is backed up.
        ++summary.copied;
        summary.copied_sources.push_back(source);
        LogPrintf(LogWindow(), "Already in B with the same content: %s\r\n", EscapeName(outcome.target).c_str());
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
          LogPrintf(LogWindow(), "Copy stopped: no space left in %s\r\n", EscapeName(target_root).c_str());
          summary.stopped = true;
        }
        break;
      }
    }
    if (progress) progress(summary, total);
    if (summary.stopped) break;
  }
  if (summary.stopped) summary.not_copied += total - summary.copied - summary.not_copied;
  LogPrintf(LogWindow(), "Copy done: %d copied, %d already present, %d failed, %llu bytes written\r\n", summary.copied,
            summary.present, summary.failed, static_cast<unsigned long long>(summary.bytes));
  LogPrintf(LogWindow(), "%s\r\n", EscapeName(summary.Text()).c_str());
  return summary;
}

}  // namespace varnotel
