// What identifies the content of a file without reading it: the state that
// a checksum is stored with and later checked against.
#pragma once

#include <cstdint>
#include <sys/stat.h>

namespace varnotel {

// Size, modification and status-change times (nanoseconds since 1970) and
// inode of a file. The status-change time (ctime) moves on every write,
// rename, link or time set by hand and cannot be put back by any user call
// (except where the file system keeps none of its own, as exFAT, FAT and
// sshfs: see KeepsNoChangeTime in platform/file_system_kind.h);
// the inode tells a file replaced through a rename. The device number is
// left out: a backup disk mounted elsewhere keeps its checksums.
struct FileState {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
};

FileState StateOf(const struct stat& st);

// All four the same; compare_inode false leaves the inode out (see
// InodesAreUnstable).
bool SameState(const FileState& a, const FileState& b, bool compare_inode = true);

// True for the file system of fd when it makes up inode numbers at each
// mount or cannot be trusted to keep them: FAT, exFAT, FUSE (NTFS and
// others) and network file systems. Their files are compared without the
// inode. Any thread.
bool InodesAreUnstable(int fd);

// The wall clock in nanoseconds since 1970.
int64_t RealTimeNanoseconds();

// True when a write made at read_started_ns (just before the file was
// opened) could have left the state of fd as it is: its ctime lies within
// the timestamp granularity of its file system from that moment (a few
// milliseconds on local disks, 2 s on FAT and network file systems), or
// after it. Such a checksum is good for the search that made it but is not
// kept for later ones. Any thread.
bool ChangedTooRecently(int fd, const FileState& state, int64_t read_started_ns);

}  // namespace varnotel
