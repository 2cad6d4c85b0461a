// A backup disk is known by its volume, not by where it is mounted: hashed
// at one mount point and plugged in at another (a desktop mounts a second
// disk of the label BACKUP at /media/me/BACKUP1), it keeps its checksums,
// and another disk at a known mount point does not inherit them. The built
// program on exFAT, NTFS and ext4 images (tests/fuse_images.h); which files
// it reads is watched from outside, with inotify.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/fuse_images.h"
#include "tests/run_program.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

using Kind = test::MountedImage::Kind;

// The files below a folder whose contents anybody reads while it watches
// (inotify's IN_ACCESS, which every read(2) of a file raises, whatever the
// file system): an account of the program's reads that does not come from
// the program.
class ReadWatch {
 public:
  explicit ReadWatch(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Watch(folder);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_directory()) Watch(entry.path());
  }
  ~ReadWatch() { close(fd_); }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  bool ok() const { return fd_ >= 0 && !folders_.empty(); }
  // The paths of the files read since the watch began.
  std::set<std::string> FilesRead() {
    alignas(inotify_event) char buffer[65536];
    ssize_t got = 0;
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_ACCESS) != 0 && (event->mask & IN_ISDIR) == 0 && event->len > 0)
          read_.insert(folders_[event->wd] + "/" + event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return read_;
  }

 private:
  void Watch(const std::string& folder) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), IN_ACCESS);
    if (wd >= 0) folders_[wd] = folder;
  }

  int fd_;
  std::map<int, std::string> folders_;
  std::set<std::string> read_;
};

