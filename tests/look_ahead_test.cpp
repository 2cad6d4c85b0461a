#include "scan/look_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/system_calls.h"
#include "tests/replaced_calls.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

// A walk's side of the look-ahead, one folder at a time: it opens the
// folder itself and takes what the helpers read of it.
struct Opened {
  UniqueFd fd;
  struct stat st {};
};

Opened Open(const std::string& path) {
  Opened opened;
  opened.fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.fd.valid()) ::fstat(opened.fd.get(), &opened.st);
  return opened;
}

std::vector<DirectoryEntry> List(const std::string& path) {
  Opened opened = Open(path);
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(Sys().list_directory(opened.fd.get(), &entries), 0) << path;
  return entries;
}

std::vector<std::string> Names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries)
    if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

const auto kEntersAll = [](const std::string&, const std::string&) { return true; };

// Enters name below parent (at path) as the walk does.
LookAhead::Folder* Enter(LookAhead& ahead, LookAhead::Folder* parent, const std::string& path, const std::string& name,
                         LookAhead::Found* found) {
  const Opened opened = Open(path + "/" + name);
  return ahead.Enter(parent, name, opened.st.st_dev, opened.st.st_ino, found);
}

TEST(LookAhead, TheWalkTakesWhatItsHelpersReadOfEachFolderItEnters) {
  test::TempDir tree;
  tree.WriteFile("a/f1", "abc");
  tree.WriteFile("a/f2", "abcde");
  tree.WriteFile("a/sub/g", "0123456");
  tree.WriteFile("b/h", "x");
  LookAhead ahead(3, LookAhead::Reach::kNoRows, kEntersAll);
  ASSERT_TRUE(ahead.active());
  LookAhead::Folder* root = ahead.Listed(nullptr, tree.path(), "", List(tree.path()));
  ahead.WaitForHelpersForTest();

  LookAhead::Found found;
  LookAhead::Folder* a = Enter(ahead, root, tree.path(), "a", &found);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(found.states);
  ASSERT_TRUE(found.listed);
  EXPECT_TRUE(found.rows.loaded);
  EXPECT_EQ(Names(found.entries), (std::vector<std::string>{"f1", "f2", "sub"}));
  ASSERT_NE(found.files.Find("f2"), nullptr);
  EXPECT_EQ(found.files.Find("f2")->st_size, 5);
  EXPECT_EQ(found.files.Find("f1")->st_size, 3);  // out of listing order too
  EXPECT_EQ(found.files.Find("sub"), nullptr) << "a folder has no file state";
  EXPECT_EQ(found.files.Find("missing"), nullptr);

  LookAhead::Found below;
  ahead.WaitForHelpersForTest();
  ASSERT_NE(Enter(ahead, a, tree / "a", "sub", &below), nullptr);
  ASSERT_TRUE(below.states);
  ASSERT_NE(below.files.Find("g"), nullptr);
  EXPECT_EQ(below.files.Find("g")->st_size, 7);
  ahead.Left(a);

  LookAhead::Found b;
  ASSERT_NE(Enter(ahead, root, tree.path(), "b", &b), nullptr);
  EXPECT_EQ(Names(b.entries), std::vector<std::string>{"h"});
  ahead.Left(root);
}

// The walk's own open decides: a folder put in the place of the one the
// helpers read is not taken for it, and neither is what they asked below it.
TEST(LookAhead, AnotherFolderAtTheNameIsTheWalksOwn) {
  test::TempDir tree;
  test::TempDir outside;
  tree.WriteFile("b/copy", "the copy");
  tree.WriteFile("b/deep/more", "more");
  LookAhead ahead(2, LookAhead::Reach::kNoRows, kEntersAll);
  LookAhead::Folder* root = ahead.Listed(nullptr, tree.path(), "", List(tree.path()));
  ahead.WaitForHelpersForTest();  // b and b/deep read
  ASSERT_EQ(std::rename((tree / "b").c_str(), (outside / "b").c_str()), 0);
  tree.WriteFile("b/other", "another file");

  LookAhead::Found found;
  LookAhead::Folder* b = Enter(ahead, root, tree.path(), "b", &found);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(found.states);
  EXPECT_FALSE(found.listed);
  EXPECT_TRUE(found.entries.empty());
  // The walk lists it itself and asks for its subfolders anew: none.
  EXPECT_EQ(ahead.Listed(b, tree / "b", "b", List(tree / "b")), b);
  LookAhead::Found deep;
  EXPECT_EQ(Enter(ahead, b, tree / "b", "deep", &deep), nullptr);
  EXPECT_FALSE(deep.states);
}

