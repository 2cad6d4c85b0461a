#include "scan/search.h"

#include <algorithm>

#include "log/log.h"
#include "scan/tree_scan.h"

namespace varnotel {
void Search::NoteTrees(const std::string& tree_a, const std::string& tree_b, const std::vector<std::string>& more) {
  bool apart = TreesApart(tree_a, tree_b);
  for (size_t i = 0; i < more.size(); ++i) {
    apart = apart && TreesApart(tree_a, more[i]) && TreesApart(tree_b, more[i]);
    for (size_t k = 0; k < i; ++k) apart = apart && TreesApart(more[k], more[i]);
  }
  MutexLock lock(&phase_mutex_);
  trees_apart_ = apart;
  trees_ = {tree_a, tree_b};
  more_apart_ = apart ? more : std::vector<std::string>();
}

bool Search::WalksTreeApartLocked(Side side, const std::string& tree_path) {
  if (!trees_apart_) return false;
  if (tree_path == trees_[SideIndex(side)]) return true;
  return side == Side::kB && std::find(more_apart_.begin(), more_apart_.end(), tree_path) != more_apart_.end();
}

bool Search::WalksTreeApart(Side side, const std::string& tree_path) {
  MutexLock lock(&phase_mutex_);
  return WalksTreeApartLocked(side, tree_path);
}

std::string Search::TreeInside(Side side, const std::string& tree_path) {
  MutexLock lock(&phase_mutex_);
  const std::string& other = trees_[SideIndex(OtherSide(side))];
  return !other.empty() && other != tree_path && PathWithin(other, tree_path) ? other : std::string();
}

// The path index dropped for the file phase is built again before the
// commit. A catalogue without it would make every later scan read the whole
// table for each directory: a build that fails takes the transaction, and
// the scan's rows, back with it (reported as a refused write, like a
// failed commit), and later scans keep the index up to date row by row.
void Search::RebuildPathIndex(sqlite3* db) {
  if (!path_index_deferred_) return;
  path_index_deferred_ = false;
  LogPrintf(LogWindow(), "Indexing the catalogue\r\n");
  ConnectionLock lock(db);
  const int rc = RetryOwnWork(CreatePathIndex, IsBusyCode);
  if (rc == SQLITE_OK) return;
  NotePathIndexRebuildFailed();
  NoteCatalogueFailure("Building the path index", rc);
  transaction_.reset();  // rolled back
  NoteCatalogueFailure("Committing the scan", rc);
}

void Search::CommitShared() {
  sqlite3* db = CatalogueConnection();
  file_phase_seen_ = false;
  // The check of the catalogue, run beside the walks, has the last word:
  // the rows of a damaged file are not committed (it is kept aside as it
  // was), and the comparison starts over with a fresh one. The same for
  // damage a statement of the scans met.
  if (const std::string problem = CatalogueCheckProblem(); !problem.empty()) NoteCatalogueDamage(problem);
  if (!CatalogueDamage().empty() || db == nullptr) {
    path_index_deferred_ = false;
    transaction_.reset();  // rolled back
    return;
  }
  RebuildPathIndex(db);
  if (!transaction_) return;
  // A commit refused while another thread's statement is still running is
  // tried again: giving up on it would lose the whole scan. A commit that
  // failed and rolled the transaction back (a full disk) lost the scan's
  // rows: that is reported.
  const Status committed = transaction_->Commit(Transaction::Wait::kWhileOpen);
  transaction_.reset();
  if (!committed.ok()) NoteCatalogueFailure("Committing the scan", committed.code());
}

void Search::EnterPhase() {
  MutexLock lock(&phase_mutex_);
  if (sides_in_phase_++ != 0) return;
  // No move of rows is under way while no side is in its phase.
  rows_moving_.store(0);
  // Without the transaction every row would be committed on its own: slow,
  // but not wrong; a refused BEGIN (a locked catalogue) is still counted.
  // One left open on the connection by other work is not joined: these
  // rows are committed by this phase alone.
  sqlite3* db = CatalogueConnection();
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) {
    NoteCatalogueFailure("Beginning the scan", SQLITE_ERROR);
    return;
  }
  transaction_.emplace(db);
  if (!transaction_->ok()) NoteCatalogueFailure("Beginning the scan", transaction_->begun().code());
}

void Search::LeavePhase() {
  MutexLock lock(&phase_mutex_);
  if (--sides_in_phase_ == 0) CommitShared();
}

// A first search into an empty catalogue inserts every row of both trees.
// Keeping the path index up to date row by row costs about as much as
// inserting the rows; building it once before the commit costs far less.
// Nothing needs it meanwhile: the catalogue had no row and the trees lie
// apart, so no directory of this file phase has rows to look up (none are
// read), none is entered by both sides, and the sweep has nothing to
// remove.
bool Search::EnterFilePhase(Side side, const std::string& tree_path) {
  MutexLock lock(&phase_mutex_);
  const bool apart = WalksTreeApartLocked(side, tree_path);
  sqlite3* db = CatalogueConnection();
  if (file_phase_seen_) {
    if (path_index_deferred_ && !apart && db != nullptr) {
      // The other side already records without the index, and this one
      // needs it: it is built now, over the rows so far.
      ConnectionLock connection(db);
      if (CreatePathIndex() == SQLITE_OK) path_index_deferred_ = false;
      return false;
    }
    return path_index_deferred_ && apart;
  }
  file_phase_seen_ = true;
  path_index_deferred_ = false;
  if (!apart || PathIndexRebuildFailed() || db == nullptr) return false;
  ConnectionLock connection(db);
  if (sqlite3_get_autocommit(db) != 0 || !CatalogueHasNoFiles()) return false;
  path_index_deferred_ = DropPathIndex() == SQLITE_OK;
  return path_index_deferred_;
}

void Search::NoteDirectoryEntered(const std::string& dirpath) {
  MutexLock lock(&entered_mutex_);
  ++entered_[dirpath];
}

int Search::DirectoryEntered(const std::string& dirpath) {
  MutexLock lock(&entered_mutex_);
  auto it = entered_.find(dirpath);
  return it == entered_.end() ? 0 : it->second;
}

void Search::KeepRecordedFileCount(const std::string& tree_path, int64_t count) {
  MutexLock lock(&counts_mutex_);
  recorded_counts_[tree_path] = count;
}

std::optional<int64_t> Search::TakeRecordedFileCount(const std::string& tree_path) {
  MutexLock lock(&counts_mutex_);
  auto it = recorded_counts_.find(tree_path);
  if (it == recorded_counts_.end()) return std::nullopt;
  const int64_t count = it->second;
  recorded_counts_.erase(it);
  return count;
}

void Search::StartScansOver() {
  {
    MutexLock lock(&entered_mutex_);
    entered_.clear();
  }
  {
    MutexLock lock(&counts_mutex_);
    recorded_counts_.clear();
  }
  std::vector<SameFileOfA> linked;
  std::vector<std::string> shared_folders;
  same_files.Take(&linked, &shared_folders);
}


}  // namespace varnotel
