// Backups on the disks people own: exFAT, FAT and NTFS images and a network
// share, served by their FUSE drivers (tests/fuse_images.h). The built
// program, as a user runs it; skipped with the reason where a driver or
// /dev/fuse is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "copy/copy_files.h"
#include "log/log.h"
#include "tests/fuse_images.h"
#include "tests/replaced_calls.h"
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

// What Copy meets on each kind: the names of the fixture tree it cannot
// hold, and the granularity of its modification times (docs/filesystems.md).
struct CopyTarget {
  Kind kind;
  std::vector<std::string> refused;  // below A
  int64_t time_step_ns;
  bool links;  // link(2) works; else the name is taken through a placeholder
};

const char kBadByteName[] = "bad \xff byte.txt";

const CopyTarget kCopyTargets[] = {
    {Kind::kExfat, {"colon: in it.txt", "say \"cheese\".txt", kBadByteName}, 1000000000, false},
    {Kind::kFat, {"colon: in it.txt", "say \"cheese\".txt", kBadByteName, "sub/caf\u00e9 \u00fcn\u00efcode \u65e5\u672c.txt"},
     2000000000, false},
    {Kind::kNtfs, {kBadByteName}, 100, true},
    {Kind::kSshfs, {}, 1000000000, true},
};

// A file of the fixture tree: its path below A, its size (each its own, so
// that a file can only be taken for its own copy) and time.
struct TreeFile {
  std::string path;
  size_t size;
  struct timespec mtime;
};

const std::vector<TreeFile>& CopyTree() {
  static const std::vector<TreeFile> files = {
      {"top.txt", 11, {1600000000, 0}},
      {"with spaces/file one.txt", 12, {1600000001, 0}},
      {"sub/deeper/nested.bin", 3 * (1 << 20) + 7, {1600000002, 500000000}},
      {"it's.txt", 13, {1600000003, 987654321}},
      {"sub/caf\u00e9 \u00fcn\u00efcode \u65e5\u672c.txt", 14, {1600000004, 123456700}},
      {"colon: in it.txt", 15, {1600000006, 0}},
      {"say \"cheese\".txt", 16, {1600000008, 0}},
      {kBadByteName, 17, {1600000010, 0}},
  };
  return files;
}

std::string ContentOf(const TreeFile& file) {
  std::string content(file.size, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + file.path.size()) & 0xff);
  return content;
}

// The time B keeps of one set to t: t rounded down to the granularity.
struct timespec Kept(const struct timespec& t, int64_t step_ns) {
  const int64_t ns = t.tv_sec * 1000000000LL + t.tv_nsec;
  const int64_t kept = ns - ns % step_ns;
  return {static_cast<time_t>(kept / 1000000000LL), static_cast<long>(kept % 1000000000LL)};
}

// Equal times in the quick test of normal mode (README): to the
// nanosecond, or in whole seconds where either has no part below them.
bool SameForTheQuickTest(const struct timespec& a, const struct timespec& b) {
  if (a.tv_nsec == 0 || b.tv_nsec == 0) return a.tv_sec == b.tv_sec;
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The paths below folder of Copy's temporaries.
std::vector<std::string> TemporariesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (IsCopyTemporaryName(entry.path().filename())) found.push_back(entry.path());
  return found;
}

class CopyOntoDisk : public ::testing::TestWithParam<CopyTarget> {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetLogForTest();
    std::string why_not;
    disk_ = test::MountedImage::Make(GetParam().kind, images_.path(), &why_not);
    if (!disk_) GTEST_SKIP() << "no " << test::MountedImage::Name(GetParam().kind) << " image here: " << why_not;
    ASSERT_EQ(mkdir(B().c_str(), 0755), 0);
  }
  std::string B() const { return disk_->mount_point() + "/B"; }
  test::ProgramRun Search() { return test::RunVarnotel({dir_ / "A", B()}, data_.path(), dir_.path()); }
  CopySummary Copy(const std::vector<std::string>& relative) {
    std::vector<std::string> sources;
    for (const std::string& r : relative) sources.push_back(dir_ / ("A/" + r));
    return CopyFiles(dir_ / "A", B(), sources, nullptr, nullptr);
  }
  // The disk plugged in again: what is read then is what the image holds.
  void PlugInAgain() {
    std::string why_not;
    ASSERT_TRUE(disk_->Mount(images_ / ("again-" + std::to_string(++remounts_)), &why_not)) << why_not;
  }
  test::TempDir dir_, data_, images_;
  std::unique_ptr<test::MountedImage> disk_;
  int remounts_ = 0;
};

