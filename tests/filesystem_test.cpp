// The file systems a backup may live on, as their drivers serve them: the
// facts Varnotel relies on (docs/filesystems.md), asserted so that a driver
// that changes them is caught, and KeepsNoChangeTime asked about each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "platform/file_system_kind.h"
#include "platform/system_calls.h"
#include "tests/fuse_images.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

using test::MountedImage;
using test::TempDir;

constexpr time_t kOldTime = 1262304000;  // 2010-01-01, long before any test runs
constexpr int64_t kNs = 1000000000;

void WriteFile(const std::string& path, const std::string& contents) {
  // A truncating rewrite: fusefat refuses to grow a file that existed
  // before the open.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size())) << path;
  ASSERT_EQ(close(fd), 0);
}

void SetModificationTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNs + t.tv_nsec; }

bool KeepsNoChangeTimeAt(const std::string& folder) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << folder;
  return KeepsNoChangeTime(fd.get());
}

// A file edited (to the same size) after it was written, then given its old
// modification time back, as `touch -r` does: true when its ctime was put
// back with it.
bool ChangeTimeFollowsModificationTime(const std::string& path) {
  const struct stat st = StatOf(path);
  return Ns(st.st_ctim) == Ns(st.st_mtim);
}

void EditAndPutTimeBack(const std::string& path) {
  WriteFile(path, "first");
  SetModificationTime(path, kOldTime);
  WriteFile(path, "other");
  SetModificationTime(path, kOldTime);
}

struct KindFacts {
  MountedImage::Kind kind;
  const char* mount_type;         // as /proc/self/mountinfo shows it
  bool source_is_device;          // mountinfo's source names what the driver serves
  bool keeps_change_time;         // ctime stays when the mtime is set back
  int64_t reads_back_ns;          // the mtime after setting 1000000001.123456789
  bool write_moves_mtime;         // a rewrite of an existing file sets its mtime
  bool inode_numbers_kept;        // across an unmount and mount
};

const KindFacts kKinds[] = {
    {MountedImage::Kind::kExfat, "fuseblk", true, false, 1000000001 * kNs, true, false},
    {MountedImage::Kind::kFat, "fuse.fusefat", false, false, 1000000000 * kNs, false, false},
    {MountedImage::Kind::kNtfs, "fuseblk", true, true, 1000000001 * kNs + 123456700, true, true},
    {MountedImage::Kind::kSshfs, "fuse.sshfs", true, false, 1000000001 * kNs, true, false},
};

class FuseFileSystem : public ::testing::TestWithParam<KindFacts> {
 protected:
  void SetUp() override {
    std::string why_not;
    image_ = MountedImage::Make(GetParam().kind, dir_.path(), &why_not);
    if (image_ == nullptr) GTEST_SKIP() << why_not;
  }
  std::string InImage(const std::string& name) const { return image_->mount_point() + "/" + name; }
  void MountElsewhere(const std::string& name) {
    std::string why_not;
    ASSERT_TRUE(image_->Mount(dir_ / name, &why_not)) << why_not;
  }

  TempDir dir_;
  std::unique_ptr<MountedImage> image_;
};

