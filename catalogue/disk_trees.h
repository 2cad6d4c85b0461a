// The disks the catalogue's trees lie on. For each tree whose root lies on
// a file system with an identity (platform/file_system_identity.h), table
// `trees` keeps that identity, the tree's path inside the file system and
// the place the tree was last seen at. Before a tree is scanned its rows are
// brought in line with the file system found at its place now: the same
// disk found at another mount point keeps its rows and checksums, moved to
// the new place, and a place where another disk is found now gives up the
// rows of the disk that was there before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system_identity.h"

namespace varnotel {

// A row of `trees`.
struct DiskTree {
  std::string uuid;
  std::string path_inside;
  std::string label;
  std::string tree_path;  // where the tree was last seen
  // Set when another file system was found at tree_path: its rows are kept
  // at SetAsidePlace(uuid, path_inside) until the disk is found again.
  bool set_aside = false;
  int64_t last_seen = 0;  // seconds since 1970
};

// "LABEL (UUID)", or the UUID alone for a volume without a label.
std::string DiskName(const std::string& uuid, const std::string& label);

// The catalogue place (a tree path, as MakeTreePattern takes it) where the
// rows of the folder path_inside of the disk uuid are kept while that disk
// is not at its place. It does not begin with '/', so no tree path selects
// its rows, and the places of one disk mirror its folders: the place of
// "/B" lies below the place of "/".
std::string SetAsidePlace(const std::string& uuid, const std::string& path_inside);

// What FollowDiskTree did.
struct FollowedTree {
  int result = 0;  // SQLITE_OK, else the first failure's code: then nothing was changed
  // The disk's record as it was, when its rows were brought to the tree's
  // place from elsewhere (its last place, or where they were kept aside).
  std::optional<DiskTree> moved_from;
  // The disks whose rows lay at the tree's place, above or below it, kept
  // aside for them.
  std::vector<DiskTree> set_aside;
  int dropped_rows = 0;  // rows at the place that no record accounts for, dropped for the disk's own
};

// The file system found at a folder now; IdentityOfFolder outside tests.
using IdentityLookup = std::function<FileSystemIdentity(const std::string& folder)>;

// Brings the rows of the tree at tree_path (a tree path as MakeTreePath
// gives it) in line with here, the file system found at its root, before
// the tree is scanned. In one transaction, holding the connection:
// - the rows of every disk recorded at or below tree_path that is not
//   there now (identity_at tells) are kept aside for that disk, and so are
//   those of the disk recorded nearest above it, when that disk is not at
//   its place: the rows at tree_path are that disk's;
// - when here has an identity: the rows this disk left at its last place
//   (with the records of its other trees there) and those kept aside for
//   it are moved to tree_path, rows at tree_path that no record accounts
//   for having been dropped first; where both hold a folder, the rows
//   at tree_path stay. Its record then names tree_path, last seen at now.
// A tree without an identity gets no record, and its own rows stay as they
// are. The caller reports a failure (the transaction is taken back). Any
// thread; the catalogue must be open.
FollowedTree FollowDiskTree(const std::string& tree_path, const FileSystemIdentity& here,
                            const IdentityLookup& identity_at, int64_t now);

// Every row of `trees`, in no particular order. SQLite code in *result.
std::vector<DiskTree> LoadDiskTrees(int* result = nullptr);

}  // namespace varnotel
