// Asks a mounted file system what Varnotel relies on, and prints one line
// per fact. Build: cc -O2 -o probe scripts/probe_file_system.c
//
//   probe DIR write   makes DIR/probe-ctime and sets its time back after
//                     an append, then tries each call Varnotel may use;
//   probe DIR check   (after an unmount and mount) prints the state of
//                     DIR/probe-ctime again, to compare with the first run.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

// Prints how a mounted file system treats times, links, renames and modes, by doing each thing in
// the given directory and reading the result back. main prints the mount's identity first, then
// either shows the state of probe-ctime again or makes it anew and takes it through a set-back, an
// edit and a second set-back. The granularity and call probes follow and unlink their own files,
// while probe-ctime stays for the later check run. Outcomes travel from the system calls to the
// printing through errno.
static const char* ErrnoName(int error) {
  if (error == 0) return "ok";
  const char* name = strerrorname_np(error);
  return name != NULL ? name : "?";
}

// The probed call is the argument itself, so errno is still its own on entry. Any result from 0
// up, a descriptor included, prints as ok.
static void Report(const char* what, int result) { printf("%-28s %s\n", what, ErrnoName(result < 0 ? errno : 0)); }

static void PrintMountInfo(dev_t dev) {
  FILE* in = fopen("/proc/self/mountinfo", "r");
  char line[4096];
  char want[32];
  // The spaces on both sides make the match exact: " 8:1 " finds neither 8:17 nor 18:1.
  snprintf(want, sizeof want, " %u:%u ", major(dev), minor(dev));
  while (in != NULL && fgets(line, sizeof line, in) != NULL)
    if (strstr(line, want) != NULL) printf("mountinfo %s", line);
  if (in != NULL) fclose(in);
}

static void PrintState(const char* label, const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    printf("%s: stat %s\n", label, ErrnoName(errno));
    return;
  }
  // A file system without a change time of its own can only repeat the mtime here, so "yes" after
  // the time was set back is the telling answer; on a fresh file both may simply agree.
  printf("%s: ino=%llu size=%lld mtime=%lld.%09ld ctime=%lld.%09ld ctime==mtime:%s\n", label,
         (unsigned long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
         (long long)st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
         st.st_mtim.tv_sec == st.st_ctim.tv_sec && st.st_mtim.tv_nsec == st.st_ctim.tv_nsec ? "yes" : "no");
}

static int Append(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return -1;
  int result = write(fd, text, strlen(text)) < 0 ? -1 : 0;
  close(fd);
  return result;
}

// Replaces the contents of path (some FUSE drivers refuse to grow a file
// that existed before the open, but take a truncating one).
static int Rewrite(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_TRUNC | O_CREAT, 0644);
  if (fd < 0) return -1;
  int result = write(fd, text, strlen(text)) < 0 ? -1 : 0;
  close(fd);
  return result;
}