int64_t CountRows(const std::string& data_home, const std::string& tree) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2((data_home + "/Varnotel/Varnotel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE dirpath >= ?1 AND dirpath < ?2", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      const std::string lower = tree + "/", upper = tree + "0";
      sqlite3_bind_text(stmt, 1, lower.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, upper.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes the bytes of a file's contents on the (unmounted) image itself,
// as decay would, below the file system: no time, size or inode moves.
// False unless before occurs exactly once.
bool ChangeOnImage(const std::string& image, const std::string& before, const std::string& after) {
  const std::string bytes = ReadBytes(image);
  const size_t at = bytes.find(before);
  if (at == std::string::npos || bytes.find(before, at + 1) != std::string::npos || after.size() != before.size())
    return false;
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(after.data(), static_cast<std::streamsize>(after.size()));
  return static_cast<bool>(file.flush());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The contents of the backup's files; a file of A has the same content as
// its copy unless named here.
const char* const kNames[] = {"photo.jpg", "notes.txt", "sub/song.ogg", "sub/deep/letter.odt"};

std::string ContentOf(const std::string& name) { return "the bytes of " + name + ", unlike any other file's"; }

struct DiskCase {
  Kind kind;
  bool full;  // the mode whose repeat search reads nothing on an unchanged disk there
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << test::MountedImage::Name(c.kind); }

// A and a backup disk labelled BACKUP, mounted where a desktop mounts it.
class BackupDiskTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::MountedImage> MakeDisk(Kind kind, std::string* why_not) {
    auto disk = test::MountedImage::Make(kind, images_.path(), why_not, "BACKUP");
    if (disk && !disk->Mount(Media("BACKUP"), why_not)) disk.reset();
    return disk;
  }
  std::string Media(const std::string& label) const { return images_ / "media-" + label; }

  // A's files, each copied into b with another time, so that even normal
  // mode must read them to know them for copies; and one file of A whose
  // namesake in b has the same size but other bytes.
  void MakeTrees(const std::string& b) {
    for (const char* name : kNames) {
      dir_.WriteFile(std::string("A/") + name, ContentOf(name), 1600000000);
      WriteIn(b, name, ContentOf(name));
    }
    dir_.WriteFile("A/edited.txt", "version one", 1600000000);
    WriteIn(b, "edited.txt", "version two");
    sleep(2);  // older than any file system's granularity: the checksums are kept
  }
  static void WriteIn(const std::string& b, const std::string& name, const std::string& contents) {
    const std::filesystem::path path = b + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }
  // Searches A against b, and the files of b it read.
  test::ProgramRun WatchedSearch(const std::string& b, bool full, std::set<std::string>* read) {
    ReadWatch watch(b);
    EXPECT_TRUE(watch.ok());
    std::vector<std::string> arguments = {dir_ / "A", b};
    if (full) arguments.push_back("FULL");
    test::ProgramRun run = test::RunVarnotel(arguments, data_.path(), dir_.path());
    *read = watch.FilesRead();
    return run;
  }
  static std::set<std::string> AllFilesOf(const std::string& b) {
    std::set<std::string> files;
    for (const char* name : kNames) files.insert(b + "/" + name);
    files.insert(b + "/edited.txt");
    return files;
  }
  std::vector<std::string> InA(const std::vector<std::string>& names) const {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back(dir_ / "A/" + name);
    return paths;
  }

  test::TempDir dir_, data_, images_;
};

class MovedDisk : public BackupDiskTest, public ::testing::WithParamInterface<DiskCase> {
 protected:
  void SetUp() override {
    std::string why_not;
    disk_ = MakeDisk(GetParam().kind, &why_not);
    if (!disk_) GTEST_SKIP() << "no " << test::MountedImage::Name(GetParam().kind) << " image here: " << why_not;
  }
  std::string B() const { return disk_->mount_point() + "/B"; }

  // A searched against place, a backup not mounted, in both modes: the
  // list of its last scan, every line marked, exit 4. Returns the runs'
  // standard error.
  std::string ExpectAnsweredFromItsRows(const std::string& place) {
    std::string err;
    for (bool full : {false, true}) {
      SCOPED_TRACE(full ? "Full" : "normal");
      std::vector<std::string> arguments = {"--quiet", dir_ / "A", place};
      if (full) arguments.push_back("FULL");
      test::ProgramRun run = test::RunVarnotel(arguments, data_.path(), dir_.path());
      EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
      EXPECT_EQ(run.Found(), InA({"edited.txt"})) << run.out;
      EXPECT_TRUE(Contains(run.out, "COPIES 0: 0 of 1 | \"" + place + "\" not mounted; as scanned on ")) << run.out;
      err += run.err;
    }
    return err;
  }

  std::unique_ptr<test::MountedImage> disk_;
};

TEST_P(MovedDisk, PluggedInElsewhereItKeepsItsChecksumsAndLeavesNoRowsBehind) {
  const bool full = GetParam().full;
  MakeTrees(B());
  const std::string first_place = B();
  std::set<std::string> read;
  test::ProgramRun first = WatchedSearch(first_place, full, &read);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.Found(), InA({"edited.txt"})) << first.out;
  EXPECT_EQ(read, AllFilesOf(first_place));  // the watch sees the first search hash them

  std::string why_not;
  ASSERT_TRUE(disk_->Mount(Media("BACKUP1"), &why_not)) << why_not;
  test::ProgramRun moved = WatchedSearch(B(), full, &read);
  EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_EQ(moved.Found(), InA({"edited.txt"})) << moved.out;
  EXPECT_EQ(read, std::set<std::string>{}) << moved.out;
  EXPECT_TRUE(Contains(moved.out, "B is the disk BACKUP (")) << moved.out;
  EXPECT_TRUE(Contains(moved.out, ") last seen at " + first_place + "\r\n")) << moved.out;
  EXPECT_EQ(CountRows(data_.path(), first_place), 0);
  EXPECT_EQ(CountRows(data_.path(), B()), 5);
}

// Damage that happened while the disk was away shows at its new place: the
// checksums kept from the last place are what the files are checked
// against.
TEST_P(MovedDisk, VerifyAtTheNewPlaceFindsDamage) {
  MakeTrees(B());
  test::ProgramRun learn = test::RunVarnotel({"--verify", B()}, data_.path(), dir_.path());
  ASSERT_EQ(learn.exit_code, 0) << learn.out << learn.err;

  ASSERT_TRUE(disk_->Unmount());
  const std::string content = ContentOf("notes.txt");
  std::string decayed = content;
  decayed[4] ^= 0x20;
  ASSERT_TRUE(ChangeOnImage(disk_->image(), content, decayed));
  std::string why_not;
  ASSERT_TRUE(disk_->Mount(Media("BACKUP1"), &why_not)) << why_not;
  test::ProgramRun verify = test::RunVarnotel({"--verify", B()}, data_.path(), dir_.path());
  EXPECT_EQ(verify.exit_code, 1) << verify.out << verify.err;
  // A file system that keeps no change time cannot tell damage from an
  // edit that put its time back; both name the file.
  EXPECT_TRUE(Contains(verify.out, "DAMAGED 0: \"" + B() + "/notes.txt\"")) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "B is the disk BACKUP (")) << verify.out;
}

