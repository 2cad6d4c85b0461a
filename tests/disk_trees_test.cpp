// The catalogue's rows follow the disks they were read from: the same disk
// found at another mount point keeps them, another disk found at a known
// place does not get them. Disks here are made-up mounts (a table of mount
// points and volumes) over rows written straight into the catalogue.
#include "catalogue/disk_trees.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace varnotel {
namespace {

// Mount points and the volumes mounted there, as IdentityOfFolder would
// find them: a folder lies on the volume of the nearest mount point above
// it, or on none.
class FakeMounts {
 public:
  // root: the folder of the volume shown there ("/" unless a bind mount).
  void Mount(const std::string& at, const std::string& uuid, const std::string& root = "/") {
    mounts_[at] = {uuid, root};
  }
  void Unmount(const std::string& at) { mounts_.erase(at); }
  FileSystemIdentity At(const std::string& folder) const {
    FileSystemIdentity found;
    size_t longest = 0;
    for (const auto& [at, volume] : mounts_) {
      if (!PathWithin(folder, at) || (found.known() && at.size() < longest)) continue;
      longest = at.size();
      found.uuid = volume.first;
      found.label = "LABEL-" + volume.first;
      const std::string below = folder == at ? "" : folder.substr(at == "/" ? 0 : at.size());
      found.path_inside = below.empty() ? volume.second : (volume.second == "/" ? below : volume.second + below);
    }
    return found;
  }
  IdentityLookup Lookup() const {
    return [this](const std::string& folder) { return At(folder); };
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> mounts_;  // at: uuid, root
};

class DiskTreesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseFreshDataFolder();
    ResetCatalogueForTest();
    ResetLogForTest();
    testing::internal::CaptureStdout();
    OpenCatalogue();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override { ResetCatalogueForTest(); }

  void AddRow(const std::string& dirpath, const std::string& name, const std::string& checksum) {
    Statement insert("INSERT INTO files ( dirpath, filename, size, checksum ) VALUES ( ?1, ?2, 1, ?3 )");
    insert.BindText(1, dirpath);
    insert.BindText(2, name);
    insert.BindText(3, checksum);
    ASSERT_EQ(insert.StepAndReset(), SQLITE_DONE);
  }
  // Every row as "dirpath|name|checksum", sorted.
  std::set<std::string> Rows() {
    std::set<std::string> rows;
    Statement select("SELECT dirpath, filename, checksum FROM files");
    select.ForEachRow([&rows](sqlite3_stmt* row) {
      rows.insert(ColumnText(row, 0) + "|" + ColumnText(row, 1) + "|" + ColumnText(row, 2));
    });
    return rows;
  }
  // The rows a tree's scan reads: those whose dirpath lies at tree_path or
  // below, as "dirpath|name|checksum".
  std::set<std::string> RowsOf(const std::string& tree_path) {
    std::set<std::string> rows;
    for (const std::string& row : Rows())
      if (row.rfind(tree_path + "/", 0) == 0) rows.insert(row);
    return rows;
  }
  FollowedTree Follow(const std::string& tree_path) {
    FollowedTree followed = FollowDiskTree(tree_path, mounts_.At(tree_path), mounts_.Lookup(), ++now_);
    EXPECT_EQ(followed.result, SQLITE_OK) << tree_path;
    return followed;
  }
  // "uuid path-inside -> tree-path" of each record, set-aside ones marked.
  std::set<std::string> Records() {
    std::set<std::string> records;
    for (const DiskTree& tree : LoadDiskTrees())
      records.insert(tree.uuid + " " + tree.path_inside + " -> " + tree.tree_path + (tree.set_aside ? " (aside)" : ""));
    return records;
  }

