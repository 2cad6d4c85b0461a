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
#include "scan/search.h"
#include "scan/tree_scan.h"
#include "window/side.h"
#include "window/window_ops.h"

namespace varnotel {

// The work order of a scan or comparison worker; the worker owns it.
struct CPathDirsAndHwnd {
  Side side = Side::kA;  // not used by the comparison
  WindowOps* dialog = nullptr;
  std::shared_ptr<Search> search;  // shared by the workers of one search
  // The comparison's share of the search lock (LockCatalogueForSearch),
  // handed over by the scan that starts it so no other process's search
  // comes between the scans and the comparison.
  std::shared_ptr<void> search_lock;
};
using WorkOrder = std::unique_ptr<CPathDirsAndHwnd>;

// The comparison worker of the latest search; the handle stays valid until
// DoScanDir clears it. Guarded by the hand-over lock inside scan_worker.cpp.
WorkerHandlePtr CompareThread();

// True when the last DoScanDir refused to search (a directory missing, not
// a folder or unreadable); the user has been told why. Any thread.
bool SearchRefused();

// The files the scans of the latest search have handed to the catalogue so
// far (0 before the first search). Any thread.
uint32_t RecordedFileCount();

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