// Unplugged (unmounted, its mount point gone as a desktop leaves it), the
// backup disk is searched from the rows of its last scan: the same list in
// both modes, every line marked, exit 4, and none of its files read when it
// comes back and the answer is the same.
TEST_P(MovedDisk, UnpluggedItIsSearchedFromTheRowsOfItsLastScan) {
  MakeTrees(B());
  const std::string place = B();
  test::ProgramRun first = test::RunVarnotel({dir_ / "A", place}, data_.path(), dir_.path());
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_EQ(first.Found(), InA({"edited.txt"})) << first.out;
  ASSERT_TRUE(disk_->Unmount());
  ASSERT_EQ(rmdir(Media("BACKUP").c_str()), 0);
  const std::string err = ExpectAnsweredFromItsRows(place);
  EXPECT_TRUE(Contains(err, place + " is not mounted; it is searched as scanned on ")) << err;
  std::string why_not;
  ASSERT_TRUE(disk_->Mount(Media("BACKUP"), &why_not)) << why_not;
  std::set<std::string> read;
  test::ProgramRun back = WatchedSearch(place, GetParam().full, &read);
  EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(back.Found(), InA({"edited.txt"})) << back.out;
  EXPECT_EQ(read, std::set<std::string>{}) << back.out;
}

// The disk itself as the backup, unmounted with its mount point left empty
// (as fstab's or a script's mount leaves it): the empty folder on another
// file system is not the backup, and the disk is searched from its rows as
// when the mount point is gone; --backups calls it not mounted. Back at its
// place, it is read again.
TEST_P(MovedDisk, UnmountedUnderItsEmptyMountPointItIsSearchedFromItsRows) {
  const std::string place = disk_->mount_point();
  MakeTrees(place);
  test::ProgramRun first = test::RunVarnotel({dir_ / "A", place}, data_.path(), dir_.path());
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  ASSERT_EQ(first.Found(), InA({"edited.txt"})) << first.out;
  ASSERT_TRUE(disk_->Unmount());
  ASSERT_TRUE(std::filesystem::is_directory(place));
  ExpectAnsweredFromItsRows(place);
  test::ProgramRun listed = test::RunVarnotel({"--backups", "--json"}, data_.path(), dir_.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(Contains(listed.out, "\"mounted\":false")) << listed.out;
  std::string why_not;
  ASSERT_TRUE(disk_->Mount(place, &why_not)) << why_not;
  test::ProgramRun back = test::RunVarnotel({dir_ / "A", place}, data_.path(), dir_.path());
  EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(back.Found(), InA({"edited.txt"})) << back.out;
}

INSTANTIATE_TEST_SUITE_P(Disks, MovedDisk,
                         ::testing::Values(
                             // exfat-fuse keeps no change time: Full Checksums reads its files again in any
                             // case, normal mode trusts the checksums kept.
                             DiskCase{Kind::kExfat, false},
                             // ntfs-3g and ext4 keep a change time: Full Checksums trusts them too.
                             DiskCase{Kind::kNtfs, true}, DiskCase{Kind::kExt4, true}),
                         [](const ::testing::TestParamInfo<DiskCase>& row) {
                           return std::string(test::MountedImage::Name(row.param.kind));
                         });

// Directory A can be the disk that moves: a laptop's data on a disk of its
// own, checked against a backup that stays.
TEST_F(BackupDiskTest, DataOnADiskPluggedInElsewhereKeepsItsChecksumsToo) {
  std::string why_not;
  auto disk = MakeDisk(Kind::kExt4, &why_not);
  if (!disk) GTEST_SKIP() << "no ext4 image here: " << why_not;
  const std::string first_place = disk->mount_point() + "/A";
  for (const char* name : kNames) {
    WriteIn(first_place, name, ContentOf(name));
    dir_.WriteFile(std::string("B/") + name, ContentOf(name), 1600000000);
  }
  sleep(2);
  ReadWatch first_watch(first_place);
  test::ProgramRun first = test::RunVarnotel({first_place, dir_ / "B", "FULL"}, data_.path(), dir_.path());
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.Found(), std::vector<std::string>{}) << first.out;
  EXPECT_EQ(first_watch.FilesRead().size(), std::size(kNames));

  ASSERT_TRUE(disk->Mount(Media("DATA"), &why_not)) << why_not;
  const std::string a = disk->mount_point() + "/A";
  ReadWatch watch(a);
  test::ProgramRun moved = test::RunVarnotel({a, dir_ / "B", "FULL"}, data_.path(), dir_.path());
  EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_EQ(moved.Found(), std::vector<std::string>{}) << moved.out;
  EXPECT_EQ(watch.FilesRead(), std::set<std::string>{}) << moved.out;
  EXPECT_TRUE(Contains(moved.out, "A is the disk BACKUP (")) << moved.out;
  EXPECT_EQ(CountRows(data_.path(), first_place), 0);
}

