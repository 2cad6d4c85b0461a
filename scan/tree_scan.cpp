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
#include "window/control_ids.h"

namespace varnotel {

std::array<std::atomic<uint32_t>, 2> ScanStartTick{};

namespace {

// The two sides share one transaction on the one connection: begun by the
// first side that enters a phase, committed when the last side leaves its
// phase. State below is protected by phase_mutex.
Mutex phase_mutex;
int sides_in_phase GUARDED_BY(phase_mutex) = 0;
bool file_phase_seen GUARDED_BY(phase_mutex) = false;      // a side entered its file phase in this transaction
bool path_index_deferred GUARDED_BY(phase_mutex) = false;  // the path index was dropped for it (EnterFilePhase)
bool path_index_failed GUARDED_BY(phase_mutex) = false;    // a rebuild failed once: the index is never dropped again
// The transaction both sides record in, begun by the first side to enter
// its phase and committed by the last to leave it.
std::optional<Transaction> phase_transaction GUARDED_BY(phase_mutex);

// The search (generation) whose two trees lie apart, neither holding the
// other, so that no directory can be entered by both sides; and each
// side's tree as resolved then. Guarded by phase_mutex.
uint64_t search_with_trees_apart GUARDED_BY(phase_mutex) = 0;
std::array<std::string, 2> trees_apart GUARDED_BY(phase_mutex);
// The further backups of the search, each apart from A and from the
// others (the command line checks it), walked as side B; only while the
// search's trees lie apart.
std::vector<std::string> more_backups_apart GUARDED_BY(phase_mutex);
uint64_t search_of_trees = 0;  // the search trees_apart belongs to, apart or not

// The path index dropped for the file phase is built again before the
// commit. A catalogue without it would make every later scan read the whole
// table for each directory: a build that fails takes the transaction, and
// the scan's rows, back with it (reported as a refused write, like a
// failed commit), and later scans keep the index up to date row by row.
void RebuildPathIndex(sqlite3* db) REQUIRES(phase_mutex) {
  if (!path_index_deferred) return;
  path_index_deferred = false;
  LogPrintf(LogWindow, "Indexing the catalogue\r\n");
  ConnectionLock lock(db);
  const int rc = RetryOwnWork(CreatePathIndex, IsBusyCode);
  if (rc == SQLITE_OK) return;
  path_index_failed = true;
  NoteCatalogueFailure("Building the path index", rc);
  phase_transaction.reset();  // rolled back
  NoteCatalogueFailure("Committing the scan", rc);
}

void CommitShared() REQUIRES(phase_mutex) {
  sqlite3* db = CatalogueConnection.load();
  file_phase_seen = false;
  if (db == nullptr) {
    path_index_deferred = false;
    phase_transaction.reset();
    return;
  }
  RebuildPathIndex(db);
  if (!phase_transaction) return;
  // A commit refused while another thread's statement is still running is
  // tried again: giving up on it would lose the whole scan. A commit that
  // failed and rolled the transaction back (a full disk) lost the scan's
  // rows: that is reported.
  const Status committed = phase_transaction->Commit(Transaction::Wait::kWhileOpen);
  phase_transaction.reset();
  if (!committed.ok()) NoteCatalogueFailure("Committing the scan", committed.code());
}

class PhaseTransaction {
 public:
  PhaseTransaction() {
    MutexLock lock(&phase_mutex);
    if (sides_in_phase++ != 0) return;
    // Without the transaction every row would be committed on its own: slow,
    // but not wrong; a refused BEGIN (a locked catalogue) is still counted.
    // One left open on the connection by other work is not joined: these
    // rows are committed by this phase alone.
    sqlite3* db = CatalogueConnection.load();
    if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
      NoteCatalogueFailure("Beginning the scan", SQLITE_ERROR);
      return;
    }
    phase_transaction.emplace(db);
    if (!phase_transaction->ok()) NoteCatalogueFailure("Beginning the scan", phase_transaction->begun().code());
  }
  ~PhaseTransaction() {
    MutexLock lock(&phase_mutex);
    if (--sides_in_phase == 0) CommitShared();
  }
  PhaseTransaction(const PhaseTransaction&) = delete;
  PhaseTransaction& operator=(const PhaseTransaction&) = delete;
};

// The tree this side walks must be the one found apart from the other
// when the search began (a link repointed since could make them meet).
// The caller holds phase_mutex.
bool WalksTreeApart(uint64_t search, Side side, const std::string& tree_path) REQUIRES(phase_mutex) {
  if (search == 0 || search != search_with_trees_apart) return false;
  if (tree_path == trees_apart[SideIndex(side)]) return true;
  return side == Side::kB &&
         std::find(more_backups_apart.begin(), more_backups_apart.end(), tree_path) != more_backups_apart.end();
}

// A first search into an empty catalogue inserts every row of both trees.
// Keeping the path index up to date row by row costs about as much as
// inserting the rows; building it once before the commit costs far less.
// Nothing needs it meanwhile: the catalogue had no row and the trees lie
// apart, so no directory of this file phase has rows to look up (none are
// read), none is entered by both sides, and the sweep has nothing to
// remove. Called inside the transaction, as a side enters its file phase;
// true when every row that side records is new.
bool EnterFilePhase(uint64_t search, Side side, const std::string& tree_path) {
  MutexLock lock(&phase_mutex);
  const bool apart = WalksTreeApart(search, side, tree_path);
  sqlite3* db = CatalogueConnection.load();
  if (file_phase_seen) {
    if (path_index_deferred && !apart && db != nullptr) {
      // The other side already records without the index, and this one
      // needs it: it is built now, over the rows so far.
      ConnectionLock connection(db);
      if (CreatePathIndex() == SQLITE_OK) path_index_deferred = false;
      return false;
    }
    return path_index_deferred && apart;
  }
  file_phase_seen = true;
  path_index_deferred = false;
  if (!apart || path_index_failed || db == nullptr) return false;
  ConnectionLock connection(db);
  if (sqlite3_get_autocommit(db) != 0 || !CatalogueHasNoFiles()) return false;
  path_index_deferred = DropPathIndex() == SQLITE_OK;
  return path_index_deferred;
}

// Counts of the last complete scan of each tree, protected by counts_mutex.
Mutex counts_mutex;
std::map<std::string, int64_t> recorded_counts GUARDED_BY(counts_mutex);

void KeepRecordedFileCount(const std::string& tree_path, int64_t count) {
  MutexLock lock(&counts_mutex);
  recorded_counts[tree_path] = count;
}

uint32_t Elapsed(Side side) { return GetTickCount() + 1 - ScanStartTick[SideIndex(side)].load(); }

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
  if (CatalogueConnection.load() == nullptr) OpenCatalogue();
  const std::string tree_path = MakeTreePath(directory);
  if (error == 0 && !LeftEmptyByItsDisk(tree_path)) return 0;
  const std::optional<TreeScanRecord> scan = StoredTreeScan(tree_path);
  if (!scan || scan->scanned_at == 0) return 0;
  // Rows gone since (Clear DB, another program, the disk's rows moved to
  // where it was mounted later) would make files of A look missing from
  // a backup that holds them, or the reverse: refused.
  return CountTreeRows(tree_path).files == scan->files ? scan->scanned_at : 0;
}

