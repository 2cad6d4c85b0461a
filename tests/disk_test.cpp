// Backups on the disks people own: exFAT, FAT and NTFS images and a network
// share, served by their FUSE drivers (tests/fuse_images.h). The built
// program, as a user runs it; skipped with the reason where a driver or
// /dev/fuse is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fuse_images.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

using Kind = test::MountedImage::Kind;

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

// Rewrites a file with other content of the same size and puts its time
// back, as `touch -r` does after an edit.
void EditKeepingSizeAndTime(const std::string& path, const std::string& contents) {
  const struct timespec old = MtimeOf(path);
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  const struct timespec times[2] = {old, old};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class BackupDisk : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string why_not;
    disk_ = test::MountedImage::Make(GetParam(), images_.path(), &why_not);
    if (!disk_) GTEST_SKIP() << "no " << test::MountedImage::Name(GetParam()) << " image here: " << why_not;
  }
  std::string B() const { return disk_->mount_point() + "/B"; }
  test::ProgramRun Search(bool full) {
    std::vector<std::string> arguments = {dir_ / "A", B()};
    if (full) arguments.push_back("FULL");
    return test::RunVarnotel(arguments, data_.path(), dir_.path());
  }
  test::TempDir dir_, data_, images_;
  std::unique_ptr<test::MountedImage> disk_;
};

// The file system keeps no change time of its own: an edited copy whose
// time was put back shows the state it was hashed in. Full Checksums reads
// it again, mounted in place and after the disk was plugged in again, and
// --verify names the file.
TEST_P(BackupDisk, EditWithItsTimePutBackIsCaughtByFullAndNamedByVerify) {
  dir_.WriteFile("A/photo.jpg", "the photo's bytes", 1600000000);
  dir_.WriteFile("A/notes.txt", "some notes", 1600000100);
  ASSERT_EQ(mkdir(B().c_str(), 0755), 0);
  for (const char* name : {"photo.jpg", "notes.txt"})
    ASSERT_EQ(system(("cp --preserve=timestamps '" + dir_ / "A/" + name + "' '" + B() + "/" + name + "'").c_str()), 0);
  sleep(2);  // older than the file system's granularity: the checksums are kept
  test::ProgramRun first = Search(true);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.Found(), std::vector<std::string>{}) << first.out;
  test::ProgramRun learn = test::RunVarnotel({"--verify", B()}, data_.path(), dir_.path());
  ASSERT_EQ(learn.exit_code, 0) << learn.out << learn.err;

  EditKeepingSizeAndTime(B() + "/photo.jpg", "THE PHOTO'S BYTES");
  test::ProgramRun in_place = Search(true);
  EXPECT_EQ(in_place.exit_code, 0) << in_place.err;
  EXPECT_EQ(in_place.Found(), std::vector<std::string>{dir_ / "A/photo.jpg"}) << in_place.out;

  std::string why_not;
  ASSERT_TRUE(disk_->Mount(images_ / "plugged-in-again", &why_not)) << why_not;
  test::ProgramRun remounted = Search(true);
  EXPECT_EQ(remounted.Found(), std::vector<std::string>{dir_ / "A/photo.jpg"}) << remounted.out;

  // A fresh catalogue of the disk, then the edit: verify cannot tell it
  // from damage, and says so by name.
  test::TempDir fresh;
  test::ProgramRun hashed = test::RunVarnotel({"--verify", B()}, fresh.path(), dir_.path());
  ASSERT_EQ(hashed.exit_code, 0) << hashed.out << hashed.err;
  sleep(2);
  EditKeepingSizeAndTime(B() + "/notes.txt", "SOME NOTES");
  test::ProgramRun verify = test::RunVarnotel({"--verify", B()}, fresh.path(), dir_.path());
  EXPECT_EQ(verify.exit_code, 1) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("CHANGED OR DAMAGED 0: \"" + B() + "/notes.txt\" (this file system cannot tell)"),
            std::string::npos)
      << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BackupDisk, ::testing::Values(Kind::kExfat, Kind::kFat),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                           return std::string(test::MountedImage::Name(kind.param));
                         });

}  // namespace
}  // namespace varnotel
