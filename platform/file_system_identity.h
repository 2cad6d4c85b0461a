// Which file system a folder lies on, told by the volume itself rather than
// by where it is mounted: a backup disk plugged in at /media/me/BACKUP one
// day and at /media/me/BACKUP1 the next is the same disk.
#pragma once

#include <string>

namespace varnotel {

struct FileSystemIdentity {
  // The volume's UUID as libblkid reports it ("6FBF-E161" for exFAT and FAT,
  // a 64-bit serial for NTFS, "d7b320b1-7b87-..." for ext4, btrfs, xfs).
  // Empty when the file system has none that can be read: then nothing
  // below is set either.
  std::string uuid;
  std::string label;  // the volume label; may be empty
  // The folder's path from the root of that file system: "/" for the root
  // itself, "/B" for its folder B, "/@home/me" below a btrfs subvolume
  // mounted as /home.
  std::string path_inside;

  bool known() const { return !uuid.empty(); }
  bool operator==(const FileSystemIdentity& other) const {
    return uuid == other.uuid && path_inside == other.path_inside;
  }
};

// The identity of the file system holding folder (an absolute, resolved
// path, as a tree path is) and folder's path inside it, looked up in
// /proc/self/mountinfo and on the volume behind the mount:
// - a mount whose source is a block device (a disk, a partition, a loop
//   device; the kernel's own drivers and FUSE's fuseblk, as exfat-fuse and
//   ntfs-3g mount a device), or a plain FUSE mount whose source is a device
//   or image file (ntfs-3g given an image): that volume's UUID and label,
//   probed with libblkid. When the device cannot be read (a user without
//   access to the disk), the /dev/disk/by-uuid and by-label links that lead
//   to it give them, and a loop device's backing file (named in /sys) is
//   probed instead;
// - every other mount has no identity: network shares (NFS, SMB, sshfs),
//   FUSE drivers that name no device or image (fusefat shows "fusefat"),
//   tmpfs, overlay and other file systems without a volume.
// A folder that cannot be opened has no identity. Reads the volume's first
// blocks: call it once per tree, not per folder. Any thread.
FileSystemIdentity IdentityOfFolder(const std::string& folder);

// Tests: the folder holding by-uuid and by-label ("/dev/disk" unless
// changed); empty puts the default back.
void SetDeviceLinkFolderForTest(const std::string& folder);

}  // namespace varnotel
