#include "scan/scan_worker.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "catalogue/catalogue.h"
#include "catalogue/tree_scans.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/platform.h"
#include "scan/tree_scan.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {

namespace {

// The searches of this process: the owner of the scan layer's process
// state. The hand-over lock is a leaf: DoScanDir (window thread, or the
// command line's), the end-of-scan step of the scan workers and the
// accessors below take it.
struct Searches {
  Mutex handover_mutex;
  std::shared_ptr<Search> latest GUARDED_BY(handover_mutex);  // the search DoScanDir started last
  std::array<WorkerHandlePtr, 2> scan_threads GUARDED_BY(handover_mutex);
  WorkerHandlePtr compare_thread GUARDED_BY(handover_mutex);
  CompareWorkerBody compare_body GUARDED_BY(handover_mutex);
  std::vector<std::string> more_backups GUARDED_BY(handover_mutex);  // SetMoreBackups
  int copies_asked GUARDED_BY(handover_mutex) = 1;
  // Atomics, any thread: 1 while that side's scan worker has not finished
  // (by SideIndex); the last DoScanDir refused to search; Clear DB was
  // pressed while another process searched and the catalogue is not
  // emptied yet (the next search of this process empties it first).
  std::array<std::atomic<int>, 2> scan_busy{};
  std::atomic<bool> refused{false};
  std::atomic<bool> clear_pending{false};
};
Searches searches;

// A search one of whose workers the system refused cannot end: the box
// says why, its other workers are asked to stop, and a single search
// closes with its result refused.
void AbandonRefusedSearch(WindowOps* dialog) {
  BeginNewSearchGeneration();
  searches.refused = true;
  searches.scan_busy[0] = 0;
  searches.scan_busy[1] = 0;
  LogPrintf(dialog, "%s\r\n", kThreadRefusedText);
  ShowMessageBox("Cannot search", kThreadRefusedText);
  if (SingleSearch()) dialog->RequestClose();
}

WorkerHandlePtr StartScanWorker(Side side, WindowOps* dialog, const std::shared_ptr<Search>& search) {
  auto order = std::make_unique<CPathDirsAndHwnd>();
  order->side = side;
  order->dialog = dialog;
  order->search = search;
  auto shared = std::make_shared<WorkOrder>(std::move(order));
  return StartWorker([shared]() { return ScanWorker(std::move(*shared)); });
}

// The first lines of a search's log: what it compares, as fixed at its
// start.
void LogRequest(WindowOps* dialog, const SearchRequest& request) {
  if (request.replaces_running_search) LogPrintf(dialog, "The running search was stopped; a new one starts.\r\n");
  LogPrintf(dialog, "Searching for the files of A: %s\r\nin B: %s\r\n%s\r\n",
            EscapeName(request.directory_a).c_str(), EscapeName(request.directory_b).c_str(),
            request.full ? "Full Checksums: only checksums count." : "Normal mode: size and time, else checksums.");
  for (const std::string& backup : request.more_backups) LogPrintf(dialog, "and in B: %s\r\n", EscapeName(backup).c_str());
  for (size_t i = 0; i < request.not_mounted_since.size(); ++i) {
    if (request.not_mounted_since[i] == 0) continue;
    const std::string& backup = i == 0 ? request.directory_b : request.more_backups[i - 1];
    const std::string text = EscapeName(backup) + " is not mounted; it is searched as scanned on " +
                             ScanTimeText(request.not_mounted_since[i]) + ", from the catalogue alone";
    LogPrintf(dialog, "%s\r\n", text.c_str());
    if (SingleSearch()) std::fprintf(stderr, "varnotel: %s\n", text.c_str());
  }
  if (request.copies > 1)
    LogPrintf(dialog, "Listed: the files of A held by fewer than %d of the %zu backups.\r\n", request.copies,
              request.more_backups.size() + 1);
  if (!request.nested.empty()) {
    LogPrintf(dialog, "%s\r\n", request.nested.c_str());
    if (SingleSearch()) std::fprintf(stderr, "varnotel: %s\n", request.nested.c_str());
  }
  for (Side side : kBothSides) {
    const ExclusionSet& set = request.exclusions.Of(side);
    if (set.empty()) continue;
    std::string patterns;
    for (const std::string& pattern : set.patterns()) patterns += (patterns.empty() ? "" : ", ") + EscapeName(pattern);
    LogPrintf(dialog, "Excluded from %c by %zu %s: %s\r\n", SideLetter(side), set.size(),
              set.size() == 1 ? "pattern" : "patterns", patterns.c_str());
  }
}

// What a search of trees that do not lie apart tells the user: the answer
// stays as it is, but a file is no backup of itself.
std::string NestedTreesText(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || TreesApart(a, b)) return std::string();
  if (PathWithin(a, b)) return "Directory A lies inside Directory B: every file of A is its own copy there.";
  return "Directory B lies inside Directory A: every file of A in it is its own copy there.";
}

