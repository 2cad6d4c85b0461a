#include "platform/file_state.h"

#include <cstdint>
#include <ctime>
#include <sys/vfs.h>

namespace varnotel {
namespace {

// statfs(2) magic numbers of the file systems whose inode numbers or
// timestamps are not their own.
constexpr long kCoarseFileSystems[] = {
    0x4d44,      // MSDOS_SUPER_MAGIC (FAT, vfat)
    0x2011BAB0,  // EXFAT_SUPER_MAGIC
    0x65735546,  // FUSE_SUPER_MAGIC (ntfs-3g, exfat-fuse, sshfs, ...)
    0x6969,      // NFS_SUPER_MAGIC
    0x517B,      // SMB_SUPER_MAGIC
    static_cast<long>(0xFF534D42),  // CIFS_MAGIC_NUMBER
    static_cast<long>(0xFE534D42),  // SMB2_MAGIC_NUMBER
    0x01021997,  // V9FS_MAGIC
    0x00c36400,  // CEPH_SUPER_MAGIC
};

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Local file systems stamp times from the kernel's coarse clock, one tick
// (1 to 10 ms) behind the real time: 20 ms covers any tick with room.
constexpr int64_t kLocalGranularityNs = 20 * 1000 * 1000;
constexpr int64_t kCoarseGranularityNs = 2 * kNanosecondsPerSecond;

bool IsCoarse(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return true;  // unknown: assume the worst
  for (long magic : kCoarseFileSystems)
    if (static_cast<long>(fs.f_type) == magic) return true;
  return false;
}

// Times beyond the year 2262 (or before 1677) do not fit: they are held at
// the ends of the range. The status-change time, which no user call can
// set, still tells such files apart.
int64_t Nanoseconds(const struct timespec& t) {
  int64_t scaled = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), kNanosecondsPerSecond, &scaled))
    return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  int64_t total = 0;
  if (__builtin_add_overflow(scaled, static_cast<int64_t>(t.tv_nsec), &total)) return INT64_MAX;
  return total;
}

}  // namespace

FileState StateOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim),
          static_cast<uint64_t>(st.st_ino)};
}

bool SameState(const FileState& a, const FileState& b, bool compare_inode) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns &&
         (!compare_inode || a.inode == b.inode);
}

bool InodesAreUnstable(int fd) { return IsCoarse(fd); }

int64_t RealTimeNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

bool ChangedTooRecently(int fd, const FileState& state, int64_t read_started_ns) {
  // Most files were last changed long ago: no statfs for them.
  if (state.ctime_ns <= read_started_ns - kCoarseGranularityNs) return false;
  if (state.ctime_ns > read_started_ns - kLocalGranularityNs) return true;
  return IsCoarse(fd);
}

}  // namespace varnotel
