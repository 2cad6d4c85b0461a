#include "platform/file_system_kind.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/mutex.h"
#include "platform/process_state.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace varnotel {
namespace {

constexpr long kMsdosSuperMagic = 0x4d44;
constexpr long kExfatSuperMagic = 0x2011BAB0;
constexpr long kFuseSuperMagic = 0x65735546;

// FUSE drivers, as a mount's subtype names them, that keep a change time of
// their own.
constexpr const char* kDriversWithChangeTime[] = {"ntfs-3g", "lowntfs-3g"};

// An NTFS boot sector names its file system at byte 3.
constexpr char kNtfsSignature[] = "NTFS    ";
constexpr size_t kNtfsSignatureOffset = 3;

// The whole of /proc/self/mountinfo, read at once so its lines belong to
// one state of the mount table.
int ReadMountInfo(std::string* text) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[16384];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return error;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes space, tab, newline and backslash as \ and three octal
// digits.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) && IsOctalDigit(field[i + 2]) &&
        IsOctalDigit(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Finds the line of device "major:minor" and takes the two fields after its
// "-" separator. Every mount of one device shows the same file system, so
// the first line found serves.
bool FindMount(const std::string& mountinfo, const std::string& device, std::string* type, std::string* source) {
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, field;
    if (!(fields >> id >> parent >> dev) || dev != device) continue;
    while (fields >> field && field != "-") {
    }
    if (fields >> *type >> *source) {
      *type = Unescape(*type);
      *source = Unescape(*source);
      return true;
    }
  }
  return false;
}

// True when the device or image file at path holds an NTFS volume. A path
// that is neither (sshfs's user@host:folder, a driver's own name) or cannot
// be read gives false.
bool HoldsNtfs(const std::string& path) {
  UniqueFd fd(Sys().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  struct stat st {};
  if (!fd.valid() || Sys().fstat(fd.get(), &st) != 0) return false;
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  char sector[16] = {};
  const size_t want = kNtfsSignatureOffset + sizeof kNtfsSignature - 1;
  if (Sys().pread(fd.get(), sector, want, 0) != static_cast<ssize_t>(want)) return false;
  return std::memcmp(sector + kNtfsSignatureOffset, kNtfsSignature, sizeof kNtfsSignature - 1) == 0;
}

bool FuseKeepsNoChangeTime(const std::string& type, const std::string& source) {
  const size_t dot = type.find('.');
  if (dot != std::string::npos) {
    const std::string subtype = type.substr(dot + 1);
    for (const char* driver : kDriversWithChangeTime)
      if (subtype == driver) return false;
    return true;
  }
  return !HoldsNtfs(source);
}

// The device ("major:minor") an open file lies on and the id of its mount,
// which is unique for the life of the system only where the kernel says so
// (older kernels reuse ids); error is 0, or the errno of statx.
struct DeviceMount {
  int error = 0;
  std::string device;
  uint64_t mount_id = 0;
  bool unique = false;
};

DeviceMount DeviceAndMount(int fd) {
  DeviceMount found;
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &stx) != 0) {
    found.error = errno;
    return found;
  }
  found.device = std::to_string(stx.stx_dev_major) + ":" + std::to_string(stx.stx_dev_minor);
  found.mount_id = stx.stx_mnt_id;
  found.unique = (stx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  return found;
}

// The fields of one mountinfo line: "36 35 98:0 /root /mnt opts - ext3
// /dev/root rw" gives id 36, device 98:0, root /root, mount point /mnt,
// type ext3 and source /dev/root.
bool ParseMountLine(const std::string& line, std::string* id, std::string* device, MountEntry* mount) {
  std::istringstream fields(line);
  std::string parent, field;
  if (!(fields >> *id >> parent >> *device >> mount->root >> mount->mount_point)) return false;
  while (fields >> field && field != "-") {
  }
  if (!(fields >> mount->type >> mount->source)) return false;
  for (std::string* text : {&mount->root, &mount->mount_point, &mount->type, &mount->source}) *text = Unescape(*text);
  return true;
}

}  // namespace

int MountOf(int fd, const std::string& path, MountEntry* mount) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return errno;
  const std::string device = std::to_string(stx.stx_dev_major) + ":" + std::to_string(stx.stx_dev_minor);
  const bool have_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  const std::string wanted_id = std::to_string(stx.stx_mnt_id);
  std::string mountinfo;
  if (const int error = ReadMountInfo(&mountinfo)) return error;
  std::istringstream lines(mountinfo);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::string id, dev;
    MountEntry entry;
    if (!ParseMountLine(line, &id, &dev, &entry)) continue;
    if (have_id) {
      if (id != wanted_id) continue;
      *mount = entry;
      return 0;
    }
    // Later lines of one mount point are mounted over the earlier ones.
    if (dev == device && PathWithin(path, entry.mount_point) &&
        (!found || entry.mount_point.size() >= mount->mount_point.size())) {
      *mount = entry;
      found = true;
    }
  }
  return found ? 0 : ENOENT;
}

int MountTypeAndSource(int fd, std::string* type, std::string* source) {
  const DeviceMount mount = DeviceAndMount(fd);
  if (mount.error != 0) return mount.error;
  std::string mountinfo;
  if (const int error = ReadMountInfo(&mountinfo)) return error;
  return FindMount(mountinfo, mount.device, type, source) ? 0 : ENOENT;
}

bool KeepsNoChangeTime(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  const long magic = static_cast<long>(fs.f_type);
  if (magic == kMsdosSuperMagic || magic == kExfatSuperMagic) return true;
  if (magic != kFuseSuperMagic) return false;

  const DeviceMount mount = DeviceAndMount(fd);
  if (mount.error != 0) return true;
  PlatformState& state = ProcessState();
  if (mount.unique) {
    MutexLock lock(&state.answers_mutex);
    const auto found = state.answers_by_mount.find(mount.mount_id);
    if (found != state.answers_by_mount.end()) return found->second;
  }
  std::string mountinfo, type, source;
  if (ReadMountInfo(&mountinfo) != 0 || !FindMount(mountinfo, mount.device, &type, &source)) return true;
  const bool answer = FuseKeepsNoChangeTime(type, source);
  if (mount.unique) {
    MutexLock lock(&state.answers_mutex);
    state.answers_by_mount.emplace(mount.mount_id, answer);
  }
  return answer;
}

}  // namespace varnotel