// The window's title names the two folders a search compares.
std::string RequestSubject(const SearchRequest& request) {
  return EscapeName(FolderName(request.directory_a)) + " in " + EscapeName(FolderName(request.directory_b));
}

// Side B's worker: the scans of a search's further backups, each on a
// helper of its own that runs beside the scan of Directory B; the helpers
// are joined before the worker goes on (and on every way out).
class MoreBackupScans {
 public:
  MoreBackupScans(WindowOps* dialog, Search* search) {
    SearchRequest* request = &search->request;
    for (size_t i = 0; i < request->more_backups.size(); ++i) {
      if (request->not_mounted_since[i + 1] != 0) continue;
      SideScan* scan = &request->more_scans[i];
      scan->exclusions = &request->exclusions.Of(Side::kB);
      const std::string* backup = &request->more_backups[i];
      auto body = [this, dialog, backup, scan, search] {
        LogPrintf(dialog, "Processing dir %s.\r\n", EscapeName(*backup).c_str());
        if (!ScanTree(*search, Side::kB, *backup, dialog, scan)) stopped_ = true;
      };
      try {
        helpers_.push_back(StartWorkerHelper(body));
      } catch (const std::system_error&) {
        body();  // no thread to be had: scanned on this one
      }
    }
  }
  ~MoreBackupScans() { Join(); }
  MoreBackupScans(const MoreBackupScans&) = delete;
  MoreBackupScans& operator=(const MoreBackupScans&) = delete;

  // Waits for every scan; false when a newer search ended one of them
  // before it was complete.
  bool Join() {
    for (std::thread& helper : helpers_)
      if (helper.joinable()) helper.join();
    return !stopped_;
  }

