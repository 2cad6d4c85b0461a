// Disk images served by FUSE drivers, for tests that need a real exFAT, FAT
// or NTFS file system (docs/filesystems.md says what each keeps), and ext4
// images mounted by the kernel.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace varnotel::test {

class SshServer;

// A small disk image of one file system, made in a folder of the test's and
// mounted through that file system's FUSE driver, the way a backup disk is
// served when plugged in: exFAT by exfat-fuse and NTFS by ntfs-3g on a loop
// device (mountinfo shows "fuseblk" and the device), FAT by fusefat on the
// image file. The sshfs kind has a folder of the test's in place of an
// image, served by an sshd of its own on 127.0.0.1 that lets in only a key
// made for it. The ext4 kind is the kernel's own driver on a loop device,
// as a disk formatted on Linux is mounted. Needs root (loop devices, umount,
// /dev/fuse for the FUSE kinds) and the tools of scripts/setup.sh. Not for
// use from two threads at once.
class MountedImage {
 public:
  enum class Kind { kExfat, kFat, kNtfs, kSshfs, kExt4 };
  static const char* Name(Kind kind);  // "exfat", "fat", "ntfs", "sshfs", "ext4"

  // Makes a 32 MiB image of kind, with the given volume label, in folder (an
  // existing folder that outlives the image) and mounts it at a new folder
  // beside it. Image and mount point are named after the kind and a number
  // no other image in folder has, so two images, even of one label, can be
  // mounted side by side. Returns the mounted image, or null with the reason
  // in *why_not (no /dev/fuse, a tool missing, no loop device, what the
  // driver said), for the test to skip with.
  static std::unique_ptr<MountedImage> Make(Kind kind, const std::string& folder, std::string* why_not,
                                            const std::string& label = "VARNOTEL");

  // Unmounts, then removes the image (or served folder, after stopping its
  // server) and the mount points it made.
  ~MountedImage();
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  Kind kind() const { return kind_; }
  // The image file; for sshfs the folder the server serves.
  const std::string& image() const { return image_; }
  // Where the image is mounted; empty while it is not.
  const std::string& mount_point() const { return mount_point_; }
  // What the driver was given to serve, as mountinfo names it: the loop
  // device while mounted through one, else the image; for sshfs
  // user@127.0.0.1:folder.
  const std::string& device() const { return device_; }

  // Unmounts (retrying for a few seconds while the mount is busy) and waits
  // for the driver to end, so all that was written is in the image; a loop
  // device is given back. True when the image is then not mounted.
  bool Unmount();
  // Mounts the image at at (a folder, made when missing), first unmounting
  // it from where it is: the same disk plugged in again elsewhere. Returns
  // false with the reason in *why_not when it does not come up.
  bool Mount(const std::string& at, std::string* why_not);

 private:
  MountedImage(Kind kind, std::string image, std::string log);

  Kind kind_;
  std::string image_;
  std::string log_;          // the driver's output
  std::string mount_point_;  // empty while unmounted
  std::string device_;
  std::vector<std::string> made_folders_;  // mount points this object made, removed at the end
  pid_t driver_ = -1;  // the driver, running in the foreground
  std::unique_ptr<SshServer> server_;  // sshfs only
};

}  // namespace varnotel::test