// A tree with sub-folders and awkward names, and a file that B already has
// with other content: every file B can hold is copied and verified, with
// its time as B keeps it; a name B cannot hold fails that file alone, with
// the reason; the file already there is untouched; nothing of Copy's own is
// left. The next normal search lists none of the copies: those whose kept
// time the quick test takes as the source's are settled without a
// checksum, the others by their checksums.
TEST_P(CopyOntoDisk, TreeIsCopiedAndTheNextSearchFindsEveryCopy) {
  const CopyTarget& target = GetParam();
  std::vector<std::string> sources;
  for (const TreeFile& file : CopyTree()) {
    dir_.WriteFile("A/" + file.path, ContentOf(file));
    const struct timespec times[2] = {file.mtime, file.mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / ("A/" + file.path)).c_str(), times, 0), 0);
    sources.push_back(file.path);
  }
  dir_.WriteFile("A/existing.txt", "the new content of existing.txt");
  {
    const int fd = open((B() + "/existing.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "precious", 8), 8);
    close(fd);
  }
  const struct timespec precious_time[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (B() + "/existing.txt").c_str(), precious_time, 0), 0);
  sources.push_back("existing.txt");

  const CopySummary summary = Copy(sources);
  const int refused = static_cast<int>(target.refused.size());
  EXPECT_EQ(summary.copied, static_cast<int>(CopyTree().size()) - refused) << summary.Text("\n");
  EXPECT_EQ(summary.failed, refused);
  EXPECT_EQ(summary.present, 1);
  for (const std::string& path : target.refused) {
    const std::string reason = B() + "/" + path + ": B's file system cannot hold this name (";
    EXPECT_TRUE(std::any_of(summary.problems.begin(), summary.problems.end(),
                            [&](const std::string& problem) { return problem.rfind(reason, 0) == 0; }))
        << reason << " not among the reasons: " << summary.Text("\n");
  }
  EXPECT_TRUE(TemporariesBelow(B()).empty());

  PlugInAgain();
  std::vector<std::string> missing = {dir_ / "A/existing.txt"};
  int settled_by_checksums = 0;
  for (const TreeFile& file : CopyTree()) {
    SCOPED_TRACE(file.path);
    const std::string copy = B() + "/" + file.path;
    if (std::count(target.refused.begin(), target.refused.end(), file.path) > 0) {
      EXPECT_NE(access(copy.c_str(), F_OK), 0);
      missing.push_back(dir_ / ("A/" + file.path));
      continue;
    }
    EXPECT_EQ(test::ReadWholeFile(copy), ContentOf(file));
    const struct timespec kept = MtimeOf(copy);
    const struct timespec expected = Kept(file.mtime, target.time_step_ns);
    EXPECT_EQ(kept.tv_sec, expected.tv_sec);
    EXPECT_EQ(kept.tv_nsec, expected.tv_nsec);
    if (!SameForTheQuickTest(file.mtime, kept)) ++settled_by_checksums;
  }
  EXPECT_EQ(test::ReadWholeFile(B() + "/existing.txt"), "precious");
  EXPECT_EQ(MtimeOf(B() + "/existing.txt").tv_sec, 1500000000);
  EXPECT_TRUE(TemporariesBelow(B()).empty());

  const test::ProgramRun search = Search();
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(Sorted(search.Found()), Sorted(missing)) << search.out;
  EXPECT_NE(search.out.find("Candidates: " + std::to_string(settled_by_checksums) + " files of A"), std::string::npos)
      << search.out;
}

