// The file systems a backup may live on, as their drivers serve them: the
// facts Varnotel relies on (docs/filesystems.md), asserted so that a driver
// that changes them is caught, and KeepsNoChangeTime asked about each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <grp.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/file_system_identity.h"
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
  bool has_identity;              // IdentityOfFolder finds the volume's UUID
};

const KindFacts kKinds[] = {
    {MountedImage::Kind::kExfat, "fuseblk", true, false, 1000000001 * kNs, true, false, true},
    {MountedImage::Kind::kFat, "fuse.fusefat", false, false, 1000000000 * kNs, false, false, false},
    {MountedImage::Kind::kNtfs, "fuseblk", true, true, 1000000001 * kNs + 123456700, true, true, true},
    {MountedImage::Kind::kSshfs, "fuse.sshfs", true, false, 1000000001 * kNs, true, false, false},
    // The kernel's own driver, for comparison.
    {MountedImage::Kind::kExt4, "ext4", true, true, 1000000001 * kNs + 123456789, true, true, true},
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

// What blkid, the tool, reports for a volume; empty when it reports none.
std::string BlkidValue(const std::string& image, const std::string& tag) {
  std::string value;
  FILE* out = popen(("blkid -o value -s " + tag + " '" + image + "'").c_str(), "r");
  if (out == nullptr) return value;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, out) != nullptr) value += buffer;
  pclose(out);
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// A backup disk is known by its volume, wherever it is mounted; a share or
// a driver that names no device has no identity.
TEST_P(FuseFileSystem, IdentityIsTheVolumesWhereverItIsMounted) {
  const KindFacts& facts = GetParam();
  ASSERT_EQ(mkdir(InImage("B").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(InImage("B/sub").c_str(), 0755), 0);
  const FileSystemIdentity root = IdentityOfFolder(image_->mount_point());
  EXPECT_EQ(root.known(), facts.has_identity);
  if (!facts.has_identity) {
    EXPECT_EQ(root.path_inside, "");
    return;
  }
  EXPECT_EQ(root.uuid, BlkidValue(image_->image(), "UUID"));
  EXPECT_FALSE(root.uuid.empty());
  EXPECT_EQ(root.label, "VARNOTEL");
  EXPECT_EQ(root.path_inside, "/");
  EXPECT_EQ(IdentityOfFolder(InImage("B/sub")).path_inside, "/B/sub");

  MountElsewhere("elsewhere");
  const FileSystemIdentity moved = IdentityOfFolder(InImage("B"));
  EXPECT_EQ(moved.uuid, root.uuid);
  EXPECT_EQ(moved.path_inside, "/B");
}

// IdentityOfFolder(folder) as the user nobody, in a child process:
// "uuid|label|path inside".
std::string IdentityAsNobody(const std::string& folder) {
  constexpr uid_t kNobody = 65534;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(1);
    const FileSystemIdentity found = IdentityOfFolder(folder);
    const std::string text = found.uuid + "|" + found.label + "|" + found.path_inside;
    _exit(write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// A user who may not read the disk (a desktop's /dev/sdb1 belongs to root
// and group disk) gets the same identity from the links udev makes for the
// disk, or from the image behind a loop device; with neither, none.
TEST(FileSystemIdentityTest, UserWhoMayNotReadTheDiskGetsTheSameIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string why_not;
  auto disk = MountedImage::Make(MountedImage::Kind::kExfat, dir.path(), &why_not, "MY DISK");
  if (disk == nullptr) GTEST_SKIP() << why_not;
  ASSERT_EQ(mkdir((disk->mount_point() + "/B").c_str(), 0755), 0);
  const FileSystemIdentity as_root = IdentityOfFolder(disk->mount_point() + "/B");
  ASSERT_TRUE(as_root.known());
  const std::string expected = as_root.uuid + "|MY DISK|/B";
  dir.MakeDirs("links/by-uuid");
  dir.MakeDirs("links/by-label");
  dir.MakeDirs("no-links");
  ASSERT_EQ(symlink(disk->device().c_str(), (dir / "links/by-uuid/" + as_root.uuid).c_str()), 0);
  ASSERT_EQ(symlink(disk->device().c_str(), (dir / "links/by-label/MY\\x20DISK").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", (dir / "links/by-uuid/0000-0000").c_str()), 0);  // another device

  struct Case {
    const char* name;
    const char* links;
    mode_t image_mode;
    std::string found;
  };
  const Case cases[] = {
      {"udev links", "links", 0600, expected},
      {"the loop device's image", "no-links", 0644, expected},
      {"neither", "no-links", 0600, "||"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(chmod(disk->image().c_str(), row.image_mode), 0);
    SetDeviceLinkFolderForTest(dir / row.links);
    EXPECT_EQ(IdentityAsNobody(disk->mount_point() + "/B"), row.found);
  }
  SetDeviceLinkFolderForTest("");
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
