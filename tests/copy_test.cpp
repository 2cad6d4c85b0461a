#include "copy/copy_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "platform/file_read.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

// What the copy reads at a time.
constexpr size_t kCopyBufferBytes = 1 << 20;

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetLogForTest();
    dir_.MakeDirs("B");
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    test::RestoreSystemCalls();
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stdout);
  }
  // Copies from A into B; nothing outside B may change meanwhile.
  CopySummary Copy(const std::vector<std::string>& relative) {
    std::vector<std::string> sources;
    for (const std::string& r : relative) sources.push_back(dir_ / ("A/" + r));
    const std::vector<std::string> around = OutsideB();
    CopySummary summary = CopyFiles(dir_ / "A", dir_ / "B", sources, nullptr, nullptr);
    EXPECT_EQ(OutsideB(), around) << "something was written outside B";
    return summary;
  }
  // Path, size and time of everything in the fixture but B (and A, in the
  // tests that change a source under the copy).
  std::vector<std::string> OutsideB() {
    std::vector<std::string> seen;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path() == dir_ / "B" || (sources_change_ && it->path() == dir_ / "A")) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      lstat(it->path().c_str(), &st);
      seen.push_back(it->path().string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtime) +
                     "|" + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  // Every name below B, temporary files included.
  std::vector<std::string> NamesBelowB(const std::string& sub = "") {
    std::vector<std::string> names;
    DIR* d = opendir((dir_ / ("B" + sub)).c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir_;
  std::string out_;
  bool sources_change_ = false;
};

TEST_F(CopyTest, NestedPathsTimesModesAndAwkwardNames) {
  const std::vector<std::string> files = {"x/y/z/deep.txt", "O'Brien \"q\".txt", "caf\xe9\xff.bin"};
  for (const std::string& f : files) dir_.WriteFile("A/" + f, "content of " + f);
  struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "A/x/y/z/deep.txt").c_str(), times, 0), 0);
  ASSERT_EQ(chmod((dir_ / "A/x/y/z/deep.txt").c_str(), 0640), 0);
  dir_.MakeDirs("B");
  CopySummary summary = Copy(files);
  EXPECT_EQ(summary.copied, 3);
  EXPECT_EQ(summary.failed, 0);
  for (const std::string& f : files) EXPECT_EQ(test::ReadWholeFile(dir_ / ("B/" + f)), "content of " + f);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "B/x/y/z/deep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A different file at the name is never touched and the row stays, with
// the reason; the same content already there counts as backed up.
TEST_F(CopyTest, ExistingFileInBIsNeverTouched) {
  dir_.WriteFile("A/f", "new contents");
  dir_.WriteFile("A/g", "g");
  dir_.WriteFile("A/same", "same content");
  dir_.WriteFile("B/f", "precious");
  dir_.WriteFile("B/same", "same content");
  CopySummary summary = Copy({"f", "g", "same"});
  EXPECT_EQ(summary.present, 1);
  EXPECT_EQ(summary.copied, 2);
  EXPECT_EQ(summary.copied_sources, (std::vector<std::string>{dir_ / "A/g", dir_ / "A/same"}));
  EXPECT_EQ(summary.problems, std::vector<std::string>{"B already has a different file at " + dir_ / "B/f"});
  EXPECT_EQ(summary.Text(), "Copied 2 files (1 byte). Not copied: 1 \u2014 B already has a different file at " +
                                dir_ / "B/f");
  EXPECT_EQ(test::ReadWholeFile(dir_ / "B/f"), "precious");
  EXPECT_EQ(NamesBelowB(), (std::vector<std::string>{"f", "g", "same"}));
}

