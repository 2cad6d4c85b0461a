// What a file system keeps of a file's times, asked of the file system that
// holds an open file (docs/filesystems.md has the measurements behind it).
#pragma once

#include <string>

namespace varnotel {

// True when the file system of fd keeps no status-change time of its own:
// its ctime is made from the modification time, so a file edited to the
// same size and given its old mtime back (touch -r) shows the same size,
// mtime and ctime as before, and its state no longer tells that it changed.
//
// The rule:
// - kernel FAT (vfat, msdos) and exFAT, told by statfs: true; neither disk
//   format has a field for a change time;
// - FUSE, told by the mount's type in /proc/self/mountinfo:
//   - a subtype names the driver (fuse.sshfs, fuse.fusefat, ...): ntfs-3g
//     and lowntfs-3g keep NTFS's change time (false); every other driver,
//     known or not, true;
//   - no subtype (fuse, fuseblk: how exfat-fuse and ntfs-3g mount): the
//     volume on the mount's source, a device or image file, is looked at:
//     NTFS false; anything else, or a source that cannot be opened and read
//     (a user with no read access to the disk), true;
// - every other file system: false;
// - a file system that cannot be asked (fstatfs fails): true.
// So a file system that is not known to keep a change time is taken as
// keeping none: a wrong true costs files hashed again, a wrong false could
// let a changed file pass as backed up.
//
// The answer for a FUSE mount is kept for that mount while the program runs
// (where the kernel gives mounts an id that is never reused, Linux 6.8 on;
// before that mountinfo is read at every call on FUSE), so asking once per
// folder costs an fstatfs and a statx. Any thread.
bool KeepsNoChangeTime(int fd);

// The type and source of the mount that holds fd, as /proc/self/mountinfo
// shows them ("fuseblk" and "/dev/loop0", "fuse.sshfs" and "user@host:/x",
// "ext4" and "/dev/vda"), escapes undone. Returns 0, or an errno value
// (ENOENT when no mount line has fd's device). Any thread.
int MountTypeAndSource(int fd, std::string* type, std::string* source);

// The mount that holds fd, as its line of /proc/self/mountinfo shows it,
// escapes undone.
struct MountEntry {
  std::string root;         // the folder of the file system seen at mount_point ("/" unless a bind mount)
  std::string mount_point;  // where it is mounted, as this process sees it
  std::string type;         // "ext4", "fuseblk", "fuse.sshfs", ...
  std::string source;       // "/dev/loop0", "user@host:/x", "tmpfs", ...
};

// Finds the mount of fd by its mount id, or, on a kernel that gives none,
// by its device and the mount point nearest to path (fd's absolute path).
// Returns 0, or an errno value (ENOENT when no mount line matches). Any
// thread.
int MountOf(int fd, const std::string& path, MountEntry* mount);

}  // namespace varnotel