std::string Uuid(const std::string& image) {
  std::string uuid;
  FILE* out = popen(("PATH=$PATH:/usr/sbin:/sbin blkid -o value -s UUID '" + image + "'").c_str(), "r");
  if (out == nullptr) return uuid;
  char buffer[128];
  while (fgets(buffer, sizeof buffer, out) != nullptr) uuid += buffer;
  pclose(out);
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  return uuid;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// Two disks of one label at one mount point, in turns. The second is a
// copy of the first made below the file system (its image copied, given a
// UUID of its own, and one file's bytes changed on it), so its photo.jpg
// shows the very name, size, times and inode that the first disk's was
// hashed with: only the volume tells the two apart. On ext4, where Full
// Checksums trusts a checksum kept while that state holds.
TEST_F(BackupDiskTest, AnotherDiskAtAKnownPlaceGetsNoneOfTheFirstOnesChecksums) {
  std::string why_not;
  auto first = MakeDisk(Kind::kExt4, &why_not);
  if (!first) GTEST_SKIP() << "no ext4 image here: " << why_not;
  const std::string b = first->mount_point() + "/B";
  MakeTrees(b);
  std::set<std::string> read;
  test::ProgramRun hashed = WatchedSearch(b, true, &read);
  ASSERT_EQ(hashed.exit_code, 0) << hashed.out << hashed.err;
  ASSERT_EQ(hashed.Found(), InA({"edited.txt"})) << hashed.out;
  ASSERT_EQ(read, AllFilesOf(b));
  const struct stat photo = StatOf(b + "/photo.jpg");
  ASSERT_TRUE(first->Unmount());

  auto second = test::MountedImage::Make(Kind::kExt4, images_.path(), &why_not, "BACKUP");
  ASSERT_TRUE(second) << why_not;
  ASSERT_TRUE(second->Unmount());
  std::filesystem::copy_file(first->image(), second->image(), std::filesystem::copy_options::overwrite_existing);
  if (system(("PATH=$PATH:/usr/sbin:/sbin tune2fs -U random '" + second->image() + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "tune2fs cannot give the copy a UUID of its own";
  const std::string photo_bytes = ContentOf("photo.jpg");
  std::string other_bytes = photo_bytes;
  other_bytes[0] = 'T';
  ASSERT_TRUE(ChangeOnImage(second->image(), photo_bytes, other_bytes));
  ASSERT_NE(Uuid(second->image()), Uuid(first->image()));
  ASSERT_TRUE(second->Mount(Media("BACKUP"), &why_not)) << why_not;
  const struct stat copy = StatOf(b + "/photo.jpg");
  ASSERT_EQ(copy.st_size, photo.st_size);
  ASSERT_EQ(copy.st_ino, photo.st_ino);
  ASSERT_EQ(copy.st_mtim.tv_nsec, photo.st_mtim.tv_nsec);
  ASSERT_EQ(copy.st_ctim.tv_sec, photo.st_ctim.tv_sec);
  ASSERT_EQ(copy.st_ctim.tv_nsec, photo.st_ctim.tv_nsec);

  test::ProgramRun other = WatchedSearch(b, true, &read);
  EXPECT_EQ(other.exit_code, 0) << other.out << other.err;
  const std::vector<std::string> found = other.Found();
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
            (std::set<std::string>{dir_ / "A/edited.txt", dir_ / "A/photo.jpg"}))
      << other.out;
  EXPECT_EQ(read, AllFilesOf(b)) << other.out;
  EXPECT_TRUE(Contains(other.out, "are of the disk BACKUP (" + Uuid(first->image()) + "), which is not there now"))
      << other.out;

  // The first disk comes back beside it, with what it was hashed with.
  ASSERT_TRUE(first->Mount(Media("BACKUP1"), &why_not)) << why_not;
  const std::string back_at = first->mount_point() + "/B";
  test::ProgramRun back = WatchedSearch(back_at, true, &read);
  EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(back.Found(), InA({"edited.txt"})) << back.out;
  EXPECT_EQ(read, std::set<std::string>{}) << back.out;
  EXPECT_TRUE(Contains(back.out, "last seen at " + b + "\r\n")) << back.out;
}

}  // namespace
}  // namespace varnotel