// A file of the source's size at the name is judged by its content: one
// byte apart anywhere, also past the first buffer read, is a different file.
TEST_F(CopyTest, SameSizeFileInBIsJudgedByItsContent) {
  struct Existing {
    const char* name;
    std::string in_a;
    std::string in_b;
    bool backed_up;
  };
  const std::string buffer(kCopyBufferBytes, 'L');
  const Existing cases[] = {
      {"other content", "0123456789", "0123456780", false},
      {"same content", "0123456789", "0123456789", true},
      {"other byte past the first buffer", buffer + "a", buffer + "b", false},
      {"same content past the first buffer", buffer + "a", buffer + "a", true},
  };
  for (const Existing& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    dir_.WriteFile("A/" + name, c.in_a);
    dir_.WriteFile("B/" + name, c.in_b, 1500000000);
    CopySummary summary = Copy({name});
    EXPECT_EQ(summary.bytes, 0u);
    EXPECT_EQ(test::ReadWholeFile(dir_ / ("B/" + name)), c.in_b);
    struct stat st {};
    ASSERT_EQ(stat((dir_ / ("B/" + name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    if (c.backed_up) {
      EXPECT_EQ(summary.copied, 1);
      EXPECT_EQ(summary.copied_sources, std::vector<std::string>{dir_ / ("A/" + name)});
      EXPECT_TRUE(summary.problems.empty());
    } else {
      EXPECT_EQ(summary.copied, 0);
      EXPECT_EQ(summary.present, 1);
      EXPECT_TRUE(summary.copied_sources.empty());
      EXPECT_EQ(summary.problems,
                std::vector<std::string>{"B already has a different file at " + dir_ / ("B/" + name)});
    }
    ASSERT_EQ(unlink((dir_ / ("B/" + name)).c_str()), 0);
    EXPECT_TRUE(NamesBelowB().empty()) << "a temporary file was left";
  }
}

// Links in B on the way to a file, or at its name, are never followed:
// nothing is written outside B (Copy checks the folder around B).
TEST_F(CopyTest, LinksInBAreNeverFollowed) {
  struct LinkCase {
    const char* name;
    const char* source;      // below A
    const char* link;        // below B
    const char* target;      // below the fixture
    const char* blocked;     // below B: the entry named in the reason
  };
  const LinkCase cases[] = {
      {"DestinationFolder", "sub/x", "sub", "outside", "sub"},
      {"FolderHigherUp", "top/mid/x", "top", "outside", "top"},
      {"FinalName", "y", "y", "outside/existing", "y"},
      {"DanglingFinalName", "z", "z", "outside/not-there", "z"},
  };
  dir_.MakeDirs("outside");
  dir_.WriteFile("outside/existing", "keep me");
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile(std::string("A/") + c.source, std::string("data of ") + c.name);
    ASSERT_EQ(symlink((dir_ / c.target).c_str(), (dir_ / (std::string("B/") + c.link)).c_str()), 0);
    CopySummary summary = Copy({c.source});
    EXPECT_EQ(summary.copied, 0);
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.problems, std::vector<std::string>{dir_ / (std::string("B/") + c.blocked) + " is a link"});
  }
  EXPECT_EQ(test::ReadWholeFile(dir_ / "outside/existing"), "keep me");
  EXPECT_NE(access((dir_ / "outside/not-there").c_str(), F_OK), 0);
}

TEST_F(CopyTest, SetUserAndGroupIdBitsAreDropped) {
  dir_.WriteFile("A/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir_ / "A/tool").c_str(), 06755), 0);
  ASSERT_EQ(chmod((dir_ / "A").c_str(), 01777), 0);
  CopySummary summary = Copy({"tool"});
  ASSERT_EQ(summary.copied, 1);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "B/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Where the file system has no unnamed files, the copy is written to a
// named temporary and renamed: a file that appears at the name while the
// copy is flushed is never replaced, with or without a rename that refuses
// to replace, and no temporary is left either way.
TEST_F(CopyTest, NamedTemporaryNeverReplacesAFileThatAppeared) {
  struct Case {
    const char* name;
    bool rename_can_refuse;  // else renameat2 knows no RENAME_NOREPLACE (EINVAL)
    bool appears;
  };
  const Case cases[] = {
      {"copied", true, false},
      {"appeared", true, true},
      {"copied, rename that cannot refuse", false, false},
      {"appeared, rename that cannot refuse", false, true},
  };
  dir_.WriteFile("A/f", "the copy");
  const std::string b = dir_ / "B";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temporary;  // the name the copy was written under
    ScopedSystemCalls named([&](SystemCalls& calls) {
      calls.openat = [real = calls.openat](int dir, const char* path, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
          errno = EOPNOTSUPP;
          return -1;
        }
        return real(dir, path, flags, mode);
      };
      calls.fsync = [&, real = calls.fsync](int fd) {
        if (test::InsideFolder(fd, b) && temporary.empty()) {
          temporary = std::filesystem::path(DescriptorPath(fd)).filename();
          if (c.appears) dir_.WriteFile("B/f", "appeared meanwhile", 1500000000);
        }
        return real(fd);
      };
      if (!c.rename_can_refuse)
        calls.renameat2 = [real = calls.renameat2](int from_dir, const char* from, int to_dir, const char* to,
                                                   unsigned flags) {
          if (flags & RENAME_NOREPLACE) {
            errno = EINVAL;
            return -1;
          }
          return real(from_dir, from, to_dir, to, flags);
        };
    });
    CopySummary summary = Copy({"f"});
    EXPECT_TRUE(IsCopyTemporaryName(temporary)) << temporary;
    if (c.appears) {
      EXPECT_EQ(summary.copied, 0);
      EXPECT_EQ(summary.problems, std::vector<std::string>{"B already has a different file at " + dir_ / "B/f"});
      EXPECT_EQ(test::ReadWholeFile(dir_ / "B/f"), "appeared meanwhile");
      struct stat st {};
      ASSERT_EQ(stat((dir_ / "B/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1500000000);
    } else {
      EXPECT_EQ(summary.copied, 1);
      EXPECT_EQ(test::ReadWholeFile(dir_ / "B/f"), "the copy");
    }
    EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"f"});
    unlink((dir_ / "B/f").c_str());
  }
}

// A copy killed in the middle of a file leaves nothing in B, and what an
// older copy left under our temporary naming is never a file of B.
TEST_F(CopyTest, KilledCopyLeavesNothingBehind) {
  dir_.WriteFile("A/big", std::string(8 << 20, 'k'));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    const std::string b = dir_ / "B";
    test::ReplaceWrite([&](int fd, const void* buffer, size_t count) -> ssize_t {
      if (!test::InsideFolder(fd, b)) return write(fd, buffer, count);
      ssize_t written = write(fd, buffer, count);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      pause();  // killed here, in the middle of the file
      return written;
    });
    CopyFiles(dir_ / "A", dir_ / "B", {dir_ / "A/big"}, nullptr, nullptr);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(NamesBelowB().empty());
  CopySummary summary = Copy({"big"});
  EXPECT_EQ(summary.copied, 1);
  EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"big"});
}

TEST_F(CopyTest, UnreadableSourceIsReportedAndTheRestCopied) {
  dir_.WriteFile("A/bad", std::string(3000000, 'b'));
  dir_.WriteFile("A/good", "good");
  int calls = 0;
  test::ReplaceRead([&](int fd, void* buffer, size_t count) -> ssize_t {
    if (++calls == 2) {
      errno = EIO;
      return -1;
    }
    return read(fd, buffer, count);
  });
  CopySummary summary = Copy({"bad", "good"});
  test::RestoreSystemCalls();
  EXPECT_EQ(summary.failed, 1);
  EXPECT_EQ(summary.copied, 1);
  EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"good"});
}