bool TakeRecordedFileCount(const std::string& tree_path, int64_t* count) {
  MutexLock lock(&counts_mutex);
  auto it = recorded_counts.find(tree_path);
  if (it == recorded_counts.end()) return false;
  *count = it->second;
  recorded_counts.erase(it);
  return true;
}

uint64_t ScanSearchId() {
  // Ids of calls outside a worker start far above any generation.
  static std::atomic<uint64_t> next_private_id{uint64_t{1} << 62};
  uint64_t generation = CurrentWorkerGeneration();
  return generation != 0 ? generation : next_private_id.fetch_add(1);
}

void SweepTree(const std::string& tree_path, uint64_t search,
               const std::function<bool(const std::string& dirpath)>& keep) {
  TreePattern pattern = MakeTreePattern(tree_path);
  if (CatalogueConnection.load() == nullptr || pattern.lower.empty()) return;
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
    if (DirectoryEntered(search, dirpath) == 0 && !(keep && keep(dirpath))) gone.push_back(std::move(dirpath));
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
  SearchIncomplete = true;
  NoteUnreadItem(side, directory, refused);
  LogPrintf(dialog, "%c - %s\r\n", SideLetter(side), refused.c_str());
  return true;
}

int PerSecond(int count, uint32_t elapsed_ms) {
  return static_cast<int>(static_cast<uint32_t>(count) * 1000u / elapsed_ms);
}

