#include "copy/copy_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <csignal>
#include <cstring>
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

// B's file system as the FUSE drivers of exFAT and FAT answer: no unnamed
// files, no rename that refuses to replace (EINVAL), no links (EPERM). A
// copy takes its name there through a placeholder.
void NoUnnamedFilesNoLinks(SystemCalls& calls) {
  calls.openat = [real = calls.openat](int dir, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return real(dir, path, flags, mode);
  };
  calls.renameat2 = [real = calls.renameat2](int from_dir, const char* from, int to_dir, const char* to,
                                             unsigned flags) {
    if (flags & RENAME_NOREPLACE) {
      errno = EINVAL;
      return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
  };
  calls.linkat = [](int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
  };
}

// The same, with a rename that sets the file's time to now, as fusefat's
// does.
void RenameSetsTheTimeToNow(SystemCalls& calls) {
  NoUnnamedFilesNoLinks(calls);
  calls.renameat2 = [real = calls.renameat2](int from_dir, const char* from, int to_dir, const char* to,
                                             unsigned flags) {
    const int done = real(from_dir, from, to_dir, to, flags);
    if (done == 0) utimensat(to_dir, to, nullptr, 0);
    return done;
  };
}

// A renameat2 without flags that fails with EIO at its nth use.
void FailPlainRename(SystemCalls& calls, int nth) {
  calls.renameat2 = [real = calls.renameat2, uses = std::make_shared<int>(0), nth](
                        int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (flags == 0 && ++*uses == nth) {
      errno = EIO;
      return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
  };
}

// An openat that runs also() right after it made the file name exclusively
// (O_CREAT|O_EXCL): the moment a placeholder exists.
void AfterExclusiveCreate(SystemCalls& calls, const std::string& name, std::function<void()> also) {
  calls.openat = [real = calls.openat, name, also](int dir, const char* path, int flags, mode_t mode) {
    const int fd = real(dir, path, flags, mode);
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && name == path) also();
    return fd;
  };
}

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
    out_ += testing::internal::GetCapturedStdout();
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
  // What the log printed since the last call (or the start).
  std::string TakeLog() {
    std::string log = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    out_ += log;
    return log;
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
// named temporary and given its name by a rename that refuses to replace,
// by a link, or over a placeholder: a file that appears at the name while
// the copy is flushed is never replaced, whichever way, and no temporary is
// left either way.
TEST_F(CopyTest, NamedTemporaryNeverReplacesAFileThatAppeared) {
  enum class Naming { kRenameRefuses, kLink, kPlaceholder };
  struct Case {
    const char* name;
    Naming naming;
    bool appears;
  };
  const Case cases[] = {
      {"copied", Naming::kRenameRefuses, false},
      {"appeared", Naming::kRenameRefuses, true},
      {"copied, rename that cannot refuse", Naming::kLink, false},
      {"appeared, rename that cannot refuse", Naming::kLink, true},
      {"copied, neither such a rename nor links", Naming::kPlaceholder, false},
      {"appeared, neither such a rename nor links", Naming::kPlaceholder, true},
  };
  dir_.WriteFile("A/f", "the copy");
  const std::string b = dir_ / "B";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string temporary;  // the name the copy was written under
    ScopedSystemCalls named([&](SystemCalls& calls) {
      const auto real_linkat = calls.linkat;
      const auto real_renameat2 = calls.renameat2;
      NoUnnamedFilesNoLinks(calls);
      if (c.naming == Naming::kRenameRefuses) calls.renameat2 = real_renameat2;
      if (c.naming != Naming::kPlaceholder) calls.linkat = real_linkat;
      calls.fsync = [&, real = calls.fsync](int fd) {
        if (test::InsideFolder(fd, b) && temporary.empty()) {
          temporary = std::filesystem::path(DescriptorPath(fd)).filename();
          if (c.appears) dir_.WriteFile("B/f", "appeared meanwhile", 1500000000);
        }
        return real(fd);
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

// Where the name is taken through a placeholder, what another program does
// to the placeholder before the rename wins: the copy replaces it only while
// it is the empty file the copy made, and leaves nothing of its own.
TEST_F(CopyTest, PlaceholderIsReplacedOnlyWhileItIsOursAndEmpty) {
  struct Meddling {
    const char* name;
    std::function<void(const std::string& path)> meddle;
    bool copied;
    const char* left;    // what B/f holds afterwards; nullptr: nothing is there
    const char* reason;  // of a copy that did not happen
  };
  const Meddling cases[] = {
      {"left alone", [](const std::string&) {}, true, "the copy", nullptr},
      {"written into",
       [](const std::string& path) {
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_EQ(write(fd, "written meanwhile", 17), 17);
         close(fd);
       },
       false, "written meanwhile", "B already has a different file at "},
      {"replaced by another file",
       [this](const std::string& path) {
         unlink(path.c_str());
         dir_.WriteFile("B/f", "another file");
       },
       false, "another file", "B already has a different file at "},
      {"replaced by another empty file",
       [this](const std::string& path) {
         unlink(path.c_str());
         dir_.WriteFile("B/f", "");
       },
       false, "", "B already has a different file at "},
      {"removed", [](const std::string& path) { unlink(path.c_str()); }, false, nullptr, "No such file or directory"},
  };
  dir_.WriteFile("A/f", "the copy");
  const std::string target = dir_ / "B/f";
  for (const Meddling& c : cases) {
    SCOPED_TRACE(c.name);
    CopySummary summary;
    {
      ScopedSystemCalls meddling([&](SystemCalls& calls) {
        NoUnnamedFilesNoLinks(calls);
        AfterExclusiveCreate(calls, "f", [&] { c.meddle(target); });
      });
      summary = Copy({"f"});
    }
    EXPECT_EQ(summary.copied, c.copied ? 1 : 0);
    if (c.reason != nullptr) {
      ASSERT_EQ(summary.problems.size(), 1u);
      EXPECT_NE(summary.problems[0].find(c.reason), std::string::npos) << summary.problems[0];
    }
    if (c.left != nullptr) {
      EXPECT_EQ(test::ReadWholeFile(target), c.left);
      EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"f"});
    } else {
      EXPECT_TRUE(NamesBelowB().empty());
    }
    unlink(target.c_str());
  }
}

// A copy killed in the middle of a file, or while it gives the name over a
// placeholder, leaves nothing that is a file of B: at most temporaries of
// ours and an empty placeholder. The next copy into the folder removes
// them, unless the placeholder was written since, and copies the file.
TEST_F(CopyTest, KilledCopyLeavesNothingBehind) {
  struct Moment {
    const char* name;
    bool named;                // the file system has no unnamed files, nor links
    bool while_naming;         // else in the middle of the file
    bool written_after;        // the placeholder is written before the next copy
  };
  const Moment moments[] = {
      {"in the middle of a file", false, false, false},
      {"in the middle of a file, named temporary", true, false, false},
      {"while the name is given over a placeholder", true, true, false},
      {"while the name is given, the placeholder written after", true, true, true},
  };
  const std::string content(8 << 20, 'k');
  dir_.WriteFile("A/big", content);
  dir_.WriteFile("A/other", "another file of that folder");
  const std::string b = dir_ / "B";
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    ASSERT_TRUE(test::KillAtTheMoment([&](const std::function<void()>& killed_here) {
      test::ReplaceSystemCalls([&](SystemCalls& calls) {
        if (m.named) NoUnnamedFilesNoLinks(calls);
        if (m.while_naming)
          calls.renameat2 = [&, real = calls.renameat2](int from_dir, const char* from, int to_dir, const char* to,
                                                        unsigned flags) {
            if (flags == 0 && std::string(to) == "big") killed_here();
            return real(from_dir, from, to_dir, to, flags);
          };
        else
          calls.write = [&, real = calls.write](int fd, const void* buffer, size_t count) {
            const ssize_t written = real(fd, buffer, count);
            if (test::InsideFolder(fd, b)) killed_here();
            return written;
          };
      });
      CopyFiles(dir_ / "A", b, {dir_ / "A/big"}, nullptr, nullptr);
    }));
    for (const std::string& name : NamesBelowB()) {
      struct stat st {};
      ASSERT_EQ(lstat((b + "/" + name).c_str(), &st), 0);
      EXPECT_TRUE(IsCopyTemporaryName(name) || (name == "big" && m.while_naming && st.st_size == 0))
          << name << " is left, of size " << st.st_size;
    }
    const std::vector<std::string> left = NamesBelowB();
    EXPECT_EQ(std::count(left.begin(), left.end(), "big"), m.while_naming ? 1 : 0) << "the placeholder";
    if (m.written_after) dir_.WriteFile("B/big", "written after");

    CopySummary summary;
    {
      ScopedSystemCalls calls([&](SystemCalls& c) {
        if (m.named) NoUnnamedFilesNoLinks(c);
      });
      summary = Copy({"big", "other"});
    }
    if (m.written_after) {
      EXPECT_EQ(summary.copied, 1);
      EXPECT_EQ(test::ReadWholeFile(b + "/big"), "written after");
    } else {
      EXPECT_EQ(summary.copied, 2);
      EXPECT_EQ(test::ReadWholeFile(b + "/big"), content);
    }
    EXPECT_EQ(NamesBelowB(), (std::vector<std::string>{"big", "other"}));
    unlink((b + "/big").c_str());
    unlink((b + "/other").c_str());
  }
}

// Times and permission bits as far as B's file system keeps them: one that
// cannot set them at all does not fail the copy (the log says when the time
// was not taken), and one that gives a renamed file the time of the rename
// (fusefat) gets the source's time again.
TEST_F(CopyTest, TimesAndModeAsFarAsTheFileSystemKeepsThem) {
  struct Keeping {
    const char* name;
    void (*calls)(SystemCalls& c);
    bool time_kept;
    bool noted;
  };
  const Keeping cases[] = {
      {"no times (EPERM)", [](SystemCalls& c) { c.futimens = FailingCall(c.futimens, 0, EPERM); }, false, true},
      {"no times (ENOSYS)", [](SystemCalls& c) { c.futimens = FailingCall(c.futimens, 0, ENOSYS); }, false, true},
      {"no mode (ENOSYS, fusefat)", [](SystemCalls& c) { c.fchmod = FailingCall(c.fchmod, 0, ENOSYS); }, true, false},
      {"no mode (EPERM)", [](SystemCalls& c) { c.fchmod = FailingCall(c.fchmod, 0, EPERM); }, true, false},
      {"the time of the rename",
       [](SystemCalls& c) {
         RenameSetsTheTimeToNow(c);
       },
       true, false},
      {"the time of the rename, not to be set again",
       [](SystemCalls& c) {
         RenameSetsTheTimeToNow(c);
         c.futimens = FailingCall(c.futimens, 2, EPERM);
       },
       false, true},
  };
  dir_.WriteFile("A/f", "content");
  struct timespec times[2] = {{1600000001, 123456789}, {1600000001, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "A/f").c_str(), times, 0), 0);
  ASSERT_EQ(chmod((dir_ / "A/f").c_str(), 0640), 0);
  for (const Keeping& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLog();
    CopySummary summary;
    {
      ScopedSystemCalls keeping(c.calls);
      summary = Copy({"f"});
    }
    const std::string log = TakeLog();
    EXPECT_EQ(summary.copied, 1);
    EXPECT_EQ(test::ReadWholeFile(dir_ / "B/f"), "content");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "B/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1600000001 && st.st_mtim.tv_nsec == 987654321, c.time_kept);
    EXPECT_EQ(log.find("Copied " + dir_ / "A/f" + " to " + dir_ / "B/f;") != std::string::npos, c.noted) << log;
    EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"f"});
    unlink((dir_ / "B/f").c_str());
  }
}