TEST_F(CopyTest, VerificationMismatchLeavesNothing) {
  dir_.WriteFile("A/f", "data");
  // The disk gives back other bytes than were written.
  const std::string b = dir_ / "B";
  test::ReplaceSystemCalls([b](SystemCalls& calls) {
    calls.pread = [b, real = calls.pread](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
      const ssize_t got = real(fd, buffer, count, offset);
      if (got > 0 && test::InsideFolder(fd, b)) static_cast<char*>(buffer)[0] ^= 1;
      return got;
    };
  });
  CopySummary summary = Copy({"f"});
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(NamesBelowB().empty());
}

TEST_F(CopyTest, FullDiskStopsTheCopyWithoutPartialFiles) {
  dir_.WriteFile("A/one", std::string(100, '1'));
  dir_.WriteFile("A/two", std::string(100, '2'));
  const std::string b = dir_ / "B";
  test::ReplaceSystemCalls([b](SystemCalls& calls) {
    calls.write = [b, real = calls.write](int fd, const void* buffer, size_t count) -> ssize_t {
      if (!test::InsideFolder(fd, b)) return real(fd, buffer, count);
      errno = ENOSPC;
      return -1;
    };
  });
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  CopySummary summary = Copy({"one", "two"});
  test::RestoreSystemCalls();
  std::string log = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(summary.stopped);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_EQ(summary.not_copied, 2);
  EXPECT_EQ(summary.problems, std::vector<std::string>{dir_ / "B/one" + ": No space left on device"});
  EXPECT_TRUE(NamesBelowB().empty());
  EXPECT_NE(log.find("Copy stopped: no space left in " + dir_ / "B"), std::string::npos);
  EXPECT_NE(log.find("Copy done: 0 copied, 0 already present, 1 failed, 0 bytes written"), std::string::npos);
}