// What the walk will not enter is never listed; neither is anything with
// no helper at all.
TEST(LookAhead, FoldersTheWalkLeavesOutAreNotRead) {
  test::TempDir tree;
  tree.WriteFile("keep/f", "kept");
  tree.WriteFile("skip/f", "skipped");
  tree.WriteFile("skip/below/f", "skipped too");
  std::mutex listed_mutex;
  std::map<std::string, int> listed;
  test::ReplaceSystemCalls([&](SystemCalls& calls) {
    calls.list_directory = [&, real = calls.list_directory](int fd, std::vector<DirectoryEntry>* entries) {
      {
        std::lock_guard<std::mutex> lock(listed_mutex);
        ++listed[DescriptorPath(fd)];
      }
      return real(fd, entries);
    };
  });
  {
    LookAhead ahead(2, LookAhead::Reach::kNoRows,
                    [](const std::string&, const std::string& name) { return name != "skip"; });
    LookAhead::Folder* root = ahead.Listed(nullptr, tree.path(), "", List(tree.path()));
    ahead.WaitForHelpersForTest();
    LookAhead::Found found;
    EXPECT_EQ(Enter(ahead, root, tree.path(), "skip", &found), nullptr);
    ASSERT_NE(Enter(ahead, root, tree.path(), "keep", &found), nullptr);
    EXPECT_TRUE(found.states);
    ahead.Left(root);
  }
  {
    LookAhead none(0, LookAhead::Reach::kNoRows, kEntersAll);
    EXPECT_FALSE(none.active());
    EXPECT_EQ(none.Listed(nullptr, tree.path(), "", List(tree.path())), nullptr);
  }
  test::RestoreSystemCalls();
  std::lock_guard<std::mutex> lock(listed_mutex);
  EXPECT_EQ(listed[tree / "skip"], 0);
  EXPECT_EQ(listed[tree / "skip/below"], 0);
  EXPECT_EQ(listed[tree / "keep"], 1);
}

// More than the helpers may hold at once: they wait for the walk, which
// takes every folder in its order, read by them or by itself.
TEST(LookAhead, ATreeLargerThanWhatTheHelpersHoldIsWalkedWhole) {
  test::TempDir tree;
  constexpr int kFolders = 24;
  constexpr int kFiles = 1000;
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string name = "d" + std::to_string(folder);
    tree.MakeDirs(name);
    for (int file = 0; file < kFiles; ++file) {
      std::FILE* out = std::fopen((tree / (name + "/f" + std::to_string(file))).c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fputs(name.c_str(), out);
      std::fclose(out);
    }
  }
  LookAhead ahead(4, LookAhead::Reach::kNoRows, kEntersAll);
  const std::vector<DirectoryEntry> entries = List(tree.path());
  LookAhead::Folder* root = ahead.Listed(nullptr, tree.path(), "", entries);
  ahead.WaitForHelpersForTest();  // as much as they may hold
  int read_ahead = 0;
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != DT_DIR || entry.name == "." || entry.name == "..") continue;
    LookAhead::Found found;
    LookAhead::Folder* folder = Enter(ahead, root, tree.path(), entry.name, &found);
    ASSERT_NE(folder, nullptr) << entry.name;
    if (found.states) {
      ++read_ahead;
      EXPECT_EQ(Names(found.entries).size(), static_cast<size_t>(kFiles)) << entry.name;
      ASSERT_NE(found.files.Find("f7"), nullptr);
      EXPECT_EQ(found.files.Find("f7")->st_size, static_cast<off_t>(entry.name.size()));
    }
    ahead.Left(folder);
  }
  EXPECT_GT(read_ahead, kFolders / 2);
}

}  // namespace
}  // namespace varnotel