static void ProbeCalls(const char* dir) {
  char path[4096], other[4096];
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);

  int tmp = open(dir, O_TMPFILE | O_WRONLY, 0600);
  Report("open(O_TMPFILE)", tmp);
  if (tmp >= 0) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", tmp);
    // The /proc entry is a symbolic link, and without AT_SYMLINK_FOLLOW linkat would try to link
    // that entry instead of the unnamed file.
    Report("linkat(/proc/self/fd, FOLLOW)", linkat(AT_FDCWD, proc, dfd, "probe-tmp1", AT_SYMLINK_FOLLOW));
    Report("linkat(AT_EMPTY_PATH)", linkat(tmp, "", dfd, "probe-tmp2", AT_EMPTY_PATH));
    close(tmp);
  }

  snprintf(path, sizeof path, "%s/probe-a", dir);
  snprintf(other, sizeof other, "%s/probe-b", dir);
  // A file left by an interrupted run would make the first exclusive open fail with EEXIST.
  unlink(path);
  unlink(other);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  Report("open(O_CREAT|O_EXCL) new", fd);
  int again = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  printf("%-28s %s\n", "open(O_CREAT|O_EXCL) again", again < 0 ? ErrnoName(errno) : "opened (no EEXIST)");
  if (again >= 0) close(again);
  if (fd >= 0) {
    Report("write", write(fd, "abc", 3) == 3 ? 0 : -1);
    Report("fsync", fsync(fd));
    // Element 0 is the access time, 1 the mtime. The uneven nanoseconds expose rounding: steps of
    // 100 ns would read back as .123456700.
    struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    Report("futimens(ns)", futimens(fd, times));
    struct stat st;
    fstat(fd, &st);
    printf("%-28s set 1000000000.123456789, reads %lld.%09ld\n", "  mtime kept as", (long long)st.st_mtim.tv_sec,
           st.st_mtim.tv_nsec);
    // One second on, so a value left by futimens cannot pass for success here.
    times[0].tv_sec = times[1].tv_sec = 1000000001;
    Report("utimensat(ns)", utimensat(dfd, "probe-a", times, 0));
    stat(path, &st);
    printf("%-28s set 1000000001.123456789, reads %lld.%09ld\n", "  mtime kept as", (long long)st.st_mtim.tv_sec,
           st.st_mtim.tv_nsec);
    // The mode is read back because a call can report ok and still leave the permissions as they
    // were.
    Report("fchmod(0600)", fchmod(fd, 0600));
    fstat(fd, &st);
    printf("%-28s %o\n", "  mode reads", st.st_mode & 07777);
    close(fd);
  }
  Append(other, "other");
  Report("link onto existing", link(path, other));
  unlink(other);
  Report("link (new name)", link(path, other));
  struct stat a, b;
  if (stat(path, &a) == 0 && stat(other, &b) == 0)
    printf("%-28s nlink=%lu same inode:%s\n", "  after link", (unsigned long)a.st_nlink, a.st_ino == b.st_ino ? "yes" : "no");
  // Both names may share one inode now. Appending would then write into probe-a, so the rename
  // target has to be a separate file.
  unlink(other);
  Append(other, "other");
  Report("renameat2(NOREPLACE) onto", renameat2(AT_FDCWD, path, AT_FDCWD, other, RENAME_NOREPLACE));
  unlink(other);
  Report("renameat2(NOREPLACE) free", renameat2(AT_FDCWD, path, AT_FDCWD, other, RENAME_NOREPLACE));
  // Brings probe-a back as the source for the next rename. If the step before failed, probe-b does
  // not exist and this prints ENOENT.
  Report("  back (rename, free)", rename(other, path));
  Append(other, "other");
  Report("rename over existing", rename(path, other));
  printf("%-28s %s\n", "  source gone", access(path, F_OK) != 0 ? "yes" : "no");
  unlink(other);
  unlink(path);
  snprintf(path, sizeof path, "%s/probe-tmp1", dir);
  unlink(path);
  snprintf(path, sizeof path, "%s/probe-tmp2", dir);
  unlink(path);
  close(dfd);
}

static long Gcd(long a, long b) { return b == 0 ? a : Gcd(b, a % b); }

// Writes a file many times a few milliseconds apart and prints the step that
// every written mtime is a multiple of (1000000000 with odd seconds: whole
// seconds; 2000000000: FAT's two seconds).
static void ProbeGranularity(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/probe-grain", dir);
  long step = 2000000000;
  for (int i = 0; i < 40; ++i) {
    char text[64];
    snprintf(text, sizeof text, "%d", i);
    if (Rewrite(path, text) != 0) printf("rewrite %d: %s\n", i, ErrnoName(errno));
    struct stat st;
    stat(path, &st);
    // step always divides 2000000000, so whole pairs of seconds can be dropped. An odd second with
    // 120000000 ns gives Gcd(2000000000, 1120000000) = 80000000; later writes can only lower it.
    step = Gcd(step, (st.st_mtim.tv_sec % 2) * 1000000000L + st.st_mtim.tv_nsec);
    if (i == 0 || i == 39) printf("write %2d mtime %lld.%09ld\n", i, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // The 39 pauses between first and last write exceed one second, so the writes cross a second
    // boundary.
    usleep(30000);
  }
  printf("written mtimes are multiples of %ld ns\n", step);
  unlink(path);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DIR write|check\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  char file[4096];
  snprintf(file, sizeof file, "%s/probe-ctime", dir);
  struct statfs fs;
  struct stat dst;
  if (statfs(dir, &fs) != 0 || stat(dir, &dst) != 0) {
    perror(dir);
    return 1;
  }
  printf("statfs f_type 0x%lx, st_dev %u:%u\n", (unsigned long)fs.f_type, major(dst.st_dev), minor(dst.st_dev));
  PrintMountInfo(dst.st_dev);
  // Must return before the unlink below, which would destroy the file to be compared.
  if (strcmp(argv[2], "check") == 0) {
    PrintState("after remount", file);
    return 0;
  }
  unlink(file);
  Rewrite(file, "first\n");
  PrintState("fresh", file);
  struct timespec old[2] = {{1262304000, 0}, {1262304000, 0}};  // 2010-01-01
  utimensat(AT_FDCWD, file, old, 0);
  PrintState("set to 2010", file);
  // Puts the edit in a later clock step even where times advance by two seconds.
  sleep(2);
  Report("append", Append(file, "x\n"));
  // The size tells which edits took hold: 6 bytes at first, 8 after the append, 10 after this.
  Report("rewrite, longer", Rewrite(file, "first\nx\nx\n"));
  PrintState("after the edit", file);
  // With the mtime equal to that before the edit, only the ctime or the size can still reveal the
  // change.
  utimensat(AT_FDCWD, file, old, 0);
  PrintState("put back", file);
  ProbeGranularity(dir);
  ProbeCalls(dir);
  return 0;
}