// The first walk: folders and files counted, for the totals of the window.
WalkCounts CountTree(Side side, const std::string& tree_path, WindowOps* dialog, const WalkExclusions& exclusions) {
  const char letter = SideLetter(side);
  WalkCounts counted;
  LogPrintf(dialog, "%c - Scanning dirs in directory %s\r\n", letter, EscapeName(tree_path).c_str());
  ReadDirectory(WalkMode::kCountOnly, side, tree_path, dialog, nullptr, &counted, exclusions);
  if (counted.stopped) return counted;
  dialog->SetFieldText(DirsTotalWindow(side), std::to_string(counted.directories));
  dialog->SetFieldText(FilesWindow(side), std::to_string(counted.files));
  const uint32_t elapsed = Elapsed(side);
  LogPrintf(dialog, "%c - Dir Scan: Files: %d Dirs: %d Time: %d Speed: %d\r\n", letter, counted.files,
            counted.directories, static_cast<int>(elapsed), PerSecond(counted.files, elapsed));
  return counted;
}

// The other side's tree of the search when it lies inside this side's;
// else empty.
std::string TreeInsideOfSearch(uint64_t search, Side side, const std::string& tree_path) {
  MutexLock lock(&phase_mutex);
  if (search == 0 || search != search_of_trees) return std::string();
  const std::string& other = trees_apart[SideIndex(OtherSide(side))];
  return !other.empty() && other != tree_path && PathWithin(other, tree_path) ? other : std::string();
}

// Brings the catalogue's rows of the tree in line with the disk found at
// its root (catalogue/disk_trees.h) and says what was done. A failure is
// counted as a refused write: the search cannot be complete.
void FollowDisk(Side side, const std::string& tree_path, const FileSystemIdentity& disk, WindowOps* dialog) {
  if (CatalogueConnection.load() == nullptr) return;
  const int64_t now = RealTimeNanoseconds() / 1000000000;
  const FollowedTree followed = FollowDiskTree(tree_path, disk, IdentityOfFolder, now);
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

TreeDisks FindTreeDisks(uint64_t search, Side side, const std::string& tree_path) {
  TreeDisks disks;
  disks.own = IdentityOfFolder(tree_path);
  disks.inner_tree = TreeInsideOfSearch(search, side, tree_path);
  if (!disks.inner_tree.empty()) disks.inner = IdentityOfFolder(disks.inner_tree);
  return disks;
}

// The second walk: every file recorded in the catalogue. Returns the
// walk's error for its root (0 when the root could be read); *all_new
// tells whether every row recorded was new to an empty catalogue.
int RecordTree(Side side, const std::string& tree_path, const TreeDisks& disks, uint64_t search, bool full,
               WindowOps* dialog, const WalkExclusions& exclusions, WalkCounts* recorded, bool* all_new) {
  PhaseTransaction transaction;
  // Inside the scan's transaction, so that the moves cost no commit of
  // their own, and before the rows are taken as all new.
  if (!disks.inner_tree.empty()) FollowDisk(OtherSide(side), disks.inner_tree, disks.inner, dialog);
  FollowDisk(side, tree_path, disks.own, dialog);
  LogPrintf(dialog, "%c - Scanning files in directory %s\r\n", SideLetter(side), EscapeName(tree_path).c_str());
  *all_new = EnterFilePhase(search, side, tree_path);
  FileRecorder recorder(search);
  recorder.SetRowsAllNew(*all_new);
  recorder.SetRechecksUnproven(full);
  return ReadDirectory(WalkMode::kRecord, side, tree_path, dialog, &recorder, recorded, exclusions);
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
  SearchIncomplete = true;
  std::string text = std::string(1, SideLetter(side)) + " - The catalogue refused " + std::to_string(failures) +
                     " writes; this search cannot be complete. First: " + FirstCatalogueFailure() + "\r\n";
  LogPrintf(dialog, "%s", text.c_str());
  ShowMessageBox("Catalogue Error", text);
}

// What a side's scan leaves out. Where the trees lie apart no other scan
// enters this tree, so the rows of what is excluded go; else they are
// left to the other side's scan.
WalkExclusions ExclusionsOfScan(const SideScan* scan, uint64_t search, Side side, const std::string& tree_path) {
  WalkExclusions exclusions;
  if (scan == nullptr || scan->exclusions == nullptr || scan->exclusions->empty()) return exclusions;
  exclusions.patterns = scan->exclusions;
  MutexLock lock(&phase_mutex);
  exclusions.keep_rows = !WalksTreeApart(search, side, tree_path);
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
  if (CatalogueConnection.load() == nullptr) return;
  const TreeScanRecord record{tree_path, RealTimeNanoseconds() / 1000000000, recorded.nonempty, recorded.bytes};
  const int rc = RecordTreeScan(record);
  if (rc != SQLITE_OK) NoteCatalogueFailure("Recording the scan of " + tree_path, rc);
}

}  // namespace

