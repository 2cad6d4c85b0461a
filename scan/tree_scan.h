// One side's scan: both walks of a tree and the catalogue rows brought up
// to date. Runs on that side's scan worker; the two sides run at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/exclusions.h"
#include "scan/search.h"
#include "window/side.h"
#include "window/window_ops.h"

namespace varnotel {

// Control ids of a side's status fields.
int DirsDoneWindow(Side side);
int DirsTotalWindow(Side side);
int FilesWindow(Side side);

// The directory a tree is scanned and stored under: the user's text made
// absolute and resolved ('.', '..', repeated '/', symbolic links). An empty text stays empty: it names no directory,
// cannot be listed and selects no catalogue rows.
std::string MakeTreePath(const std::string& directory);

// Why the directory of a side cannot be searched ("Directory A does not
// exist: /home/me/Photoz", "... is not a folder: ...", "... cannot be read:
// ... (reason)", "... is not given"), or empty when it can: it exists, is a
// folder and can be listed. Any thread.
std::string RefusedRoot(Side side, const std::string& directory);

// A backup that is not there now (its folder does not exist, or it is the
// root of a disk the catalogue knows and an empty folder of another file
// system stands there: the disk is not mounted) but whose last complete
// scan the catalogue keeps, with all the rows that scan left: the time of
// that scan (seconds since 1970), for the search to answer from those rows.
// 0 for a folder that is there, one never scanned as Directory B, or one
// whose rows were cleared or changed since. Opens the catalogue when
// needed. Any thread.
int64_t BackupNotMountedSince(const std::string& directory);

// Scans the tree of one side of search in its two phases and leaves the
// side's counters and summary lines in the window. Returns false when a
// newer search asked this worker to end before the scan was complete. In a
// Full Checksums search, a checksum on a file system that keeps no change
// time of its own is cleared: its file is read again where it is needed.
// With scan, what its exclusions name is left out and what was found is
// written there. Where the trees of the search lie
// apart, the catalogue keeps no row of an excluded file or folder; where
// one holds the other, the rows of what this side excludes are left for
// the other side's scan, and the comparison leaves them out.
bool ScanTree(Search& search, Side side, const std::string& directory, WindowOps* dialog,
              SideScan* scan = nullptr);

// Deletes the rows of every directory of the tree that no scan of the
// search has entered: the directory is gone, could not be opened, or is a
// link back into the tree. (Rows of an entered directory whose file is gone
// were deleted when the walk left that directory; checksums older than
// their file were cleared when the file was recorded.) A directory for
// which keep (given its dirpath) says true keeps its rows.
void SweepTree(Search& search, const std::string& tree_path,
               const std::function<bool(const std::string& dirpath)>& keep = nullptr);

// True when the two tree paths (as MakeTreePath gives them) lie apart:
// neither is empty, and neither holds the other.
bool TreesApart(const std::string& tree_a, const std::string& tree_b);

}  // namespace varnotel