  FakeMounts mounts_;
  int64_t now_ = 1700000000;
};

using Texts = std::set<std::string>;

TEST_F(DiskTreesTest, SameDiskAtAnotherPlaceBringsItsRowsOnceAndLeavesNoneBehind) {
  // Paths move byte for byte: a place whose name has letters of two bytes,
  // a folder whose name is not UTF-8.
  const std::string old_place = "/media/me/Sauvegarde \xc3\xa9t\xc3\xa9";
  const std::string odd = "caf\xe9-\xff";
  mounts_.Mount(old_place, "X");
  EXPECT_FALSE(Follow(old_place + "/B").moved_from);
  AddRow(old_place + "/B/", "a", "C1");
  AddRow(old_place + "/B/" + odd + "/", "b", "C2");
  AddRow(old_place + "/Bx/", "beside", "C3");  // another tree's, next to it by bytes
  AddRow("/home/me/A/", "a", "C1");
  // Rows of unknown origin at the new place: whatever was there before.
  AddRow("/media/me/BACKUP1/B/", "stale", "C9");

  mounts_.Unmount(old_place);
  mounts_.Mount("/media/me/BACKUP1", "X");
  const FollowedTree moved = Follow("/media/me/BACKUP1/B");
  ASSERT_TRUE(moved.moved_from);
  EXPECT_EQ(moved.moved_from->tree_path, old_place + "/B");
  EXPECT_EQ(moved.dropped_rows, 1);
  EXPECT_TRUE(moved.set_aside.empty());
  EXPECT_EQ(Rows(), (Texts{"/media/me/BACKUP1/B/|a|C1", "/media/me/BACKUP1/B/" + odd + "/|b|C2",
                           old_place + "/Bx/|beside|C3", "/home/me/A/|a|C1"}));
  EXPECT_EQ(Records(), (Texts{"X /B -> /media/me/BACKUP1/B"}));

  // Found there again: nothing moves.
  const FollowedTree again = Follow("/media/me/BACKUP1/B");
  EXPECT_FALSE(again.moved_from);
  EXPECT_EQ(again.dropped_rows, 0);
  EXPECT_EQ(Rows().size(), 4u);
}

// Two backup disks of one label, taken in turns: each keeps its own rows,
// wherever the desktop mounts it.
TEST_F(DiskTreesTest, AnotherDiskAtAKnownPlaceGetsNoneOfItsRowsAndTheFirstComesBackWithThem) {
  mounts_.Mount("/media/me/BACKUP", "X");
  Follow("/media/me/BACKUP");
  Follow("/media/me/BACKUP/d");  // a tree of its own too (a verify of the folder)
  AddRow("/media/me/BACKUP/", "a", "CX1");
  AddRow("/media/me/BACKUP/d/", "b", "CX2");

  mounts_.Mount("/media/me/BACKUP", "Y");
  const FollowedTree second = Follow("/media/me/BACKUP");
  ASSERT_EQ(second.set_aside.size(), 1u);
  EXPECT_EQ(second.set_aside[0].uuid, "X");
  EXPECT_FALSE(second.moved_from);
  EXPECT_EQ(RowsOf("/media/me/BACKUP"), Texts{});
  EXPECT_EQ(Rows().size(), 2u);            // kept, where no tree reads them
  AddRow("/media/me/BACKUP/", "y", "CY");  // the second disk's scan

  // The first disk plugged in beside it.
  mounts_.Mount("/media/me/BACKUP1", "X");
  const FollowedTree back = Follow("/media/me/BACKUP1");
  ASSERT_TRUE(back.moved_from);
  EXPECT_EQ(back.moved_from->tree_path, "/media/me/BACKUP");
  EXPECT_EQ(Rows(), (Texts{"/media/me/BACKUP1/|a|CX1", "/media/me/BACKUP1/d/|b|CX2", "/media/me/BACKUP/|y|CY"}));
  EXPECT_EQ(Records(), (Texts{"X / -> /media/me/BACKUP1", "X /d -> /media/me/BACKUP1/d", "Y / -> /media/me/BACKUP"}));

  // The second unplugged, the first at the first place again.
  mounts_.Unmount("/media/me/BACKUP1");
  mounts_.Mount("/media/me/BACKUP", "X");
  const FollowedTree home = Follow("/media/me/BACKUP");
  ASSERT_EQ(home.set_aside.size(), 1u);
  EXPECT_EQ(home.set_aside[0].uuid, "Y");
  ASSERT_TRUE(home.moved_from);
  EXPECT_EQ(home.moved_from->tree_path, "/media/me/BACKUP1");
  EXPECT_EQ(RowsOf("/media/me/BACKUP"), (Texts{"/media/me/BACKUP/|a|CX1", "/media/me/BACKUP/d/|b|CX2"}));
  EXPECT_EQ(Records(),
            (Texts{"X / -> /media/me/BACKUP", "X /d -> /media/me/BACKUP/d", "Y / -> /media/me/BACKUP (aside)"}));
}

// Rows of a folder above the tree, recorded by a tree of a disk that is no
// longer there, are that disk's; a folder without an identity keeps its
// own rows as they are.
TEST_F(DiskTreesTest, RowsOfADiskGoneFromAFolderAboveOrBelowAreKeptForIt) {
  mounts_.Mount("/media/me/BACKUP", "X");
  Follow("/media/me/BACKUP");
  AddRow("/media/me/BACKUP/Photos/", "p", "CX");
  AddRow("/media/me/BACKUP/Music/", "m", "CX2");
  AddRow("/plain/", "kept", "CP");

  mounts_.Mount("/media/me/BACKUP", "Y");
  const FollowedTree photos = Follow("/media/me/BACKUP/Photos");
  ASSERT_EQ(photos.set_aside.size(), 1u);
  EXPECT_EQ(photos.set_aside[0].uuid, "X");
  EXPECT_EQ(RowsOf("/media/me/BACKUP"), Texts{});

  // No identity at all: its own rows stay, no record is made, but a disk
  // recorded inside it that is not there now gives its rows up.
  mounts_.Mount("/plain/x", "Z");
  Follow("/plain/x");
  AddRow("/plain/x/", "z", "CZ");
  mounts_.Unmount("/plain/x");
  const FollowedTree plain = Follow("/plain");
  ASSERT_EQ(plain.set_aside.size(), 1u);
  EXPECT_EQ(plain.set_aside[0].uuid, "Z");
  EXPECT_EQ(RowsOf("/plain"), Texts{"/plain/|kept|CP"});

  // X comes back below where it was: its folder /Music, seen through the
  // new place.
  mounts_.Mount("/media/me/BACKUP/Photos/inner", "X");
  const FollowedTree inner = Follow("/media/me/BACKUP/Photos/inner");
  ASSERT_TRUE(inner.moved_from);
  EXPECT_EQ(RowsOf("/media/me/BACKUP/Photos/inner"),
            (Texts{"/media/me/BACKUP/Photos/inner/Photos/|p|CX", "/media/me/BACKUP/Photos/inner/Music/|m|CX2"}));
}

// Trees inside one another: the records of one disk move together, and a
// disk mounted inside a tree keeps its rows while it is mounted there.
TEST_F(DiskTreesTest, TreesInsideADiskMoveWithItAndADiskMountedInsideKeepsItsRows) {
  mounts_.Mount("/m", "X");
  Follow("/m/B");
  Follow("/m");
  AddRow("/m/", "r", "C1");
  AddRow("/m/B/", "s", "C2");
  mounts_.Unmount("/m");
  mounts_.Mount("/n", "X");
  const FollowedTree whole = Follow("/n");
  ASSERT_TRUE(whole.moved_from);
  EXPECT_EQ(Rows(), (Texts{"/n/|r|C1", "/n/B/|s|C2"}));
  EXPECT_EQ(Records(), (Texts{"X / -> /n", "X /B -> /n/B"}));
  EXPECT_FALSE(Follow("/n/B").moved_from);

  // The inner tree moved on its own first, then the whole disk.
  mounts_.Unmount("/n");
  mounts_.Mount("/o", "X");
  EXPECT_TRUE(Follow("/o/B").moved_from);
  EXPECT_TRUE(Follow("/o").moved_from);
  EXPECT_EQ(Rows(), (Texts{"/o/|r|C1", "/o/B/|s|C2"}));

  // Another disk mounted inside the tree.
  mounts_.Mount("/o/B/z", "Z");
  Follow("/o/B/z");
  AddRow("/o/B/z/", "z", "CZ");
  EXPECT_TRUE(Follow("/o").set_aside.empty());
  EXPECT_EQ(RowsOf("/o/B/z"), Texts{"/o/B/z/|z|CZ"});
  // And the whole moved while it stays: its rows are not X's.
  mounts_.Unmount("/o");
  mounts_.Mount("/p", "X");
  Follow("/p");
  EXPECT_EQ(Rows(), (Texts{"/p/|r|C1", "/p/B/|s|C2", "/o/B/z/|z|CZ"}));

  // Another disk at /p, with X's folder B mounted (bound) inside it: the
  // rows of X's tree B stay where they are read, the rest is kept aside.
  mounts_.Mount("/p", "Y");
  mounts_.Mount("/p/B", "X", "/B");
  const FollowedTree other = Follow("/p");
  ASSERT_EQ(other.set_aside.size(), 1u);
  EXPECT_EQ(other.set_aside[0].path_inside, "/");
  EXPECT_EQ(RowsOf("/p"), Texts{"/p/B/|s|C2"});
  EXPECT_EQ(Records(), (Texts{"X / -> /p (aside)", "X /B -> /p/B", "Y / -> /p", "Z / -> /o/B/z"}));
}

// The rows brought never replace what the new place holds: a folder read
// there since (by a scan of a tree around it) keeps its rows, each folder
// once; and no row lands inside another disk mounted there.
TEST_F(DiskTreesTest, RowsBroughtNeverReplaceRowsOfTheNewPlace) {
  mounts_.Mount("/old", "X");
  Follow("/old/B");
  AddRow("/old/B/", "f", "OLD");
  AddRow("/old/B/only-old/", "g", "G");
  AddRow("/old/B/z/deep/", "h", "H");
  mounts_.Unmount("/old");
  mounts_.Mount("/n", "X");
  Follow("/n");
  AddRow("/n/B/", "f", "NEW");
  mounts_.Mount("/n/B/z", "Z");
  Follow("/n/B/z");
  AddRow("/n/B/z/", "z", "CZ");
  EXPECT_TRUE(Follow("/n/B").moved_from);
  EXPECT_EQ(Rows(), (Texts{"/n/B/|f|NEW", "/n/B/only-old/|g|G", "/n/B/z/|z|CZ"}));
}

TEST_F(DiskTreesTest, ClearDbForgetsTheDisks) {
  mounts_.Mount("/media/me/BACKUP", "X");
  Follow("/media/me/BACKUP");
  testing::internal::CaptureStdout();
  ClearCatalogue();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Records(), Texts{});
}

}  // namespace
}  // namespace varnotel
