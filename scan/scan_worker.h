// Starting a search: two scan workers, one per side, and the comparison
// worker that the second of them to finish starts.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/worker.h"
#include "window/side.h"
#include "window/window_ops.h"

namespace varnotel {

// The work order of a scan or comparison worker; the worker owns it.
struct CPathDirsAndHwnd {
  Side side = Side::kA;        // not used by the comparison
  WindowOps* dialog = nullptr;
  std::string directory_a;     // filled for side A and for the comparison
  std::string directory_b;     // filled for side B and for the comparison
  // The comparison's share of the search lock (LockCatalogueForSearch),
  // handed over by the scan that starts it so no other process's search
  // comes between the scans and the comparison.
  std::shared_ptr<void> search_lock;
};
using WorkOrder = std::unique_ptr<CPathDirsAndHwnd>;

// Workers of the latest search; handles stay valid until DoScanDir clears
// them. Guarded by the hand-over lock inside scan_worker.cpp.
WorkerHandlePtr ScanThread(Side side);
WorkerHandlePtr CompareThread();

// Set when the last DoScanDir refused to search (a directory missing, not a
// folder or unreadable); the user has been told why.
extern std::atomic<bool> SearchRefused;

// 1 while that side's scan worker has not finished (by SideIndex).
extern std::array<std::atomic<int>, 2> ScanBusy;

// The body of the comparison worker; set once at start-up, before the first
// search. Returns the worker's exit code.
using CompareWorkerBody = std::function<int(WorkOrder)>;
void SetCompareWorker(CompareWorkerBody body);

// Ends whatever is left of an earlier search (without waiting for it) and
// starts two scan workers with the present texts of the directory fields.
// Window thread.
void DoScanDir(WindowOps* dialog);

// Body of a scan worker. Returns 1 for a null work order, -2 when a newer
// search ended it, else 0.
int ScanWorker(WorkOrder order);

// Clears the handles and flags (workers still running are left alone).
void ResetScanWorkersForTest();

}  // namespace varnotel