 private:
  std::vector<std::thread> helpers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::string BackupsProblem(const std::string& a, const std::string& b, const std::vector<std::string>& more) {
  if (more.empty()) return std::string();
  std::vector<std::string> backups = {b};
  backups.insert(backups.end(), more.begin(), more.end());
  for (size_t i = 0; i < backups.size(); ++i) {
    if (backups[i].size() > kMaxPathText) return "the backup " + EscapeName(backups[i]) + " made absolute is too long";
    if (!TreesApart(a, backups[i]))
      return "with several backups each must lie apart from Directory A: " + EscapeName(backups[i]) + " and " +
             EscapeName(a);
    for (size_t k = 0; k < i; ++k)
      if (!TreesApart(backups[k], backups[i]))
        return "with several backups each must lie apart from the others: " + EscapeName(backups[k]) + " and " +
               EscapeName(backups[i]);
  }
  return std::string();
}

void SetMoreBackups(std::vector<std::string> directories, int copies) {
  MutexLock lock(&searches.handover_mutex);
  searches.more_backups = std::move(directories);
  searches.copies_asked = copies;
}

bool SearchRefused() { return searches.refused.load(); }

uint32_t RecordedFileCount() {
  MutexLock lock(&searches.handover_mutex);
  return searches.latest ? searches.latest->files_recorded.load() : 0;
}

WorkerHandlePtr CompareThread() {
  MutexLock lock(&searches.handover_mutex);
  return searches.compare_thread;
}

void SetCompareWorker(CompareWorkerBody body) {
  MutexLock lock(&searches.handover_mutex);
  searches.compare_body = std::move(body);
}

bool DoScanDir(WindowOps* dialog, bool clear_catalogue_first) {
  LogPrintf(nullptr, "DoScanDir()\n");
  // The request is read from the window once, here: the workers of the
  // search never read the fields again.
  const std::string text_a = dialog->GetDirectoryText(IDC_PATH_A);
  const std::string text_b = dialog->GetDirectoryText(IDC_PATH_B);
  auto search = std::make_shared<Search>();
  SearchRequest* request = &search->request;
  request->start_tick = GetTickCount();
  request->full = dialog->IsFullChecksumsChecked();
  request->clear_catalogue_first = clear_catalogue_first || searches.clear_pending.load();
  std::vector<std::string> texts_more;
  {
    MutexLock lock(&searches.handover_mutex);
    texts_more = searches.more_backups;
    request->copies = searches.copies_asked;
  }
  // Each tree is resolved once: the search's every test and worker takes
  // the same path (a link repointed meanwhile changes only the next one).
  const std::string tree_a = MakeTreePath(text_a);
  const std::string tree_b = MakeTreePath(text_b);
  for (const std::string& backup : texts_more) request->more_backups.push_back(MakeTreePath(backup));
  // A backup that is not mounted is searched from the catalogue's rows of
  // its last scan where they are all there; otherwise refused as missing.
  // The log says so, and the list marks what rests on those rows. One
  // inside A, or holding it, is refused too: A's scan sweeps the rows of a
  // folder it does not find.
  auto stored_since = [&tree_a](const std::string& text, const std::string& tree) -> int64_t {
    return TreesApart(tree_a, tree) ? BackupNotMountedSince(text) : 0;
  };
  request->not_mounted_since.push_back(stored_since(text_b, tree_b));
  for (size_t i = 0; i < texts_more.size(); ++i)
    request->not_mounted_since.push_back(stored_since(texts_more[i], request->more_backups[i]));
  // A directory that is missing, not a folder or unreadable is refused
  // before anything is scanned or removed: an unmounted backup disk keeps
  // its rows, and no empty tree reads as "nothing missing".
  std::string refused;
  for (Side side : kBothSides) {
    const bool stored = side == Side::kB && request->not_mounted_since[0] != 0;
    const std::string why = stored ? std::string() : RefusedRoot(side, side == Side::kA ? text_a : text_b);
    if (!why.empty()) refused += why + "\r\n";
    std::string error;
    for (const std::string& pattern : dialog->GetExclusionPatterns(side)) {
      if (!request->exclusions.sides[SideIndex(side)].Add(pattern, &error))
        refused += std::string("Directory ") + SideLetter(side) + ": " + error + "\r\n";
    }
  }
  for (size_t i = 0; i < request->more_backups.size(); ++i) {
    const std::string why =
        request->not_mounted_since[i + 1] != 0 ? std::string() : RefusedRoot(Side::kB, texts_more[i]);
    if (!why.empty()) refused += why + "\r\n";
  }
  if (refused.empty()) {
    const std::string problem = BackupsProblem(tree_a, tree_b, request->more_backups);
    if (!problem.empty()) refused += "Directory B: " + problem + "\r\n";
  }
  searches.refused = !refused.empty();
  if (searches.refused) {
    LogPrintf(dialog, "%s", refused.c_str());
    ShowMessageBox("Cannot search", refused);
    if (SingleSearch()) dialog->RequestClose();
    return false;
  }
  request->directory_a = tree_a;
  request->directory_b = tree_b;
  request->more_scans.resize(request->more_backups.size());
  request->replaces_running_search = RunningWorkerCount() > 0;
  searches.clear_pending = false;  // this search empties the catalogue, if asked
  request->nested = NestedTreesText(request->directory_a, request->directory_b);
  // Every worker of the earlier search sees the stop request at its next
  // safe point; the new workers wait for them before they begin. Its
  // counters go at once, and a stopped worker writes nothing more into the
  // window.
  BeginNewSearchGeneration();
  dialog->ResetStatusFields();
  dialog->SetSearchSubject(RequestSubject(*request));
  search->NoteTrees(request->directory_a, request->directory_b, request->more_backups);
  ResetCatalogueFailures();
  ResetUnreadItems();
  {
    MutexLock lock(&searches.handover_mutex);
    searches.latest = search;
    for (size_t side = 0; side < searches.scan_threads.size(); ++side) {
      searches.scan_threads[side].reset();
      searches.scan_busy[side] = 0;
    }
    searches.compare_thread.reset();
  }
  // Both flags are up before either worker starts, so a scan that ends at
  // once cannot mistake the other side for finished.
  searches.scan_busy[0] = 1;
  searches.scan_busy[1] = 1;
  for (Side side : kBothSides) {
    WorkerHandlePtr handle = StartScanWorker(side, dialog, search);
    if (handle->ended && handle->end == WorkerEnd::kRefused) {
      AbandonRefusedSearch(dialog);
      return false;
    }
    MutexLock lock(&searches.handover_mutex);
    searches.scan_threads[SideIndex(side)] = handle;
  }
  return true;
}

void DoClearCatalogue(WindowOps* dialog) {
  // A search of this process starts again on an empty catalogue.
  const bool searching = RunningWorkerCount() > 0;
  if (searching && DoScanDir(dialog, true)) return;
  // No other search: emptied at once, so a GO pressed right after finds it
  // empty.
  if (!searching) {
    if (std::shared_ptr<void> search_lock = LockCatalogueForSearch([] { return true; }, nullptr)) {
      ClearCatalogue();
      return;
    }
  }
  // Otherwise a worker of its own waits for the other search (and ends any
  // left of this process's), then empties the catalogue; a search started
  // meanwhile empties it first instead.
  searches.clear_pending = true;
  BeginNewSearchGeneration();
  StartWorker([dialog]() {
    if (!WaitForEarlierWorkers()) return WorkerEnd::kStopped;
    std::shared_ptr<void> search_lock = LockCatalogueForSearch(
        StopRequested, [dialog]() { LogPrintf(dialog, "Waiting for another Varnotel search to finish\r\n"); });
    if (!search_lock) return WorkerEnd::kStopped;  // the new search empties it
    if (searches.clear_pending.exchange(false)) ClearCatalogue();
    return WorkerEnd::kDone;
  });
}

WorkerEnd ScanWorker(WorkOrder order) {
  if (!order) return WorkerEnd::kNoOrder;
  const Side side = order->side;
  if (!WaitForEarlierWorkers()) return WorkerEnd::kStopped;
  WindowOps* dialog = order->dialog;
  if (!order->search) return WorkerEnd::kNoOrder;
  Search& search = *order->search;
  SearchRequest& request = search.request;
  std::call_once(request.started, [&] {
    dialog->ResetStatusFields();
    LogRequest(dialog, request);
  });
  dialog->RefreshLayout();
  const std::string& directory = side == Side::kA ? request.directory_a : request.directory_b;
  std::shared_ptr<void> search_lock = LockCatalogueForSearch(StopRequested, [dialog]() {
    LogPrintf(dialog, "Waiting for another Varnotel search to finish\r\n");
    if (SingleSearch()) std::fputs("varnotel: waiting for another Varnotel search to finish\n", stderr);
  });
  if (!search_lock) return WorkerEnd::kStopped;
  if (request.clear_catalogue_first) std::call_once(request.cleared, ClearCatalogue);
  if (StopRequested()) return WorkerEnd::kStopped;
  if (side != Side::kB || request.not_mounted_since[0] == 0)
    LogPrintf(dialog, "Processing dir %s.\r\n", EscapeName(directory).c_str());
  SideScan& scan = request.scans[SideIndex(side)];
  scan.exclusions = &request.exclusions.Of(side);
  // Side B's further backups are scanned beside it, on helpers of this
  // worker that it waits for.
  std::optional<MoreBackupScans> more_scans;
  if (side == Side::kB && !request.more_backups.empty()) more_scans.emplace(dialog, &search);
  const bool stored = side == Side::kB && request.not_mounted_since[0] != 0;
  const bool scanned = stored || ScanTree(search, side, directory, dialog, &scan);
  const bool more_scanned = !more_scans || more_scans->Join();
  if (!scanned || !more_scanned) return WorkerEnd::kStopped;

  auto compare_order = std::make_unique<CPathDirsAndHwnd>();
  compare_order->dialog = dialog;
  compare_order->search = order->search;
  compare_order->search_lock = search_lock;
  MutexLock lock(&searches.handover_mutex);
  if (StopRequested()) return WorkerEnd::kStopped;
  searches.scan_busy[SideIndex(side)] = 0;
  if (searches.scan_busy[SideIndex(OtherSide(side))] != 0) return WorkerEnd::kDone;
  if (!searches.compare_body) return WorkerEnd::kDone;
  auto shared = std::make_shared<WorkOrder>(std::move(compare_order));
  CompareWorkerBody body = searches.compare_body;
  searches.compare_thread = StartWorker([shared, body]() { return body(std::move(*shared)); });
  const bool refused = searches.compare_thread->ended && searches.compare_thread->end == WorkerEnd::kRefused;
  lock.Unlock();  // the box waits for the window thread, which may want the lock
  if (refused) AbandonRefusedSearch(dialog);
  return WorkerEnd::kDone;
}

void ResetScanWorkersForTest() {
  MutexLock lock(&searches.handover_mutex);
  searches.latest.reset();
  searches.scan_threads = {};
  searches.compare_thread.reset();
  searches.scan_busy[0] = 0;
  searches.scan_busy[1] = 0;
  searches.more_backups.clear();
  searches.copies_asked = 1;
}

}  // namespace varnotel