bool ScanTree(Side side, const std::string& directory, WindowOps* dialog, bool full, SideScan* scan) {
  LogWindow = dialog;
  // Opening the catalogue checks the whole file for damage, which takes a
  // while for a large one: it runs beside the count of the folders, which
  // reads no row, and is over before the first row is read or written.
  std::jthread opening;
  try {
    opening = std::jthread(OpenCatalogue);
  } catch (const std::system_error&) {
    OpenCatalogue();  // no thread to be had: opened before the count instead
  }
  const std::string tree_path = MakeTreePath(directory);
  if (RootRefused(side, directory, dialog)) return true;
  const uint64_t search = ScanSearchId();
  ScanStartTick[SideIndex(side)] = GetTickCount();
  dialog->SetProgressTitle("scanning");

  // Looked up once per search, not per folder.
  const TreeDisks disks = FindTreeDisks(search, side, tree_path);
  const WalkExclusions exclusions = ExclusionsOfScan(scan, search, side, tree_path);
  const WalkCounts counted = CountTree(side, tree_path, dialog, exclusions);
  if (opening.joinable()) opening.join();
  const int failures_before = CatalogueFailureCount();
  if (counted.stopped || StopRequested()) return false;

  WalkCounts recorded;
  bool all_new = false;
  const int result = RecordTree(side, tree_path, disks, search, full, dialog, exclusions, &recorded, &all_new);
  // A scan ended early sweeps nothing: it has not seen the whole tree.
  if (recorded.stopped) return false;
  const uint32_t elapsed = Elapsed(side);
  const int files = recorded.files + recorded.known;
  LogPrintf(dialog, "%c - File Scan: Files: %d Dirs: %d Time: %d Speed: %d\r\n", SideLetter(side), files,
            recorded.directories, static_cast<int>(elapsed), PerSecond(files, elapsed));
  LogPrintf(dialog, "%c - Removing deleted files and old checksums\r\n", SideLetter(side));
  if (!all_new) SweepTree(tree_path, search, KeptBySweep(exclusions, tree_path));
  if (result == 0) KeepRecordedFileCount(tree_path, recorded.nonempty);
  if (result == 0 && side == Side::kB) RecordScanOfBackup(tree_path, recorded);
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

void NoteSearchTrees(uint64_t search, const std::string& directory_a, const std::string& directory_b,
                     const std::vector<std::string>& more_backups) {
  const std::string a = MakeTreePath(directory_a);
  const std::string b = MakeTreePath(directory_b);
  std::vector<std::string> more;
  bool apart = TreesApart(a, b);
  for (const std::string& backup : more_backups) {
    more.push_back(MakeTreePath(backup));
    apart = apart && TreesApart(a, more.back()) && TreesApart(b, more.back());
    for (size_t i = 0; i + 1 < more.size(); ++i) apart = apart && TreesApart(more[i], more.back());
  }
  MutexLock lock(&phase_mutex);
  search_with_trees_apart = apart ? search : 0;
  trees_apart = {a, b};
  more_backups_apart = apart ? std::move(more) : std::vector<std::string>();
  search_of_trees = search;
}

void ResetTreeScanForTest() {
  {
    MutexLock lock(&phase_mutex);
    search_with_trees_apart = 0;
    trees_apart = {};
    more_backups_apart.clear();
    search_of_trees = 0;
    file_phase_seen = false;
    path_index_deferred = false;
    path_index_failed = false;
  }
  for (auto& tick : ScanStartTick) tick = 0;
  {
    MutexLock counts_lock(&counts_mutex);
    recorded_counts.clear();
  }
  MutexLock lock(&phase_mutex);
  sides_in_phase = 0;
}

}  // namespace varnotel
