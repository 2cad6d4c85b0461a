// Starting a search: two scan workers, one per side, and the comparison
// worker that the second of them to finish starts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/worker.h"
#include "scan/exclusions.h"
#include "scan/tree_scan.h"
#include "window/side.h"
#include "window/window_ops.h"

namespace varnotel {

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

// The work order of a scan or comparison worker; the worker owns it.
struct CPathDirsAndHwnd {
  Side side = Side::kA;        // not used by the comparison
  WindowOps* dialog = nullptr;
  std::shared_ptr<SearchRequest> request;  // shared by the workers of one search
  std::string directory_a;     // the request's, for side A and for the comparison
  std::string directory_b;     // the request's, for side B and for the comparison
  // The comparison's share of the search lock (LockCatalogueForSearch),
  // handed over by the scan that starts it so no other process's search
  // comes between the scans and the comparison.
  std::shared_ptr<void> search_lock;
};
using WorkOrder = std::unique_ptr<CPathDirsAndHwnd>;

// The comparison worker of the latest search; the handle stays valid until
// DoScanDir clears it. Guarded by the hand-over lock inside scan_worker.cpp.
WorkerHandlePtr CompareThread();

// Set when the last DoScanDir refused to search (a directory missing, not a
// folder or unreadable); the user has been told why.
extern std::atomic<bool> SearchRefused;

// 1 while that side's scan worker has not finished (by SideIndex).
extern std::array<std::atomic<int>, 2> ScanBusy;

// The body of the comparison worker; set once at start-up, before the first
// search. Returns the worker's exit code.
using CompareWorkerBody = std::function<WorkerEnd(WorkOrder)>;
void SetCompareWorker(CompareWorkerBody body);

// The backups after Directory B and the copies asked for, which every
// search started from here on takes into its request (the command line
// sets them once, before the first search; the window as GO is pressed).
// Any thread.
void SetMoreBackups(std::vector<std::string> directories, int copies);

// Why the backups of a search of several cannot be searched together, or
// empty: each must lie apart from Directory A and from every other (a
// folder inside another backup, or the same folder twice, would count one
// copy twice). The paths are resolved; a missing one is left for the
// search to refuse.
std::string BackupsProblem(const std::string& a, const std::string& b, const std::vector<std::string>& more);

// Ends whatever is left of an earlier search (without waiting for it) and
// starts two scan workers with the present texts of the directory fields
// and the Full Checksums box, read once here. With clear_catalogue_first
// the new search empties the catalogue before it scans. Window thread.
// Returns false when it refused to search (SearchRefused).
bool DoScanDir(WindowOps* dialog, bool clear_catalogue_first = false);

// Clear DB: empties the catalogue, never under a running search. A search
// of this process is ended and started again on an empty catalogue; a
// search of another process is waited for ("Waiting for another Varnotel
// search to finish"), on a worker, while the window goes on. Window thread.
void DoClearCatalogue(WindowOps* dialog);

// Body of a scan worker: done, no order for a null work order, or stopped
// when a newer search ended it.
WorkerEnd ScanWorker(WorkOrder order);

// Clears the handles and flags (workers still running are left alone).
void ResetScanWorkersForTest();

}  // namespace varnotel