// A name B's file system cannot hold (FUSE's exFAT answers ENOENT for ':')
// fails that file, or the files below such a folder, with the reason; the
// others are copied.
TEST_F(CopyTest, NameTheFileSystemCannotHoldFailsThatFileOnly) {
  for (const char* f : {"ok.txt", "a:b", "c:d/inside.txt"}) dir_.WriteFile(std::string("A/") + f, f);
  CopySummary summary;
  {
    ScopedSystemCalls exfat([](SystemCalls& c) {
      NoUnnamedFilesNoLinks(c);
      c.openat = [real = c.openat](int dir, const char* path, int flags, mode_t mode) {
        if ((flags & O_CREAT) && std::strchr(path, ':') != nullptr) {
          errno = ENOENT;
          return -1;
        }
        return real(dir, path, flags, mode);
      };
      c.mkdirat = FailingCallOnPath(c.mkdirat, std::string(":"), ENOENT);
    });
    summary = Copy({"ok.txt", "a:b", "c:d/inside.txt"});
  }
  EXPECT_EQ(summary.copied, 1);
  EXPECT_EQ(summary.failed, 2);
  EXPECT_EQ(summary.problems,
            (std::vector<std::string>{dir_ / "B/a:b" + ": B's file system cannot hold this name (No such file or directory)",
                                      dir_ / "B/c:d" + ": B's file system cannot hold this name (No such file or directory)"}));
  EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"ok.txt"});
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
      {"set the time", [](SystemCalls& c) { c.futimens = FailingCall(c.futimens, 1, EIO); }, "Input/output error"},
      {"set the mode", [](SystemCalls& c) { c.fchmod = FailingCall(c.fchmod, 1, EIO); }, "Input/output error"},
      {"give the name",
       [](SystemCalls& c) {
         c.linkat = FailingCall(c.linkat, 0, EACCES);
         c.renameat2 = FailingCall(c.renameat2, 0, EACCES);  // where the file system has no unnamed files
       },
       "Permission denied"},
      // Where the name is taken through a placeholder: the temporary's
      // rename that says which name it takes, the placeholder, the rename
      // over it.
      {"name the temporary after the name it takes",
       [](SystemCalls& c) {
         NoUnnamedFilesNoLinks(c);
         FailPlainRename(c, 1);
       },
       "Input/output error"},
      {"make the placeholder",
       [](SystemCalls& c) {
         NoUnnamedFilesNoLinks(c);
         c.openat = [real = c.openat](int dir, const char* path, int flags, mode_t mode) {
           if ((flags & O_EXCL) && std::string(path) == "f") {
             errno = EACCES;
             return -1;
           }
           return real(dir, path, flags, mode);
         };
       },
       "Permission denied"},
      {"rename over the placeholder",
       [](SystemCalls& c) {
         NoUnnamedFilesNoLinks(c);
         FailPlainRename(c, 2);
       },
       "Input/output error"},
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
