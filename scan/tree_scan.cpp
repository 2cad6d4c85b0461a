#include "scan/tree_scan.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/disk_trees.h"
#include "catalogue/tree_scans.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/file_state.h"
#include "platform/file_system_identity.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "platform/mutex.h"
#include "scan/directory_reader.h"
#include "scan/file_record.h"
#include "scan/known_backups.h"
#include "scan/look_ahead.h"
#include "window/control_ids.h"

namespace varnotel {

namespace {

// One side in the search's shared transaction for as long as it lives.
class PhaseTransaction {
 public:
  explicit PhaseTransaction(Search& search) : search_(search) { search_.EnterPhase(); }
  ~PhaseTransaction() { search_.LeavePhase(); }
  PhaseTransaction(const PhaseTransaction&) = delete;
  PhaseTransaction& operator=(const PhaseTransaction&) = delete;

 private:
  Search& search_;
};

}  // namespace

int DirsDoneWindow(Side side) { return side == Side::kA ? IDC_DIRS_DONE_A : IDC_DIRS_DONE_B; }
int DirsTotalWindow(Side side) { return side == Side::kA ? IDC_DIRS_TOTAL_A : IDC_DIRS_TOTAL_B; }
int FilesWindow(Side side) { return side == Side::kA ? IDC_FILES_A : IDC_FILES_B; }

std::string MakeTreePath(const std::string& directory) {
  return directory.empty() ? std::string() : ResolvePath(directory);
}

std::string RefusedRoot(Side side, const std::string& directory) {
  const std::string name = std::string("Directory ") + SideLetter(side);
  if (directory.empty()) return name + " is not given";
  const std::string shown = EscapeName(AbsoluteTidyPath(directory));
  const int error = CheckReadableDirectory(directory);
  if (error == 0) return std::string();
  if (error == ENOENT) return name + " does not exist: " + shown;
  if (error == ENOTDIR) return name + " is not a folder: " + shown;
  return name + " cannot be read: " + shown + " (" + ErrorText(error) + ")";
}

namespace {

// A backup kept on a disk of its own, unmounted with its mount point left
// behind: an empty folder, mounted on by nothing, stands where the disk's
// tree was recorded. (Another disk mounted there, empty or not, is a
// backup of its own and is scanned.)
bool LeftEmptyByItsDisk(const std::string& tree_path) {
  // The catalogue first: a backup of no disk of its own lists nothing.
  const std::vector<DiskTree> disks = LoadDiskTrees();
  const DiskTree* disk = DiskAt(disks, tree_path);
  return disk != nullptr && IsEmptyDirectory(tree_path) && !IsMountPoint(tree_path) &&
         IdentityOfFolder(tree_path).uuid != disk->uuid;
}

}  // namespace

int64_t BackupNotMountedSince(const std::string& directory) {
  if (directory.empty()) return 0;
  const int error = CheckReadableDirectory(directory);
  if (error != ENOENT && error != 0) return 0;
  // A folder that holds anything is there. The catalogue is not opened for
  // it: GO asks on the window's thread. For one that is empty or gone it is,
  // and its check of the whole file (a while for a large one) runs beside:
  // the search that follows waits for the verdict before it commits or
  // believes anything it read, this answer included (a damaged catalogue is
  // replaced and the search starts over).
  if (error == 0 && !IsEmptyDirectory(directory)) return 0;
  if (CatalogueConnection() == nullptr) OpenCatalogue(DamageCheck::kBeside);
  const std::string tree_path = MakeTreePath(directory);
  if (error == 0 && !LeftEmptyByItsDisk(tree_path)) return 0;
  const std::optional<TreeScanRecord> scan = StoredTreeScan(tree_path);
  if (!scan || scan->scanned_at == 0) return 0;
  // Rows gone since (Clear DB, another program, the disk's rows moved to
  // where it was mounted later) would make files of A look missing from
  // a backup that holds them, or the reverse: refused.
  return CountTreeRows(tree_path).files == scan->files ? scan->scanned_at : 0;
}

void SweepTree(Search& search, const std::string& tree_path,
               const std::function<bool(const std::string& dirpath)>& keep) {
  TreePattern pattern = MakeTreePattern(tree_path);
  if (CatalogueConnection() == nullptr || pattern.lower.empty()) return;
  // One hold of the connection: a directory cannot be entered by the other
  // side between the test below and the delete.
  ConnectionLock lock;
  Statement directories("SELECT DISTINCT dirpath FROM files WHERE dirpath >= ?1 AND dirpath < ?2");
  Statement remove("DELETE FROM files WHERE dirpath = ?1");
  if (!directories.ok() || !remove.ok()) {
    NoteCatalogueFailure("Removing deleted files of " + tree_path,
                         directories.ok() ? remove.prepare_result() : directories.prepare_result());
    return;
  }
  directories.BindText(1, pattern.lower);
  directories.BindText(2, pattern.upper);
  std::vector<std::string> gone;
  int rc = directories.ForEachRow([&](sqlite3_stmt* row) {
    std::string dirpath = ColumnText(row, 0);
    if (search.DirectoryEntered(dirpath) == 0 && !(keep && keep(dirpath))) gone.push_back(std::move(dirpath));
  });
  if (rc != SQLITE_DONE) NoteCatalogueFailure("Removing deleted files of " + tree_path, rc);
  for (const std::string& dirpath : gone) {
    remove.BindText(1, dirpath);
    rc = remove.StepAndReset();
    if (rc != SQLITE_DONE) NoteCatalogueFailure("Removing deleted files of " + tree_path, rc);
  }
}

namespace {

// A root checked before the search began and gone since is not scanned, and
// its rows (the checksums of an unmounted backup disk) are kept. True when
// the root was refused.
bool RootRefused(Side side, const std::string& directory, WindowOps* dialog) {
  const std::string refused = RefusedRoot(side, directory);
  if (refused.empty()) return false;
  MarkSearchIncomplete();
  NoteUnreadItem(side, directory, refused);
  LogPrintf(dialog, "%c - %s\r\n", SideLetter(side), refused.c_str());
  return true;
}

int PerSecond(int count, uint32_t elapsed_ms) {
  return static_cast<int>(static_cast<uint32_t>(count) * 1000u / elapsed_ms);
}

// The first walk: folders and files counted, for the totals of the window.
WalkCounts CountTree(Search& search, Side side, const std::string& tree_path, WindowOps* dialog,
                     const WalkExclusions& exclusions) {
  const char letter = SideLetter(side);
  WalkCounts counted;
  LogPrintf(dialog, "%c - Scanning dirs in directory %s\r\n", letter, EscapeName(tree_path).c_str());
  CountDirectory(side, tree_path, dialog, &counted, exclusions, LookAheadHelpers(search.request.Walks()));
  if (counted.stopped) return counted;
  dialog->SetFieldText(DirsTotalWindow(side), std::to_string(counted.directories));
  dialog->SetFieldText(FilesWindow(side), std::to_string(counted.files));
  const uint32_t elapsed = search.ScanElapsed(side);
  LogPrintf(dialog, "%c - Dir Scan: Files: %d Dirs: %d Time: %d Speed: %d\r\n", letter, counted.files,
            counted.directories, static_cast<int>(elapsed), PerSecond(counted.files, elapsed));
  return counted;
}

// Brings the catalogue's rows of the tree in line with the disk found at
// its root (catalogue/disk_trees.h) and says what was done. A failure is
// counted as a refused write: the search cannot be complete.
void FollowDisk(Search& search, Side side, const std::string& tree_path, const FileSystemIdentity& disk,
                WindowOps* dialog) {
  if (CatalogueConnection() == nullptr) return;
  const int64_t now = RealTimeNanoseconds() / 1000000000;
  search.BeginRowsMove();
  const FollowedTree followed = FollowDiskTree(tree_path, disk, IdentityOfFolder, now);
  search.EndRowsMove(followed.result != SQLITE_OK || followed.moved_from || !followed.set_aside.empty() ||
                     followed.dropped_rows > 0);
  if (followed.result != SQLITE_OK) {
    NoteCatalogueFailure("Following the disk of " + tree_path, followed.result);
    return;
  }
  const char letter = SideLetter(side);
  for (const DiskTree& other : followed.set_aside)
    LogPrintf(dialog, "%c - The catalogue's rows at %s are of the disk %s, which is not there now: kept for it\r\n",
              letter, EscapeName(other.tree_path).c_str(), EscapeName(DiskName(other.uuid, other.label)).c_str());
  if (followed.dropped_rows > 0)
    LogPrintf(dialog, "%c - %d rows at %s, left by what was there before, are dropped\r\n", letter,
              followed.dropped_rows, EscapeName(tree_path).c_str());
  if (followed.moved_from)
    LogPrintf(dialog, "%c is the disk %s last seen at %s\r\n", letter,
              EscapeName(DiskName(disk.uuid, disk.label)).c_str(), EscapeName(followed.moved_from->tree_path).c_str());
}

// The disks a scan finds before its walks: its tree's, and the disk of the
// other side's tree when that lies inside this one, whose rows must be in
// their place before this walk reads them.
struct TreeDisks {
  FileSystemIdentity own;
  std::string inner_tree;
  FileSystemIdentity inner;
};

TreeDisks FindTreeDisks(Search& search, Side side, const std::string& tree_path) {
  TreeDisks disks;
  disks.own = IdentityOfFolder(tree_path);
  disks.inner_tree = search.TreeInside(side, tree_path);
  if (!disks.inner_tree.empty()) disks.inner = IdentityOfFolder(disks.inner_tree);
  return disks;
}

// What the second walk did: the walk's error for its root (0 when the root
// could be read), and whether every row recorded was new to an empty
// catalogue.
struct Recording {
  int result = 0;
  bool all_new = false;
};

// The second walk: every file recorded in the catalogue. Called inside the
// scan's phase (PhaseTransaction).
Recording RecordTree(Search& search, Side side, const std::string& tree_path, const TreeDisks& disks,
                     WindowOps* dialog, const WalkExclusions& exclusions, WalkCounts* recorded) {
  // Inside the scan's transaction, so that the moves cost no commit of
  // their own, and before the rows are taken as all new.
  if (!disks.inner_tree.empty()) FollowDisk(search, OtherSide(side), disks.inner_tree, disks.inner, dialog);
  FollowDisk(search, side, tree_path, disks.own, dialog);
  LogPrintf(dialog, "%c - Scanning files in directory %s\r\n", SideLetter(side), EscapeName(tree_path).c_str());
  Recording recording;
  recording.all_new = search.EnterFilePhase(side, tree_path);
  FileRecorder recorder(&search);
  recorder.SetRowsAllNew(recording.all_new);
  recorder.SetRechecksUnproven(search.request.full);
  recording.result = ReadDirectory(side, tree_path, dialog, &recorder, recorded, exclusions);
  return recording;
}

void ReportRecorded(Side side, const std::string& tree_path, int result, const WalkCounts& counted,
                    const WalkCounts& recorded, WindowOps* dialog) {
  const char letter = SideLetter(side);
  dialog->SetFieldText(DirsDoneWindow(side), std::to_string(recorded.directories));
  dialog->SetFieldText(FilesWindow(side), std::to_string(recorded.files) + "(" + std::to_string(recorded.known) +
                                              ")/" + std::to_string(counted.files));
  if (result == 0) {
    LogPrintf(dialog, "%c - Added %d new to already seen %d files in directory %s\r\n", letter, recorded.files,
              recorded.known, EscapeName(tree_path).c_str());
  } else {
    LogPrintf(dialog, "\r\n%c - Could not read directory %s, error:%d\r\n", letter, EscapeName(tree_path).c_str(),
              result);
  }
}

// Writes the catalogue refused during this scan make its search incomplete.
void ReportRefusedWrites(Side side, int failures, WindowOps* dialog) {
  if (failures <= 0) return;
  MarkSearchIncomplete();
  std::string text = std::string(1, SideLetter(side)) + " - The catalogue refused " + std::to_string(failures) +
                     " writes; this search cannot be complete. First: " + FirstCatalogueFailure() + "\r\n";
  LogPrintf(dialog, "%s", text.c_str());
  ShowMessageBox("Catalogue Error", text);
}

// What a side's scan leaves out. Where the trees lie apart no other scan
// enters this tree, so the rows of what is excluded go; else they are
// left to the other side's scan.
WalkExclusions ExclusionsOfScan(const SideScan* scan, Search& search, Side side, const std::string& tree_path) {
  WalkExclusions exclusions;
  if (scan == nullptr || scan->exclusions == nullptr || scan->exclusions->empty()) return exclusions;
  exclusions.patterns = scan->exclusions;
  exclusions.keep_rows = !search.WalksTreeApart(side, tree_path);
  return exclusions;
}

// The rows the sweep leaves: those of the folders this scan excluded, when
// the other side's scan decides them.
std::function<bool(const std::string&)> KeptBySweep(const WalkExclusions& exclusions, const std::string& tree_path) {
  if (exclusions.patterns == nullptr || !exclusions.keep_rows) return nullptr;
  const size_t below = MakeTreePattern(tree_path).lower.size();
  return [patterns = exclusions.patterns, below](const std::string& dirpath) {
    if (dirpath.size() <= below) return false;
    return patterns->ExcludesFolderPath(std::string_view(dirpath).substr(below, dirpath.size() - below - 1));
  };
}

// A backup's complete scan is kept with its time, so that the backup can
// be searched from its rows while it is not mounted. A failure counts as a
// refused write.
void RecordScanOfBackup(const std::string& tree_path, const WalkCounts& recorded) {
  if (CatalogueConnection() == nullptr) return;
  const TreeScanRecord record{tree_path, RealTimeNanoseconds() / 1000000000, recorded.nonempty, recorded.bytes};
  const int rc = RecordTreeScan(record);
  if (rc != SQLITE_OK) NoteCatalogueFailure("Recording the scan of " + tree_path, rc);
}

}  // namespace

bool ScanTree(Search& search, Side side, const std::string& directory, WindowOps* dialog, SideScan* scan) {
  SetLogWindow(dialog);
  // The catalogue is opened beside the count of the folders, which reads no
  // row; its check of the whole file, which takes a while for a large one,
  // runs beside the walks, and the scan's rows are committed, and the
  // comparison believes them, only once it has found the file sound.
  std::jthread opening;
  const auto open = [] { OpenCatalogue(DamageCheck::kBeside); };
  try {
    opening = std::jthread(open);
  } catch (const std::system_error&) {
    open();  // no thread to be had: opened before the count instead
  }
  const std::string tree_path = MakeTreePath(directory);
  if (RootRefused(side, directory, dialog)) return true;
  search.StartScanClock(side);
  dialog->SetProgressTitle("scanning");

  // Looked up once per search, not per folder.
  const TreeDisks disks = FindTreeDisks(search, side, tree_path);
  const WalkExclusions exclusions = ExclusionsOfScan(scan, search, side, tree_path);
  const WalkCounts counted = CountTree(search, side, tree_path, dialog, exclusions);
  if (opening.joinable()) opening.join();
  const int failures_before = CatalogueFailureCount();
  if (counted.stopped || StopRequested()) return false;

  WalkCounts recorded;
  Recording recording;
  {
    // The sweep and the record of the scan are written in the scan's
    // transaction too: the last scan of the search to leave its phase
    // commits them with every scan's rows, once the catalogue's check has
    // found the file sound, or takes them all back. Written after that
    // commit, they would go into a file the check found damaged, which is
    // to be kept aside as it was found.
    PhaseTransaction transaction(search);
    recording = RecordTree(search, side, tree_path, disks, dialog, exclusions, &recorded);
    // A scan ended early sweeps nothing: it has not seen the whole tree.
    if (recorded.stopped) return false;
    // Nor does one of a damaged catalogue, which is kept aside as it is.
    if (!CatalogueDamage().empty()) return true;
    const uint32_t elapsed = search.ScanElapsed(side);
    const int files = recorded.files + recorded.known;
    LogPrintf(dialog, "%c - File Scan: Files: %d Dirs: %d Time: %d Speed: %d\r\n", SideLetter(side), files,
              recorded.directories, static_cast<int>(elapsed), PerSecond(files, elapsed));
    LogPrintf(dialog, "%c - Removing deleted files and old checksums\r\n", SideLetter(side));
    if (!recording.all_new) SweepTree(search, tree_path, KeptBySweep(exclusions, tree_path));
    if (recording.result == 0) search.KeepRecordedFileCount(tree_path, recorded.nonempty);
    if (recording.result == 0 && side == Side::kB) RecordScanOfBackup(tree_path, recorded);
  }
  if (!CatalogueDamage().empty()) return true;
  const int result = recording.result;
  ReportRecorded(side, tree_path, result, counted, recorded, dialog);
  if (scan != nullptr) {
    scan->files = recorded.files + recorded.known;
    scan->bytes = recorded.bytes;
    scan->excluded = recorded.excluded;
  }
  ReportRefusedWrites(side, CatalogueFailureCount() - failures_before, dialog);
  return true;
}

bool TreesApart(const std::string& tree_a, const std::string& tree_b) {
  return !tree_a.empty() && !tree_b.empty() && !PathWithin(tree_a, tree_b) && !PathWithin(tree_b, tree_a);
}

}  // namespace varnotel
