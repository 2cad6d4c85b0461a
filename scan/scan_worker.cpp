#include "scan/scan_worker.h"

#include <cstdio>
#include <mutex>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "scan/tree_scan.h"
#include "window/control_ids.h"

namespace varnotel {

std::array<std::atomic<int>, 2> ScanBusy{};
std::atomic<bool> SearchRefused{false};

namespace {

// State below is protected by handover_mutex: the end-of-scan step of the
// two scan workers and DoScanDir.
std::mutex handover_mutex;
std::array<WorkerHandlePtr, 2> scan_threads;
WorkerHandlePtr compare_thread;
CompareWorkerBody compare_body;

int PathWindow(Side side) { return side == Side::kA ? IDC_PATH_A : IDC_PATH_B; }

WorkerHandlePtr StartScanWorker(Side side, WindowOps* dialog) {
  auto order = std::make_unique<CPathDirsAndHwnd>();
  order->side = side;
  order->dialog = dialog;
  (side == Side::kA ? order->directory_a : order->directory_b) = dialog->GetDirectoryText(PathWindow(side));
  auto shared = std::make_shared<WorkOrder>(std::move(order));
  return StartWorker([shared]() { return ScanWorker(std::move(*shared)); });
}

}  // namespace

WorkerHandlePtr ScanThread(Side side) {
  std::lock_guard<std::mutex> lock(handover_mutex);
  return scan_threads[SideIndex(side)];
}

WorkerHandlePtr CompareThread() {
  std::lock_guard<std::mutex> lock(handover_mutex);
  return compare_thread;
}

void SetCompareWorker(CompareWorkerBody body) {
  std::lock_guard<std::mutex> lock(handover_mutex);
  compare_body = std::move(body);
}

void DoScanDir(WindowOps* dialog) {
  LogPrintf(nullptr, "DoScanDir()\n");
  // A directory that is missing, not a folder or unreadable is refused
  // before anything is scanned or removed: an unmounted backup disk keeps
  // its rows, and no empty tree reads as "nothing missing".
  std::string refused;
  for (Side side : kBothSides) {
    const std::string why = RefusedRoot(side, dialog->GetDirectoryText(PathWindow(side)));
    if (!why.empty()) refused += why + "\r\n";
  }
  SearchRefused = !refused.empty();
  if (SearchRefused) {
    LogPrintf(dialog, "%s", refused.c_str());
    ShowMessageBox("Cannot search", refused);
    if (SingleSearch) dialog->RequestClose();
    return;
  }
  // Every worker of the earlier search sees the stop request at its next
  // safe point; the new workers wait for them before they begin.
  const uint64_t generation = BeginNewSearchGeneration();
  NoteSearchTrees(generation, dialog->GetDirectoryText(IDC_PATH_A), dialog->GetDirectoryText(IDC_PATH_B));
  ResetCatalogueFailures();
  ResetUnreadItems();
  {
    std::lock_guard<std::mutex> lock(handover_mutex);
    for (size_t side = 0; side < scan_threads.size(); ++side) {
      if (!scan_threads[side]) continue;
      scan_threads[side].reset();
      ScanBusy[side] = 0;
      dialog->ResetStatusFields();
    }
    if (compare_thread) {
      compare_thread.reset();
      dialog->ResetStatusFields();
    }
  }
  // Both flags are up before either worker starts, so a scan that ends at
  // once cannot mistake the other side for finished.
  ScanBusy[0] = 1;
  ScanBusy[1] = 1;
  for (Side side : kBothSides) {
    WorkerHandlePtr handle = StartScanWorker(side, dialog);
    std::lock_guard<std::mutex> lock(handover_mutex);
    scan_threads[SideIndex(side)] = handle;
  }
}

int ScanWorker(WorkOrder order) {
  if (!order) return 1;
  const Side side = order->side;
  if (!WaitForEarlierWorkers()) return kWorkerStopped;
  WindowOps* dialog = order->dialog;
  dialog->ResetStatusFields();
  dialog->RefreshLayout();
  const std::string& directory = side == Side::kA ? order->directory_a : order->directory_b;
  std::shared_ptr<void> search_lock = LockCatalogueForSearch(StopRequested, [dialog]() {
    LogPrintf(dialog, "Waiting for another Varnotel search to finish\r\n");
    if (SingleSearch) std::fputs("varnotel: waiting for another Varnotel search to finish\n", stderr);
  });
  if (!search_lock) return kWorkerStopped;
  LogPrintf(dialog, "Processing dir %s.\r\n", EscapeName(directory).c_str());
  if (!ScanTree(side, directory, dialog)) return kWorkerStopped;

  // The fields are read before the hand-over lock: a read waits for the
  // window thread, which may itself be waiting for the lock in DoScanDir.
  auto compare_order = std::make_unique<CPathDirsAndHwnd>();
  compare_order->dialog = dialog;
  compare_order->directory_a = dialog->GetDirectoryText(IDC_PATH_A);
  compare_order->directory_b = dialog->GetDirectoryText(IDC_PATH_B);
  compare_order->search_lock = search_lock;
  std::lock_guard<std::mutex> lock(handover_mutex);
  if (StopRequested()) return kWorkerStopped;
  ScanBusy[SideIndex(side)] = 0;
  if (ScanBusy[SideIndex(OtherSide(side))] != 0) return 0;
  if (compare_body) {
    auto shared = std::make_shared<WorkOrder>(std::move(compare_order));
    CompareWorkerBody body = compare_body;
    compare_thread = StartWorker([shared, body]() { return body(std::move(*shared)); });
  }
  return 0;
}

void ResetScanWorkersForTest() {
  std::lock_guard<std::mutex> lock(handover_mutex);
  scan_threads = {};
  compare_thread.reset();
  ScanBusy[0] = 0;
  ScanBusy[1] = 0;
}

}  // namespace varnotel
