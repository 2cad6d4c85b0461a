#include "copy/copy_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "platform/file_read.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetLogForTest();
    dir_.MakeDirs("B");
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    SetReadFunctionForTest(nullptr);
    SetWriteFunctionForTest(nullptr);
    SetVerifyFaultForTest(false);
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stdout);
  }
  CopySummary Copy(const std::vector<std::string>& relative) {
    std::vector<std::string> sources;
    for (const std::string& r : relative) sources.push_back(dir_ / ("A/" + r));
    return CopyFiles(dir_ / "A", dir_ / "B", sources, nullptr, nullptr);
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

TEST_F(CopyTest, ExistingFileInBIsNeverTouched) {
  dir_.WriteFile("A/f", "new contents");
  dir_.WriteFile("A/g", "g");
  dir_.WriteFile("B/f", "precious");
  CopySummary summary = Copy({"f", "g"});
  EXPECT_EQ(summary.present, 1);
  EXPECT_EQ(summary.copied, 1);
  EXPECT_EQ(test::ReadWholeFile(dir_ / "B/f"), "precious");
  EXPECT_EQ(NamesBelowB(), (std::vector<std::string>{"f", "g"}));
}

TEST_F(CopyTest, UnreadableSourceIsReportedAndTheRestCopied) {
  dir_.WriteFile("A/bad", std::string(3000000, 'b'));
  dir_.WriteFile("A/good", "good");
  int calls = 0;
  SetReadFunctionForTest([&](int fd, void* buffer, size_t count) -> ssize_t {
    if (++calls == 2) {
      errno = EIO;
      return -1;
    }
    return read(fd, buffer, count);
  });
  CopySummary summary = Copy({"bad", "good"});
  SetReadFunctionForTest(nullptr);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_EQ(summary.copied, 1);
  EXPECT_EQ(NamesBelowB(), std::vector<std::string>{"good"});
}

TEST_F(CopyTest, VerificationMismatchLeavesNothing) {
  dir_.WriteFile("A/f", "data");
  SetVerifyFaultForTest(true);
  CopySummary summary = Copy({"f"});
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(NamesBelowB().empty());
}

TEST_F(CopyTest, FullDiskStopsTheCopyWithoutPartialFiles) {
  dir_.WriteFile("A/one", std::string(100, '1'));
  dir_.WriteFile("A/two", std::string(100, '2'));
  SetWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  CopySummary summary = Copy({"one", "two"});
  SetWriteFunctionForTest(nullptr);
  std::string log = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(summary.stopped);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(NamesBelowB().empty());
  EXPECT_NE(log.find("Copy stopped: no space left in " + dir_ / "B"), std::string::npos);
  EXPECT_NE(log.find("Copy done: 0 copied, 0 already present, 1 failed, 0 bytes written"), std::string::npos);
}

TEST_F(CopyTest, SourceChangedWhileCopiedIsNotInstalled) {
  dir_.WriteFile("A/moving", std::string(2000000, 'm'));
  const std::string path = dir_ / "A/moving";
  int calls = 0;
  SetReadFunctionForTest([&](int fd, void* buffer, size_t count) -> ssize_t {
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