// Killed with SIGKILL in the middle of a file or while it gives the name: the
// next search does not take what was left for a copy, and the next copy
// succeeds and leaves nothing of the killed one.
TEST_P(CopyOntoDisk, KilledCopyIsNeverACopyAndTheNextCopyCleansUp) {
  const std::string content(3 * (1 << 20), 'k');
  dir_.WriteFile("A/folder/big", content);
  for (const bool while_naming : {false, true}) {
    SCOPED_TRACE(while_naming ? "while it gives the name" : "in the middle of the file");
    const std::string folder = B() + "/folder";
    ASSERT_TRUE(test::KillAtTheMoment([&](const std::function<void()>& killed_here) {
      test::ReplaceSystemCalls([&](SystemCalls& calls) {
        if (while_naming) {
          calls.renameat2 = [&, real = calls.renameat2](int from_dir, const char* from, int to_dir, const char* to,
                                                        unsigned flags) {
            if (flags == 0 && std::string(to) == "big") killed_here();
            return real(from_dir, from, to_dir, to, flags);
          };
          // Where there are links, the name is given by one.
          calls.linkat = [&, real = calls.linkat](int from_dir, const char* from, int to_dir, const char* to,
                                                  int flags) {
            if (std::string(to) == "big" && GetParam().links) killed_here();
            return real(from_dir, from, to_dir, to, flags);
          };
        } else {
          calls.write = [&, real = calls.write](int fd, const void* buffer, size_t count) {
            const ssize_t written = real(fd, buffer, count);
            if (test::InsideFolder(fd, folder)) killed_here();
            return written;
          };
        }
      });
      Copy({"folder/big"});
    }));

    // The killed copy's temporary, and the placeholder it held at the name.
    int temporaries = 0;
    bool placeholder = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      temporaries += IsCopyTemporaryName(name) ? 1 : 0;
      if (name == "big") placeholder = entry.file_size() == 0;
      EXPECT_TRUE(IsCopyTemporaryName(name) || (name == "big" && placeholder)) << name;
    }
    EXPECT_EQ(temporaries, 1);
    EXPECT_EQ(placeholder, while_naming && !GetParam().links);

    const test::ProgramRun after_kill = Search();
    EXPECT_EQ(after_kill.exit_code, 0) << after_kill.err;
    EXPECT_EQ(after_kill.Found(), std::vector<std::string>{dir_ / "A/folder/big"}) << after_kill.out;

    const CopySummary summary = Copy({"folder/big"});
    EXPECT_EQ(summary.copied, 1) << (summary.problems.empty() ? "" : summary.problems[0]);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"big"});
    PlugInAgain();
    EXPECT_EQ(test::ReadWholeFile(B() + "/folder/big"), content);
    const test::ProgramRun after_copy = Search();
    EXPECT_EQ(after_copy.Found(), std::vector<std::string>{}) << after_copy.out;
    ASSERT_EQ(unlink((B() + "/folder/big").c_str()), 0);
  }
}

// A file that another program puts at the name while the copy is flushed,
// or writes into the placeholder, is never replaced, and nothing of the
// copy is left.
TEST_P(CopyOntoDisk, FileThatAppearsAtTheNameIsNeverReplaced) {
  struct Moment {
    const char* name;
    bool placeholder;  // the moment exists only where the name is taken through one
  };
  const Moment moments[] = {{"appears while the copy is flushed", false}, {"written into the placeholder", true}};
  dir_.WriteFile("A/f", "the copy");
  for (const Moment& m : moments) {
    if (m.placeholder && GetParam().links) continue;
    SCOPED_TRACE(m.name);
    const std::string target = B() + "/f";
    bool meddled = false;
    const auto meddle = [&] {
      const int fd = open(target.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "another program's", 17), 17);
      close(fd);
      meddled = true;
    };
    CopySummary summary;
    {
      ScopedSystemCalls calls([&](SystemCalls& c) {
        if (m.placeholder)
          c.openat = [&, real = c.openat](int dir, const char* path, int flags, mode_t mode) {
            const int fd = real(dir, path, flags, mode);
            if (fd >= 0 && (flags & O_EXCL) && std::string(path) == "f") meddle();
            return fd;
          };
        else
          c.fsync = [&, real = c.fsync](int fd) {
            if (!meddled && test::InsideFolder(fd, B())) meddle();
            return real(fd);
          };
      });
      summary = Copy({"f"});
    }
    EXPECT_TRUE(meddled);
    EXPECT_EQ(summary.copied, 0);
    EXPECT_EQ(summary.problems, std::vector<std::string>{"B already has a different file at " + target});
    EXPECT_TRUE(TemporariesBelow(B()).empty());
    PlugInAgain();
    EXPECT_EQ(test::ReadWholeFile(B() + "/f"), "another program's");
    ASSERT_EQ(unlink((B() + "/f").c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyOntoDisk, ::testing::ValuesIn(kCopyTargets),
                         [](const ::testing::TestParamInfo<CopyTarget>& target) {
                           return std::string(test::MountedImage::Name(target.param.kind));
                         });

}  // namespace
}  // namespace varnotel