// Every step of a copy that the system refuses leaves nothing in B, and the
// file is counted as failed with the system's reason.
TEST_F(CopyTest, RefusedStepLeavesNothing) {
  struct Step {
    const char* name;
    void (*refuse)(SystemCalls& calls);
    const char* reason;
  };
  const Step steps[] = {
      {"flush", [](SystemCalls& c) { c.fsync = FailingCall(c.fsync, 1, EIO); }, "Input/output error"},
      {"read back", [](SystemCalls& c) { c.pread = FailingCall(c.pread, 1, EIO); }, "Input/output error"},
      {"set the time", [](SystemCalls& c) { c.futimens = FailingCall(c.futimens, 1, EPERM); },
       "Operation not permitted"},
      {"set the mode", [](SystemCalls& c) { c.fchmod = FailingCall(c.fchmod, 1, EPERM); }, "Operation not permitted"},
      {"give the name",
       [](SystemCalls& c) {
         c.linkat = FailingCall(c.linkat, 0, EACCES);
         c.renameat2 = FailingCall(c.renameat2, 0, EACCES);  // where the file system has no unnamed files
       },
       "Permission denied"},
      {"make the folder", [](SystemCalls& c) { c.mkdirat = FailingCall(c.mkdirat, 0, EACCES); },
       "Permission denied"},
  };
  dir_.WriteFile("A/sub/f", "data to copy");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    CopySummary summary;
    {
      ScopedSystemCalls refused(step.refuse);
      summary = Copy({"sub/f"});
    }
    EXPECT_EQ(summary.failed, 1);
    EXPECT_EQ(summary.copied, 0);
    ASSERT_EQ(summary.problems.size(), 1u);
    EXPECT_NE(summary.problems[0].find(step.reason), std::string::npos) << summary.problems[0];
    EXPECT_TRUE(NamesBelowB("/sub").empty());
  }
  EXPECT_EQ(Copy({"sub/f"}).copied, 1);
}

// Written while copied, its size and time then put back: the status-change
// time still tells, and nothing is installed.
TEST_F(CopyTest, SourceWrittenAndTimePutBackIsNotInstalled) {
  dir_.WriteFile("A/edited", std::string(2000000, 'e'), 5000);
  sources_change_ = true;
  int calls = 0;
  test::ReplaceRead([&](int fd, void* buffer, size_t count) -> ssize_t {
    if (++calls == 1) dir_.WriteFile("A/edited", std::string(2000000, 'E'), 5000);
    return read(fd, buffer, count);
  });
  CopySummary summary = Copy({"edited"});
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(NamesBelowB().empty());
}

TEST_F(CopyTest, SourceChangedWhileCopiedIsNotInstalled) {
  dir_.WriteFile("A/moving", std::string(2000000, 'm'));
  sources_change_ = true;
  const std::string path = dir_ / "A/moving";
  int calls = 0;
  test::ReplaceRead([&](int fd, void* buffer, size_t count) -> ssize_t {
    if (++calls == 1) dir_.WriteFile("A/moving", std::string(2000001, 'n'));
    return read(fd, buffer, count);
  });
  CopySummary summary = Copy({"moving"});
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(NamesBelowB().empty());
}

TEST_F(CopyTest, MissingBackupRootIsNotCreated) {
  // An unmounted backup disk leaves an empty mount point or none: the copy
  // must not fill some other disk in its place.
  dir_.WriteFile("A/f", "x");
  CopySummary summary = CopyFiles(dir_ / "A", dir_ / "NoSuchBackup", {dir_ / "A/f"}, nullptr, nullptr);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_NE(access((dir_ / "NoSuchBackup").c_str(), F_OK), 0);
}

TEST_F(CopyTest, RowOutsideTheSourceIsSkipped) {
  dir_.WriteFile("elsewhere/f", "x");
  CopySummary summary = CopyFiles(dir_ / "A", dir_ / "B", {dir_ / "elsewhere/f", dir_ / "Aside/f"}, nullptr, nullptr);
  EXPECT_EQ(summary.failed, 2);
  EXPECT_EQ(summary.copied, 0);
}

}  // namespace
}  // namespace varnotel
