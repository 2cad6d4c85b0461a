// One search: what it compares, fixed when it starts, and everything its
// scans share while they run and leave for its comparison. Whoever starts a
// search (GO, the command line, a verification, a test) makes one; its
// workers hold it through their work orders, so nothing of one search is
// left behind for the next, and a search stopped late cannot touch the
// state of the one that replaced it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/catalogue.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "scan/exclusions.h"
#include "scan/same_files.h"
#include "window/side.h"

namespace varnotel {

// What one side's scan leaves out, and what it found: the files it
// recorded (every size), their bytes, and what the exclusions left out.
// The scan of the side fills it.
struct SideScan {
  const ExclusionSet* exclusions = nullptr;  // nullptr or empty: nothing is left out
  int64_t files = 0;
  uint64_t bytes = 0;
  ExcludedCounts excluded;
};

// What one search compares, fixed when it starts (GO, or the command
// line): the two directories, resolved then, and the Full Checksums choice.
// No worker of the search reads the window's fields again, so a field
// edited meanwhile changes only the next search.
struct SearchRequest {
  std::string directory_a;
  std::string directory_b;
  bool full = false;
  // What the search leaves out of each side, as the window held it then.
  SearchExclusions exclusions;
  // The tick at which the search was asked for.
  uint32_t start_tick = 0;
  // What each side's scan found and left out: written by that side's scan
  // worker only, read by the comparison, which the later of the two scans
  // starts once both have ended (under the hand-over lock).
  std::array<SideScan, 2> scans;
  // A search of several backups: directory_b is the
  // first, more_backups the others, resolved, each apart from A and from
  // the others; more_scans what each one's scan found (written by side B's
  // worker, which scans them beside directory_b). Empty for one backup.
  std::vector<std::string> more_backups;
  std::vector<SideScan> more_scans;
  // A file of A is listed when fewer than this many backups hold a copy.
  int copies = 1;
  // Per backup (directory_b first, then more_backups): the time of its
  // last scan when it is not mounted and is searched from the catalogue's
  // rows alone (BackupNotMountedSince), else 0. Such a backup is not
  // scanned, and none of its files is read.
  std::vector<int64_t> not_mounted_since;
  // The trees walked at once: A, B and the further backups.
  unsigned Walks() const { return 2 + static_cast<unsigned>(more_backups.size()); }
  bool AnyNotMounted() const {
    for (int64_t since : not_mounted_since)
      if (since != 0) return true;
    return false;
  }
  // Clear DB pressed during a search: the new search empties the catalogue
  // first, under the search lock, before either side scans.
  bool clear_catalogue_first = false;
  // A search started while another was running (a second GO): said once
  // the old one has ended.
  bool replaces_running_search = false;
  // Said once when one tree lies inside the other ("Directory A lies inside
  // Directory B: ..."); empty when they lie apart.
  std::string nested;
  // The first scan worker to start clears the window's fields and logs what
  // is searched, and the first to hold the search lock clears the catalogue
  // when asked; the other waits for it.
  std::once_flag started;
  std::once_flag cleared;
};

// The lock order within a search: phase_mutex_ (held while a side enters
// or leaves its phase) may be held when the catalogue connection's mutex is
// taken; the entered, notes and counts mutexes are leaves.
class Search {
 public:
  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // Written before the search's workers start; afterwards only as its
  // fields say.
  SearchRequest request;

  // Notes the search's trees (as MakeTreePath gives them). When they lie
  // apart (neither holds the other, and each further backup lies apart
  // from A, B and the others), the first search into an empty catalogue
  // builds the path index once, after the rows are in, rather than row by
  // row. Before the search's scans begin.
  void NoteTrees(const std::string& tree_a, const std::string& tree_b, const std::vector<std::string>& more = {})
      EXCLUDES(phase_mutex_);
  // Whether the tree a side walks is one the search found apart from the
  // others when it began (a link repointed since could make them meet).
  bool WalksTreeApart(Side side, const std::string& tree_path) EXCLUDES(phase_mutex_);
  // The other side's tree when it lies inside this side's; else empty.
  std::string TreeInside(Side side, const std::string& tree_path) EXCLUDES(phase_mutex_);

  // The sides share one transaction on the one connection: begun by the
  // first side that enters its phase, committed (with the path index built
  // again if it was dropped) when the last side leaves it. A refused begin
  // or commit is counted through NoteCatalogueFailure.
  void EnterPhase() EXCLUDES(phase_mutex_);
  void LeavePhase() EXCLUDES(phase_mutex_);
  // Called inside the phase, as a side enters its file phase: true when
  // every row that side records is new to an empty catalogue in a tree no
  // other scan enters (the path index is dropped for it and built again
  // before the commit).
  bool EnterFilePhase(Side side, const std::string& tree_path) EXCLUDES(phase_mutex_);

