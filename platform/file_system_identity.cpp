#include "platform/file_system_identity.h"

#include <blkid.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "platform/file_system_kind.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/mutex.h"
#include "platform/process_state.h"

namespace varnotel {
namespace {

std::string DeviceLinkFolder() {
  PlatformState& state = ProcessState();
  MutexLock lock(&state.link_folder_mutex);
  return state.link_folder_for_test.empty() ? "/dev/disk" : state.link_folder_for_test;
}

struct FreeProbe {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, FreeProbe>;

// The UUID and label of the volume on a device or image file. False when it
// cannot be opened, holds no file system that libblkid knows, or more than
// one signature claims it.
bool ProbeVolume(const std::string& path, FileSystemIdentity* identity) {
  Probe probe(blkid_new_probe_from_filename(path.c_str()));
  if (!probe) return false;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe.get()) != 0) return false;
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 || value == nullptr || *value == '\0')
    return false;
  identity->uuid = value;
  if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, nullptr) == 0 && value != nullptr) identity->label = value;
  return true;
}

// udev names a link after the value with every byte it does not allow in a
// file name written as \xHH ("MY\x20DISK").
std::string UndoLinkEscapes(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const std::optional<char> byte =
        name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' ? HexByte(name[i + 2], name[i + 3]) : std::nullopt;
    if (byte) {
      out += *byte;
      i += 3;
    } else {
      out += name[i];
    }
  }
  return out;
}

// The name of the link in folder that leads to the block device device;
// empty when none does or the folder cannot be listed.
std::string LinkNameTo(const std::string& folder, dev_t device) {
  UniqueFd dir(Sys().openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  std::vector<DirectoryEntry> entries;
  if (!dir.valid() || Sys().list_directory(dir.get(), &entries) != 0) return std::string();
  for (const DirectoryEntry& entry : entries) {
    struct stat st {};
    if (Sys().fstatat(dir.get(), entry.name.c_str(), &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device)
      return UndoLinkEscapes(entry.name);
  }
  return std::string();
}

// The image file a loop device reads, as /sys names it; empty when device
// is not a loop device in use.
std::string LoopBackingFile(dev_t device) {
  const std::string path =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/loop/backing_file";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buffer[4096];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return std::string();
  std::string file(buffer, static_cast<size_t>(got));
  while (!file.empty() && file.back() == '\n') file.pop_back();
  return file;
}

// The volume on a block device: probed, else named by its udev links, else
// (a loop device) its image probed.
bool IdentifyDevice(const std::string& path, dev_t device, FileSystemIdentity* identity) {
  if (ProbeVolume(path, identity)) return true;
  const std::string links = DeviceLinkFolder();
  identity->uuid = LinkNameTo(links + "/by-uuid", device);
  if (identity->known()) {
    identity->label = LinkNameTo(links + "/by-label", device);
    return true;
  }
  const std::string image = LoopBackingFile(device);
  return !image.empty() && ProbeVolume(image, identity);
}

// Only a source the kernel opened itself (a block device of a kernel mount
// or fuseblk) or that a plain FUSE mount names by its absolute path is
// asked: a FUSE driver with a subtype writes what it likes there, and a
// network share's source names a host.
bool IdentifyVolume(const MountEntry& mount, FileSystemIdentity* identity) {
  if (mount.source.empty() || mount.source[0] != '/' || mount.type.rfind("fuse.", 0) == 0) return false;
  struct stat st {};
  if (Sys().fstatat(AT_FDCWD, mount.source.c_str(), &st, 0) != 0) return false;
  if (S_ISBLK(st.st_mode)) return IdentifyDevice(mount.source, st.st_rdev, identity);
  return mount.type == "fuse" && S_ISREG(st.st_mode) && ProbeVolume(mount.source, identity);
}

// folder's path inside the mounted file system: the mount's root joined
// with what follows the mount point. False when folder does not lie at or
// below the mount point as written.
bool PathInside(const std::string& folder, const MountEntry& mount, std::string* inside) {
  if (!PathWithin(folder, mount.mount_point)) return false;
  const std::string below = mount.mount_point == "/" ? folder : folder.substr(mount.mount_point.size());
  if (below.empty() || below == "/") {
    *inside = mount.root;
  } else {
    *inside = mount.root == "/" ? below : mount.root + below;
  }
  return !inside->empty() && (*inside)[0] == '/';
}

}  // namespace

FileSystemIdentity IdentityOfFolder(const std::string& folder) {
  UniqueFd fd(OpenAnyLength(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
  MountEntry mount;
  std::string inside;
  FileSystemIdentity identity;
  if (!fd.valid() || MountOf(fd.get(), folder, &mount) != 0 || !PathInside(folder, mount, &inside) ||
      !IdentifyVolume(mount, &identity))
    return FileSystemIdentity();
  identity.path_inside = inside;
  return identity;
}

void SetDeviceLinkFolderForTest(const std::string& folder) {
  MutexLock lock(&ProcessState().link_folder_mutex);
  ProcessState().link_folder_for_test = folder;
}

}  // namespace varnotel
