// The path rules every search rests on: how a typed directory is tidied,
// when one path lies within another, when two trees lie apart, and how a
// name is written into a result line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "scan/tree_scan.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

TEST(AbsoluteTidyPath, CollapsesSlashesAndDotsAndKeepsDotDotAsWritten) {
  const struct {
    const char* typed;
    const char* tidy;
  } cases[] = {
      {"/", "/"},           {"//", "/"},
      {"/a//b/", "/a/b"},   {"/a/./b/.", "/a/b"},
      {"/a/../b", "/a/../b"}, {"/a b/ c ", "/a b/ c "},
      {"/./", "/"},         {"/a\\b/", "/a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(AbsoluteTidyPath(c.typed), c.tidy) << c.typed;
  // A relative path is taken from the working directory.
  test::TempDir dir;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int error = 0;
  const std::string here = CurrentDirectory(&error);
  EXPECT_EQ(AbsoluteTidyPath(""), here);
  EXPECT_EQ(AbsoluteTidyPath("x/./y/"), here + "/x/y");
  EXPECT_EQ(AbsoluteTidyPath("."), here);
  ASSERT_EQ(chdir(saved), 0);
}

TEST(PathWithin, OnlyTheRootAndWhatLiesBelowIt) {
  const struct {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/x/foo", "/x/foo", true},      {"/x/foo/bar", "/x/foo", true},
      {"/x/foobar", "/x/foo", false},  {"/x/fo", "/x/foo", false},
      {"/x", "/x/foo", false},         {"/anything", "/", true},
      {"/", "/", true},                {"/y/foo", "/x/foo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(TreesApart, NeitherEmptyAndNeitherHoldingTheOther) {
  const struct {
    const char* a;
    const char* b;
    bool apart;
  } cases[] = {
      {"/data/Pictures", "/media/Backup", true},  {"/data", "/data/Backup", false},
      {"/data/Backup", "/data", false},           {"/data", "/data", false},
      {"/data/Pic", "/data/Pictures", true},      {"", "/media/Backup", false},
      {"/", "/media/Backup", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TreesApart(MakeTreePath(c.a), MakeTreePath(c.b)), c.apart) << c.a << " | " << c.b;
  }
}

// What tells an unmounted disk's mount point: an empty folder that nothing
// is mounted on.
TEST(MountPointLeftEmpty, EmptyFoldersAndMountPoints) {
  test::TempDir dir;
  dir.MakeDirs("empty");
  dir.WriteFile("full/file", "x");
  EXPECT_TRUE(IsEmptyDirectory(dir / "empty"));
  EXPECT_FALSE(IsEmptyDirectory(dir / "full"));
  EXPECT_FALSE(IsEmptyDirectory(dir / "missing"));
  EXPECT_FALSE(IsEmptyDirectory(dir / "full/file"));
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(dir / "empty"));
  EXPECT_FALSE(IsMountPoint(dir / "missing"));
}

// A folder of more entries than one read of the kernel's listing holds is
// listed in full, each entry once with its type, from its start however
// far the descriptor has been read, and the descriptor stays usable.
TEST(ListDirectory, EveryEntryOfALargeFolderOnceFromItsStart) {
  test::TempDir dir;
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "a file with a long name to fill the buffer " + std::to_string(i);
    dir.WriteFile("big/" + name, "x");
    expected.insert(name);
  }
  dir.MakeDirs("big/sub");
  expected.insert("sub");
  UniqueFd fd(open((dir / "big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  for (int round = 0; round < 2; ++round) {
    std::vector<DirectoryEntry> entries;
    ASSERT_EQ(Sys().list_directory(fd.get(), &entries), 0);
    std::set<std::string> names;
    for (const DirectoryEntry& entry : entries) {
      EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
      if (entry.name == "sub") {
        EXPECT_EQ(entry.type, DT_DIR);
      } else if (entry.name.rfind("a file", 0) == 0) {
        EXPECT_EQ(entry.type, DT_REG);
      }
    }
    EXPECT_EQ(names, expected);
  }
  struct stat st {};
  EXPECT_EQ(fstatat(fd.get(), "sub", &st, 0), 0);
  std::vector<DirectoryEntry> none;
  EXPECT_EQ(Sys().list_directory(-1, &none), EBADF);
}

TEST(EscapeName, ControlBytesQuotesAndBackslashesEscapedOtherBytesKept) {
  const struct {
    std::string name;
    std::string written;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7F"},
      {"bell\x07", "bell\\x07"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},      // UTF-8 as it is
      {"bad\xff\xfe", "bad\xff\xfe"},      // and bytes that are not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeName(c.name), c.written) << c.written;
}

}  // namespace
}  // namespace varnotel