  // Whether every row of the search's trees is as the catalogue last
  // committed it, for a walk that reads them through a connection of its
  // own: false from the start of a move of a disk's rows (FollowDisk) in
  // the phase's transaction, and until that transaction ends when the
  // move changed any. The scans' other writes in the transaction touch
  // only folders their walk has entered, each in its own tree. Any thread.
  bool RowsAsCommitted() const { return rows_moving_.load() == 0; }
  void BeginRowsMove() { rows_moving_.fetch_add(1); }
  void EndRowsMove(bool changed) { rows_moving_.fetch_add(changed ? kRowsMoved - 1 : -1); }

  // Directories whose rows the search has taken in hand. A side's sweep
  // deletes the rows of the directories that neither side has entered; a
  // directory entered by the other side (one tree inside the other, or a
  // directory made during the scan) keeps its rows. Callers hold the
  // connection's mutex, so a sweep and an entry cannot interleave.
  void NoteDirectoryEntered(const std::string& dirpath) EXCLUDES(entered_mutex_);
  // How many scans of the search have entered dirpath.
  int DirectoryEntered(const std::string& dirpath) EXCLUDES(entered_mutex_);

  // What the walks met as one and the same file in both trees.
  SameFileNotes same_files;

  // The number of files of size > 0 a complete scan of tree_path recorded,
  // kept for the comparison, which takes it once (a second take finds
  // nothing).
  void KeepRecordedFileCount(const std::string& tree_path, int64_t count) EXCLUDES(counts_mutex_);
  std::optional<int64_t> TakeRecordedFileCount(const std::string& tree_path) EXCLUDES(counts_mutex_);

  // The clock of a side's scan, for its speed lines (the scans of further
  // backups share side B's).
  void StartScanClock(Side side) { scan_start_[SideIndex(side)] = GetTickCount(); }
  uint32_t ScanElapsed(Side side) const { return GetTickCount() + 1 - scan_start_[SideIndex(side)].load(); }

  // Files handed to the catalogue by the search's scans so far; every
  // tenth reports progress. Any thread.
  std::atomic<uint32_t> files_recorded{0};

  // Files whose checksums the comparison computed. Comparison worker.
  std::atomic<int64_t> files_hashed{0};

  // Set by the comparison when the catalogue holds other rows of a tree
  // than its scan recorded: the search is answered after both trees are
  // scanned again. Comparison worker only.
  std::atomic<bool> rows_changed{false};

  // Forgets what the scans noted (the directories entered, the same
  // files, the counts recorded) before the search's trees are scanned again
  // from the start. Only while none of its scans runs.
  void StartScansOver() EXCLUDES(entered_mutex_, counts_mutex_);

 private:
  void RebuildPathIndex(sqlite3* db) REQUIRES(phase_mutex_);
  void CommitShared() REQUIRES(phase_mutex_);
  bool WalksTreeApartLocked(Side side, const std::string& tree_path) REQUIRES(phase_mutex_);

  Mutex phase_mutex_;
  bool trees_apart_ GUARDED_BY(phase_mutex_) = false;
  std::array<std::string, 2> trees_ GUARDED_BY(phase_mutex_);  // empty until noted
  // The further backups, each apart from A and from the others; only while
  // the trees lie apart.
  std::vector<std::string> more_apart_ GUARDED_BY(phase_mutex_);
  int sides_in_phase_ GUARDED_BY(phase_mutex_) = 0;
  bool file_phase_seen_ GUARDED_BY(phase_mutex_) = false;      // a side entered its file phase in this transaction
  bool path_index_deferred_ GUARDED_BY(phase_mutex_) = false;  // the path index was dropped for it
  std::optional<Transaction> transaction_ GUARDED_BY(phase_mutex_);

  Mutex entered_mutex_;
  std::unordered_map<std::string, int> entered_ GUARDED_BY(entered_mutex_);  // dirpath -> scans that entered it

  Mutex counts_mutex_;
  std::map<std::string, int64_t> recorded_counts_ GUARDED_BY(counts_mutex_);

  std::array<std::atomic<uint32_t>, 2> scan_start_{};

  // Moves under way, plus kRowsMoved once one changed rows in the phase's
  // transaction; cleared as a transaction begins.
  static constexpr int kRowsMoved = 1 << 20;
  std::atomic<int> rows_moving_{0};
};

}  // namespace varnotel