TEST_P(FuseFileSystem, ChangeTimeAndWhatKeepsNoChangeTimeSays) {
  const KindFacts& facts = GetParam();
  std::string type, source;
  {
    UniqueFd root(open(image_->mount_point().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(MountTypeAndSource(root.get(), &type, &source), 0);
  }
  EXPECT_EQ(type, facts.mount_type);
  if (facts.source_is_device) {
    EXPECT_EQ(source, image_->device());
  }

  EditAndPutTimeBack(InImage("edited"));
  ASSERT_EQ(StatOf(InImage("edited")).st_mtim.tv_sec, kOldTime);
  EXPECT_EQ(ChangeTimeFollowsModificationTime(InImage("edited")), !facts.keeps_change_time);
  EXPECT_EQ(KeepsNoChangeTimeAt(image_->mount_point()), !facts.keeps_change_time);

  // The same disk mounted again elsewhere: what the next run sees.
  MountElsewhere("elsewhere");
  ASSERT_EQ(StatOf(InImage("edited")).st_mtim.tv_sec, kOldTime);
  EXPECT_EQ(ChangeTimeFollowsModificationTime(InImage("edited")), !facts.keeps_change_time);
  ASSERT_EQ(mkdir(InImage("folder").c_str(), 0755), 0);
  EXPECT_EQ(KeepsNoChangeTimeAt(InImage("folder")), !facts.keeps_change_time);
}

TEST_P(FuseFileSystem, TimesAndInodeNumbers) {
  const KindFacts& facts = GetParam();
  WriteFile(InImage("fine"), "x");
  SetModificationTime(InImage("fine"), 1000000001, 123456789);
  EXPECT_EQ(Ns(StatOf(InImage("fine")).st_mtim), facts.reads_back_ns);

  WriteFile(InImage("rewritten"), "before");
  SetModificationTime(InImage("rewritten"), kOldTime);
  WriteFile(InImage("rewritten"), "after, longer");
  EXPECT_EQ(StatOf(InImage("rewritten")).st_mtim.tv_sec != kOldTime, facts.write_moves_mtime);

  const std::vector<std::string> names = {"a/1", "b/1", "a/2", "b/2", "a/3"};
  ASSERT_EQ(mkdir(InImage("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(InImage("b").c_str(), 0755), 0);
  std::vector<ino_t> before;
  for (const std::string& name : names) {
    WriteFile(InImage(name), name);
    before.push_back(StatOf(InImage(name)).st_ino);
  }
  MountElsewhere("again");
  // Looked up in another order than made: numbers handed out in lookup
  // order come out different.
  std::vector<ino_t> after(names.size());
  for (size_t i = names.size(); i-- > 0;) after[i] = StatOf(InImage(names[i])).st_ino;
  EXPECT_EQ(after == before, facts.inode_numbers_kept);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FuseFileSystem, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindFacts>& row) {
                           return std::string(MountedImage::Name(row.param.kind));
                         });

// A mount is asked about as itself, not by its device number: an NTFS
// volume mounted where an exFAT one of the same label was, on the loop
// device it gave back, gets its own answer.
TEST(KeepsNoChangeTime, EachMountIsAskedAfresh) {
  TempDir dir;
  std::string why_not;
  auto exfat = MountedImage::Make(MountedImage::Kind::kExfat, dir.path(), &why_not, "BACKUP");
  if (exfat == nullptr) GTEST_SKIP() << why_not;
  auto ntfs = MountedImage::Make(MountedImage::Kind::kNtfs, dir.path(), &why_not, "BACKUP");
  if (ntfs == nullptr) GTEST_SKIP() << why_not;
  const std::string at = exfat->mount_point();
  EXPECT_TRUE(KeepsNoChangeTimeAt(at));
  EXPECT_FALSE(KeepsNoChangeTimeAt(ntfs->mount_point()));

  ASSERT_TRUE(exfat->Unmount());
  ASSERT_TRUE(ntfs->Unmount());
  ASSERT_TRUE(ntfs->Mount(at, &why_not)) << why_not;
  EXPECT_FALSE(KeepsNoChangeTimeAt(at));
  ASSERT_TRUE(ntfs->Unmount());
  ASSERT_TRUE(exfat->Mount(at, &why_not)) << why_not;
  EXPECT_TRUE(KeepsNoChangeTimeAt(at));
}

// A user who may not read the disk cannot tell ntfs-3g from exfat-fuse:
// the mount is taken as keeping no change time.
TEST(KeepsNoChangeTime, UnreadableSourceKeepsNone) {
  TempDir dir;
  std::string why_not;
  auto ntfs = MountedImage::Make(MountedImage::Kind::kNtfs, dir.path(), &why_not);
  if (ntfs == nullptr) GTEST_SKIP() << why_not;
  {
    ScopedSystemCalls no_access([&](SystemCalls& calls) {
      calls.openat = FailingCallOnPath(calls.openat, ntfs->device(), EACCES);
    });
    EXPECT_TRUE(KeepsNoChangeTimeAt(ntfs->mount_point()));
  }
  ASSERT_TRUE(ntfs->Mount(dir / "readable", &why_not)) << why_not;
  EXPECT_FALSE(KeepsNoChangeTimeAt(ntfs->mount_point()));
}

// The local file systems a tree usually lies on keep a change time that
// setting the mtime back does not touch.
TEST(KeepsNoChangeTime, LocalFileSystemsKeepOne) {
  constexpr long kTmpfsMagic = 0x01021994;
  TempDir temporary;  // the test machine's own disk, or wherever TMPDIR is
  std::vector<std::string> folders = {temporary.path()};
  struct statfs shm {};
  char memory[] = "/dev/shm/varnotel-test-XXXXXX";
  const bool have_tmpfs =
      statfs("/dev/shm", &shm) == 0 && static_cast<long>(shm.f_type) == kTmpfsMagic && mkdtemp(memory) != nullptr;
  if (have_tmpfs) folders.push_back(memory);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    EditAndPutTimeBack(folder + "/edited");
    EXPECT_FALSE(ChangeTimeFollowsModificationTime(folder + "/edited"));
    EXPECT_FALSE(KeepsNoChangeTimeAt(folder));
  }
  if (have_tmpfs) {
    unlink((std::string(memory) + "/edited").c_str());
    rmdir(memory);
  }
}

}  // namespace
}  // namespace varnotel
