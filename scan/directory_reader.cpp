#include "scan/directory_reader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "log/log.h"
#include "log/unread.h"
#include "platform/file_state.h"
#include "platform/file_system_kind.h"
#include "scan/look_ahead.h"
#include "scan/same_files.h"
#include "scan/search.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/worker.h"
#include "platform/mutex.h"
#include "scan/tree_scan.h"

namespace varnotel {


namespace {

struct Frame {
  std::string path;     // without a final '/', except the file-system root
  std::string dirpath;  // path with a final '/', as the catalogue stores it
  std::string name;  // name in the parent; empty for the root
  std::string relative;  // path below the root; empty for the root
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  bool inodes_unstable = false;  // its file system makes up inode numbers
  bool state_unproven = false;   // its file system keeps no change time of its own
  std::vector<DirectoryEntry> entries;
  size_t next = 0;
  int result = 0;
  // The directory's rows, shared with the recording of its
  // files, which may still be under way when the walk has left it.
  std::shared_ptr<DirectoryRows> known = std::make_shared<DirectoryRows>();
  std::vector<FoundFile> pending;  // files not yet recorded
  std::vector<std::string> kept_excluded;  // keep_rows: excluded files whose rows stay
  // The folder as the look-ahead knows it, and what its
  // helpers read of it.
  LookAhead::Folder* ahead = nullptr;
  LookAhead::Found found;
};

// Files of one directory recorded together, under one hold of the
// connection; a bound keeps a stop request answered within one batch.
constexpr size_t kRecordBatch = 256;

// Lines of a walk's progress logged together: at most this many, and none
// held back for longer than this.
constexpr size_t kLinesAtOnce = 512;
constexpr uint32_t kLinesEveryMs = 20;

std::string WithFinalSlash(const std::string& directory) {
  return directory.size() > 0 && directory.back() == '/' ? directory : directory + "/";
}

// The recording of a walk's files, in the order the walk hands it over:
// on a thread of its own when the walk records into an empty catalogue, so
// that listing and examining the next directories goes on while the rows
// of the last ones are written (the two sides' rows are written one
// directory at a time, through the one connection); else, and when no
// thread can be had, at once.
class RecordingLine {
 public:
  explicit RecordingLine(bool own_thread) {
    if (!own_thread) return;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  ~RecordingLine() { Finish(); }
  RecordingLine(const RecordingLine&) = delete;
  RecordingLine& operator=(const RecordingLine&) = delete;

  // Runs job after every job handed over before it. Waits while the
  // recording is far behind, until it has caught up by half: a walk that
  // is faster than its recording would otherwise hand over one job, and be
  // woken for the next, for every job recorded.
  void Submit(std::function<void()> job) {
    if (!thread_.joinable()) return job();
    bool was_idle = false;
    {
      MutexLock lock(&mutex_);
      if (jobs_.size() >= kJobsWaiting) {
        walk_waits_ = true;
        while (jobs_.size() > kJobsWaiting / 2) changed_.Wait(&mutex_);
        walk_waits_ = false;
      }
      was_idle = jobs_.empty();
      jobs_.push_back(std::move(job));
    }
    if (was_idle) changed_.SignalAll();
  }

  // Returns once every job handed over has run; with abandon, those not
  // begun yet are dropped instead (a stopped walk records no more).
  void Finish(bool abandon = false) {
    if (!thread_.joinable()) return;
    {
      MutexLock lock(&mutex_);
      if (abandon) jobs_.clear();
      ending_ = true;
    }
    changed_.SignalAll();
    thread_.join();
  }

 private:
  static constexpr size_t kJobsWaiting = 64;

  void Run() {
    MutexLock lock(&mutex_);
    for (;;) {
      while (jobs_.empty() && !ending_) changed_.Wait(&mutex_);
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      const bool wake_walk = walk_waits_ && jobs_.size() == kJobsWaiting / 2;
      lock.Unlock();
      if (wake_walk) changed_.SignalAll();
      job();
      lock.Lock();
    }
  }

  Mutex mutex_;
  CondVar changed_;  // signalled under mutex_
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool ending_ GUARDED_BY(mutex_) = false;
  bool walk_waits_ GUARDED_BY(mutex_) = false;  // Submit waits for room
  std::thread thread_;
};

// The lines of a walk's progress, and the texts of its fields, logged and
// written a few hundred at a time: a line at a time, the two walks of a
// search would take turns at the log for every folder. None waits longer
// than kLinesEveryMs: a helper thread of the walk's worker writes what has
// waited that long (a walk may spend minutes in one folder of a slow
// share). Any thread.
class PendingLines {
 public:
  PendingLines(WindowOps* dialog, Side side) : dialog_(dialog), side_(side) {
    try {
      watcher_ = StartWorkerHelper([this] { Watch(); });
    } catch (const std::system_error&) {
      // No thread to be had: what waits is written with the next line.
    }
  }
  ~PendingLines() {
    {
      MutexLock lock(&mutex_);
      ending_ = true;
    }
    changed_.SignalAll();
    if (watcher_.joinable()) watcher_.join();
    Write();
  }
  PendingLines(const PendingLines&) = delete;
  PendingLines& operator=(const PendingLines&) = delete;

  // Lines, and the fields' texts as of the last of them (each nullopt: as
  // they were).
  void Add(std::vector<std::string>* lines, std::optional<std::string> directories,
           std::optional<std::string> files) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    lines_.insert(lines_.end(), std::make_move_iterator(lines->begin()), std::make_move_iterator(lines->end()));
    lines->clear();
    if (directories) directories_ = std::move(directories);
    if (files) files_ = std::move(files);
    if (lines_.size() >= kLinesAtOnce || GetTickCount() - written_at_ >= kLinesEveryMs || !watcher_.joinable())
      WriteLocked();
  }
  // Writes what waits, now: before a line logged on its own.
  void Write() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    WriteLocked();
  }

 private:
  // The log's and the window's locks are taken inside this one, never the
  // other way round.
  void WriteLocked() REQUIRES(mutex_) {
    written_at_ = GetTickCount();
    if (!lines_.empty()) LogLines(LogWindow(), lines_);
    lines_.clear();
    if (directories_) dialog_->SetFieldText(DirsDoneWindow(side_), *directories_);
    if (files_) dialog_->SetFieldText(FilesWindow(side_), *files_);
    directories_.reset();
    files_.reset();
  }
  void Watch() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    while (!ending_) {
      changed_.WaitFor(&mutex_, std::chrono::milliseconds(kLinesEveryMs));
      const bool waiting = !lines_.empty() || directories_ || files_;
      if (waiting && GetTickCount() - written_at_ >= kLinesEveryMs) WriteLocked();
    }
  }

  WindowOps* const dialog_;
  const Side side_;
  Mutex mutex_;
  CondVar changed_;  // signalled under mutex_ when the walk ends
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
  std::optional<std::string> directories_ GUARDED_BY(mutex_);
  std::optional<std::string> files_ GUARDED_BY(mutex_);
  uint32_t written_at_ GUARDED_BY(mutex_) = GetTickCount();
  bool ending_ GUARDED_BY(mutex_) = false;
  std::thread watcher_;  // set before any other thread may see this
};

unsigned char TypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // FIFO, socket, device: never read
}

// A folder's line of a walk's log: the files counted or recorded so far.
std::string DirectoryDoneLine(int files, int known, const std::string& path) {
  char counts[64];
  std::snprintf(counts, sizeof counts, "Added %d (%d) files in directory ", files, known);
  return counts + EscapeName(path) + "\r\n";
}

// The line of an entry that could not be examined.
void LogSkipped(Side side, const std::string& path, int error) {
  LogPrintf(LogWindow(), "%c - Skipped %s: %s\r\n", SideLetter(side), EscapeName(path).c_str(),
            ErrorText(error).c_str());
}

std::string FilesFieldText(int files, int known) { return std::to_string(files) + " (" + std::to_string(known) + ")"; }

// What both walks of a tree decide alike about the entries of its folders.
// Any thread.
class EntryRules {
 public:
  EntryRules(Side side, const std::string& root, const WalkExclusions& exclusions)
      : side_(side),
        root_(root),
        exclusions_(exclusions.patterns != nullptr && !exclusions.patterns->empty() ? exclusions.patterns : nullptr) {
    struct stat st {};
    std::string database = CatalogueFilePath();
    if (database.empty()) return;
    if (Sys().fstatat(AT_FDCWD, database.c_str(), &st, 0) == 0) {
      database_dev_ = st.st_dev;
      database_ino_ = st.st_ino;
    }
    std::string folder = database.substr(0, database.rfind('/'));
    if (Sys().fstatat(AT_FDCWD, folder.c_str(), &st, 0) == 0) {
      folder_dev_ = st.st_dev;
      folder_ino_ = st.st_ino;
      know_folder_ = true;
    }
  }

  const std::string& root() const { return root_; }

  // A link of Directory B whose target lies outside B: not followed (B's
  // data is what B holds). Asked for entries whose type is a link or not
  // known.
  bool LinkLeavesTree(int dir_fd, const DirectoryEntry& entry) const {
    return side_ == Side::kB && IsLink(dir_fd, entry) && LeadsOutsideRoot(dir_fd, entry.name);
  }

  // A regular file of the folder (device dev, inode ino) that is not one
  // of the tree's files: "Thumbs.db", the catalogue's own files, and what
  // an unfinished Copy left in the backup.
  bool NotTreeFile(dev_t dev, ino_t ino, const std::string& name) const {
    if (name == "Thumbs.db" || (side_ == Side::kB && IsCopyTemporaryName(name))) return true;
    if (!know_folder_ || dev != folder_dev_ || ino != folder_ino_) return false;
    return name == "Varnotel.sqlite" || name.rfind("Varnotel.sqlite-", 0) == 0;
  }

  // The catalogue itself, reached under another name.
  bool IsCatalogue(const struct stat& st) const { return st.st_dev == database_dev_ && st.st_ino == database_ino_; }

  // What a walk does with an entry of a folder (open as dir_fd, device
  // dev, inode ino, at below relative to the root).
  enum class Kind {
    kLeavesTree,      // a link of B to outside B: not followed
    kUnexamined,      // a link or an entry of no known type that could not be examined (error)
    kFolder,          // entered
    kExcludedFolder,  // left out by the patterns
    kFile,            // a file of the tree
    kExcludedFile,    // left out by the patterns
    kNone,            // "." and "..", what is no folder and no regular file, a name no walk counts
  };
  struct Decided {
    Kind kind = Kind::kNone;
    int error = 0;              // kUnexamined
    bool examined = false;      // st holds the entry's state, links followed
    struct stat st {};
  };
  Decided Decide(int dir_fd, dev_t dev, ino_t ino, const std::string& below, const DirectoryEntry& entry) const {
    Decided decided;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      if (LinkLeavesTree(dir_fd, entry)) return {Kind::kLeavesTree};
      if (Sys().fstatat(dir_fd, entry.name.c_str(), &decided.st, 0) != 0) return {Kind::kUnexamined, errno};
      decided.examined = true;
      type = TypeOfMode(decided.st.st_mode);
    }
    if (type == DT_DIR) {
      if (entry.name == "." || entry.name == "..") decided.kind = Kind::kNone;
      else decided.kind = ExcludedBelow(below, entry.name, true) ? Kind::kExcludedFolder : Kind::kFolder;
    } else if (type == DT_REG && !NotTreeFile(dev, ino, entry.name)) {
      decided.kind = ExcludedBelow(below, entry.name, false) ? Kind::kExcludedFile : Kind::kFile;
    }
    return decided;
  }

  // Whether the patterns leave out the entry name of the folder at below
  // (relative to the root).
  bool ExcludedBelow(const std::string& below, const std::string& name, bool folder) const {
    if (exclusions_ == nullptr) return false;
    // The path below the root is made only for the patterns that need it.
    std::string relative;
    if (exclusions_->NeedsRelativePath()) relative = below.empty() ? name : below + "/" + name;
    return folder ? exclusions_->ExcludesFolder(relative, name) : exclusions_->ExcludesFile(relative, name);
  }

 private:
  static bool IsLink(int dir_fd, const DirectoryEntry& entry) {
    if (entry.type == DT_LNK) return true;
    struct stat st {};
    return Sys().fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // True when the link name in the folder resolves to a place outside the
  // tree's root. A dangling link is left to the caller's examination.
  bool LeadsOutsideRoot(int dir_fd, const std::string& name) const {
    UniqueFd fd(Sys().openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC, 0));
    if (!fd.valid()) return false;
    std::string target = DescriptorPath(fd.get());
    if (target.empty()) return true;  // cannot tell: not followed
    return !PathWithin(target, root_);
  }

  const Side side_;
  const std::string root_;
  const ExclusionSet* const exclusions_;  // nullptr: nothing is left out
  dev_t database_dev_ = 0;
  ino_t database_ino_ = 0;
  dev_t folder_dev_ = 0;
  ino_t folder_ino_ = 0;
  bool know_folder_ = false;
};

// The record walk: depth first, entries in listing order.
class Walker {
 public:
  Walker(Side side, const std::string& root, WindowOps* dialog, FileRecorder* recorder, WalkCounts* counts,
         const WalkExclusions& exclusions)
      : side_(side),
        dialog_(dialog),
        recorder_(recorder),
        counts_(counts),
        rules_(side, root, exclusions),
        keep_excluded_rows_(exclusions.keep_rows),
        recording_(recorder->RowsAllNew()) {}

  ~Walker() {
    for (Frame& frame : frames_) CloseFrame(&frame);
  }

  int Run() {
    const std::string& root = rules_.root();
    StartLookAhead();
    Frame frame;
    frame.path = root;
    UniqueFd fd(root.empty() ? -1 : OpenAnyLength(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
      MarkSearchIncomplete();
      frame.result = root.empty() ? ENOENT : errno;
      NoteUnreadItem(side_, root, ErrorText(frame.result));
      ReportError(frame.result, "FindFirstFileW", true, root);
    } else {
      OpenedFrame(&frame, std::move(fd));
    }
    frames_.push_back(std::move(frame));
    int root_result = 0;
    while (!frames_.empty()) {
      if (StopRequested()) {
        recording_.Finish(true);
        pending_lines_.Write();
        counts_->stopped = true;
        return 0;
      }
      Frame& top = frames_.back();
      if (top.next >= top.entries.size()) {
        root_result = FinishFrame();
        continue;
      }
      if (!EnsureOpen(frames_.size() - 1)) continue;
      HandleEntry(frames_.back().entries[frames_.back().next++]);
    }
    recording_.Finish();
    pending_lines_.Write();
    if (!linked_of_b_.empty()) recorder_->search().same_files.NoteLinkedFilesOfB(linked_of_b_);
    return root_result;
  }

 private:
  // The helpers of a record walk. Where another scan of the search may
  // enter this tree's folders, the walk reads their rows and lists them
  // itself, after the other scan's writes; else the helpers do, through
  // connections of their own while the rows are as last committed.
  void StartLookAhead() {
    LookAhead::Reach reach = LookAhead::Reach::kStates;
    if (recorder_->RowsAllNew()) reach = LookAhead::Reach::kNoRows;
    else if (recorder_->search().WalksTreeApart(side_, rules_.root())) reach = LookAhead::Reach::kRows;
    Search* search = &recorder_->search();
    look_ahead_.emplace(
        LookAheadHelpers(search->request.Walks()), reach,
        [this](const std::string& relative, const std::string& name) {
          return !rules_.ExcludedBelow(relative, name, true);
        },
        [search] { return search->RowsAsCommitted(); });
  }

  // Lists an opened directory into frame; the frame keeps the descriptor.
  void OpenedFrame(Frame* frame, UniqueFd fd) {
    frame->dirpath = WithFinalSlash(frame->path);
    frame->fd = std::move(fd);
    ++open_count_;
    struct stat st {};
    if (Sys().fstat(frame->fd.get(), &st) == 0) {
      frame->dev = st.st_dev;
      frame->ino = st.st_ino;
    }
    if (frame->ino != 0)
      recorder_->search().same_files.NoteFolderIdentity(side_, {frame->dev, frame->ino}, frame->dirpath);
    frame->inodes_unstable = InodesAreUnstable(frame->fd.get());
    frame->state_unproven = recorder_->RechecksUnproven() && KeepsNoChangeTime(frame->fd.get());
    // The rows are read before the listing (here, or by the look-ahead's
    // helper): a row that the listing then lacks belongs to a file that
    // was gone when the directory was listed.
    int error = 0;
    if (frame->found.listed) {
      recorder_->TakeDirectory(frame->dirpath, std::move(frame->found.rows), frame->known.get());
      frame->entries = std::move(frame->found.entries);
    } else {
      recorder_->LoadDirectory(frame->dirpath, frame->known.get());
      error = Sys().list_directory(frame->fd.get(), &frame->entries);
      if (!frame->found.states)
        frame->ahead = look_ahead_->Listed(frame->ahead, frame->path, frame->relative, frame->entries);
    }
    if (error != 0) {
      pending_lines_.Write();
      MarkSearchIncomplete();
      frame->result = error;
      NoteUnreadItem(side_, frame->path, ErrorText(error));
      ReportError(error, "FindFirstFileW", true, frame->path);
    }
  }

  void CloseFrame(Frame* frame) {
    if (!frame->fd.valid()) return;
    frame->fd.reset();
    --open_count_;
  }

  void HandleEntry(const DirectoryEntry& entry) {
    Frame& dir = frames_.back();
    const EntryRules::Decided decided = rules_.Decide(dir.fd.get(), dir.dev, dir.ino, dir.relative, entry);
    switch (decided.kind) {
      case EntryRules::Kind::kLeavesTree:
        pending_lines_.Write();
        LogPrintf(LogWindow(), "B - Not followed: %s leads outside Directory B\r\n",
                  EscapeName(JoinPath(dir.path, entry.name)).c_str());
        return;
      case EntryRules::Kind::kUnexamined:
        Skipped(dir, entry.name, decided.error, entry.type == DT_LNK);
        return;
      case EntryRules::Kind::kFolder:
        EnterDirectory(entry.name);
        return;
      case EntryRules::Kind::kExcludedFolder:
        ++counts_->excluded.folders;
        return;
      case EntryRules::Kind::kExcludedFile:
        CountExcludedFile(&dir, entry.name, decided.examined ? &decided.st : nullptr);
        return;
      case EntryRules::Kind::kNone:
        return;
      case EntryRules::Kind::kFile:
        break;
    }
    struct stat st = decided.st;
    bool have_stat = decided.examined;
    if (!have_stat && dir.found.states) {
      if (const struct stat* found = dir.found.files.Find(entry.name)) {
        st = *found;
        have_stat = true;
      }
    }
    if (!have_stat && Sys().fstatat(dir.fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Skipped(dir, entry.name, errno, false);
      return;
    }
    if (!S_ISREG(st.st_mode) || rules_.IsCatalogue(st)) return;
    if (st.st_nlink > 1) {
      const FileIdentity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      // A backup of hard-linked snapshots links every file: B's are noted
      // together at the walk's end, and without their paths.
      if (side_ == Side::kB) {
        linked_of_b_.push_back(id);
      } else {
        recorder_->search().same_files.NoteLinkedFile(side_, id, JoinPath(dir.path, entry.name));
      }
    }
    dir.pending.push_back({entry.name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                           StateOf(st), !dir.inodes_unstable, !dir.state_unproven});
    if (dir.pending.size() >= kRecordBatch) RecordPending(&dir);
  }

  // An entry that could not be examined is logged; unless it vanished (or
  // is a link to nothing), the search cannot be complete without it.
  void Skipped(const Frame& dir, const std::string& name, int error, bool link) {
    const std::string path = JoinPath(dir.path, name);
    pending_lines_.Write();
    LogSkipped(side_, path, error);
    if (error == ENOENT || (link && error == ELOOP)) return;
    MarkSearchIncomplete();
    NoteUnreadItem(side_, path, ErrorText(error));
  }

  // An excluded file is counted with its bytes; its row stays only when
  // another scan decides it.
  void CountExcludedFile(Frame* dir, const std::string& name, const struct stat* known) {
    struct stat st {};
    if (known != nullptr) st = *known;
    else if (Sys().fstatat(dir->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) st.st_size = 0;
    ++counts_->excluded.files;
    counts_->excluded.bytes += static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    if (keep_excluded_rows_) dir->kept_excluded.push_back(name);
  }

  // Hands the files found so far in dir, in listing order, to the
  // recording.
  void RecordPending(Frame* dir) {
    if (dir->pending.empty()) return;
    auto files = std::make_shared<std::vector<FoundFile>>(std::move(dir->pending));
    dir->pending.clear();
    recording_.Submit([this, known = dir->known, files] { RecordFiles(known.get(), *files); });
  }

  // Records files of the directory of known and reports progress for each
  // as it would have been reported file by file. The recording's side.
  void RecordFiles(DirectoryRows* known, const std::vector<FoundFile>& files) {
    recorder_->RecordFiles(rules_.root(), known, files, &results_);
    for (size_t i = 0; i < results_.size(); ++i) {
      if (results_[i] != Recorded::kInserted && results_[i] != Recorded::kUpdated) continue;
      if (files[i].size > 0) ++counts_->nonempty;
      counts_->bytes += static_cast<uint64_t>(files[i].size);
    }
    // The search's count of files recorded takes the batch at once (every
    // scan of the search adds to it), each file's place in it kept.
    uint32_t place = recorder_->search().files_recorded.fetch_add(static_cast<uint32_t>(results_.size()));
    for (Recorded result : results_) Counted(result, place++);
    ReportProgress();
  }

  // Every tenth file recorded (by either side) is a progress report. The
  // files of a folder are recorded together, so their reports are made
  // together: the field shows the last, and the lines are logged at once.
  // place: the file's in the search's count.
  void Counted(Recorded result, uint32_t place) {
    if (result == Recorded::kInserted) ++counts_->files;
    if (result == Recorded::kUpdated) ++counts_->known;
    if (place % 10 != 0) return;
    int files = counts_->files + counts_->known;
    uint32_t elapsed = recorder_->search().ScanElapsed(side_);
    uint32_t speed = static_cast<uint32_t>(files) * 1000u / elapsed;
    char line[96];
    std::snprintf(line, sizeof line, "%c - File Scan: Files: %d Time: %d Speed: %d\r\n", SideLetter(side_), files,
                  static_cast<int>(elapsed), static_cast<int>(speed));
    progress_lines_.emplace_back(line);
  }

  void ReportProgress() {
    if (progress_lines_.empty()) return;
    pending_lines_.Add(&progress_lines_, std::nullopt,
                       std::to_string(counts_->files) + " (" + std::to_string(counts_->known) + ")");
  }

  void EnterDirectory(const std::string& name) {
    RecordPending(&frames_.back());
    Frame child;
    child.path = JoinPath(frames_.back().path, name);
    child.name = name;
    child.relative = frames_.back().relative.empty() ? name : frames_.back().relative + "/" + name;
    UniqueFd fd(Sys().openat(frames_.back().fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd.valid()) {
      const int error = errno;
      pending_lines_.Write();
      MarkSearchIncomplete();
      child.result = error;
      if (child.result != ENOENT) NoteUnreadItem(side_, child.path, ErrorText(child.result));
      ReportError(child.result, "FindFirstFileW", true, child.path);
      frames_.push_back(std::move(child));
      return;
    }
    struct stat st {};
    if (Sys().fstat(fd.get(), &st) == 0) {
      for (const Frame& ancestor : frames_) {
        if (ancestor.dev == st.st_dev && ancestor.ino == st.st_ino) {
          pending_lines_.Write();
          LogPrintf(LogWindow(), "%c - Not entered, link cycle: %s leads back to %s\r\n", SideLetter(side_),
                    EscapeName(child.path).c_str(), EscapeName(ancestor.path).c_str());
          return;
        }
      }
    }
    child.ahead = look_ahead_->Enter(frames_.back().ahead, name, st.st_dev, st.st_ino, &child.found);
    OpenedFrame(&child, std::move(fd));
    frames_.push_back(std::move(child));
    if (open_count_ > kMaxOpenDirectories) {
      for (size_t i = 1; i + 1 < frames_.size(); ++i) {
        if (frames_[i].fd.valid()) {
          CloseFrame(&frames_[i]);
          break;
        }
      }
    }
  }

  // The summary lines and fields of a directory whose files are all
  // recorded.
  void ReportDirectoryDone(const std::string& path, int directories) {
    progress_lines_.push_back(DirectoryDoneLine(counts_->files, counts_->known, path));
    pending_lines_.Add(&progress_lines_, std::to_string(directories), FilesFieldText(counts_->files, counts_->known));
  }

  // Reopens the descriptor of frames_[index] when the budget closed it: from
  // its child through "..", else name by name from the nearest open
  // ancestor; the device and inode must be those of the first visit.
  bool EnsureOpen(size_t index) {
    Frame& frame = frames_[index];
    if (frame.fd.valid()) return true;
    UniqueFd fd;
    if (index + 1 < frames_.size() && frames_[index + 1].fd.valid())
      fd.reset(Sys().openat(frames_[index + 1].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!SameDirectory(fd, frame)) fd = ReopenByNames(index);
    if (!SameDirectory(fd, frame)) {
      const int error = fd.valid() ? ESTALE : errno;
      pending_lines_.Write();
      MarkSearchIncomplete();
      frame.result = error;
      frame.next = frame.entries.size();
      NoteUnreadItem(side_, frame.path, ErrorText(error));
      ReportError(error, "FindFirstFileW", true, frame.path);
      return false;
    }
    frame.fd = std::move(fd);
    ++open_count_;
    return true;
  }

  UniqueFd ReopenByNames(size_t index) {
    size_t base = index;
    while (base > 0 && !frames_[base].fd.valid()) --base;
    if (!frames_[base].fd.valid()) return UniqueFd();
    UniqueFd fd;
    for (size_t i = base + 1; i <= index; ++i) {
      const int parent = fd.valid() ? fd.get() : frames_[base].fd.get();
      fd = UniqueFd(Sys().openat(parent, frames_[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      if (!fd.valid()) return fd;
    }
    return fd;
  }

  static bool SameDirectory(const UniqueFd& fd, const Frame& frame) {
    struct stat st {};
    return fd.valid() && Sys().fstat(fd.get(), &st) == 0 && st.st_dev == frame.dev && st.st_ino == frame.ino;
  }

  // Summary of the directory on top, then back to its parent. Returns the
  // directory's result.
  int FinishFrame() {
    Frame& frame = frames_.back();
    RecordPending(&frame);
    recording_.Submit([this, known = frame.known, kept = std::move(frame.kept_excluded), path = frame.path,
                       directories = counts_->directories] {
      for (const std::string& name : kept) {
        if (DirectoryRows::Row* row = known->rows.Find(name)) row->seen = true;
      }
      recorder_->ForgetUnseen(known.get());
      ReportDirectoryDone(path, directories);
    });
    look_ahead_->Left(frame.ahead);
    size_t index = frames_.size() - 1;
    if (index > 0) EnsureOpen(index - 1);
    int result = frame.result;
    CloseFrame(&frame);
    frames_.pop_back();
    if (!frames_.empty()) {
      ++counts_->directories;
      frames_.back().result = result;
    }
    return result;
  }

  const Side side_;
  WindowOps* const dialog_;
  FileRecorder* const recorder_;
  WalkCounts* const counts_;
  const EntryRules rules_;
  const bool keep_excluded_rows_;
  std::vector<Frame> frames_;
  // The recording's side (see RecordingLine): the counts of recorded files
  // in counts_, and these.
  std::vector<Recorded> results_;
  // The recording's lines on their way to pending_lines_.
  std::vector<std::string> progress_lines_;
  PendingLines pending_lines_{dialog_, side_};  // before recording_, which hands it lines until it ends
  std::vector<FileIdentity> linked_of_b_;  // files of B with more than one link
  size_t open_count_ = 0;
  std::optional<LookAhead> look_ahead_;  // its helpers test the exclusions, and end before rules_ goes
  RecordingLine recording_;  // last: ends, and waits for its jobs, before the rest goes
};


// The first walk, which counts a tree's folders and files for the totals of
// the window, on several threads: the folders found wait on one stack, and
// whichever thread is free lists the one found last, so that few wait at a
// time. A waiting folder keeps its parent's descriptor open (shared by its
// siblings) and is opened from it, as the record walk opens it; past a
// budget of descriptors it is opened by its path instead. Every entry is
// decided as the record walk decides it. A folder's line is logged once its
// own entries are counted, with the totals of the whole tree so far.
class FolderCount {
 public:
  FolderCount(Side side, const std::string& root, WindowOps* dialog, WalkCounts* counts,
              const WalkExclusions& exclusions)
      : side_(side), counts_(counts), rules_(side, root, exclusions), lines_(dialog, side) {}

  void Run(unsigned helpers) {
    {
      MutexLock lock(&mutex_);
      waiting_.push_back(Waiting{rules_.root(), std::string(), std::string(), nullptr, nullptr});
    }
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        threads.push_back(StartWorkerHelper([this] { Work(); }));
      } catch (const std::system_error&) {
        break;  // fewer threads; with none, this one counts alone
      }
    }
    Work();
    for (std::thread& thread : threads) thread.join();
    lines_.Write();
    MutexLock lock(&mutex_);
    counts_->files = files_;
    counts_->directories = directories_;
    counts_->stopped = stopped_;
  }

 private:
  // A folder entered, for telling a link cycle: its identity, its parent's
  // visit, and the length of its path (its ancestors' paths are the starts
  // of a descendant's).
  struct Visit {
    dev_t dev;
    ino_t ino;
    const Visit* parent;
    size_t path_length;
  };
  // A folder found and not yet listed.
  struct Waiting {
    std::string path;      // without a final '/'
    std::string relative;  // below the root; empty for the root
    std::string name;      // in its parent; empty for the root
    std::shared_ptr<UniqueFd> parent_fd;  // nullptr: opened by its path
    const Visit* parent;                  // nullptr for the root
  };

  void Work() EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    for (;;) {
      while (waiting_.empty() && busy_ > 0 && !stopped_) changed_.Wait(&mutex_);
      if (waiting_.empty() || stopped_) break;
      Waiting folder = std::move(waiting_.back());
      waiting_.pop_back();
      ++busy_;
      lock.Unlock();
      Count(std::move(folder));
      lock.Lock();
      --busy_;
    }
    changed_.SignalAll();
  }

  void Count(Waiting folder) EXCLUDES(mutex_) {
    if (StopRequested()) return Stop();
    const bool root = folder.parent == nullptr;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    UniqueFd fd;
    if (folder.parent_fd) {
      fd.reset(Sys().openat(folder.parent_fd->get(), folder.name.c_str(), kFlags, 0));
    } else if (!folder.path.empty()) {
      fd.reset(OpenAnyLength(folder.path, kFlags));
    }
    const int open_error = folder.path.empty() ? ENOENT : errno;
    folder.parent_fd.reset();  // the parent's descriptor is held no longer for this one
    if (!fd.valid()) {
      lines_.Write();
      MarkSearchIncomplete();
      ReportError(open_error, "FindFirstFileW", true, folder.path);
      Totals totals;
      {
        MutexLock lock(&mutex_);
        totals = Tally(root, 0);
      }
      return Report(folder.path, totals);
    }
    struct stat st {};
    if (Sys().fstat(fd.get(), &st) != 0) st = {};
    for (const Visit* ancestor = folder.parent; ancestor != nullptr && st.st_ino != 0; ancestor = ancestor->parent) {
      if (ancestor->dev != st.st_dev || ancestor->ino != st.st_ino) continue;
      lines_.Write();
      LogPrintf(LogWindow(), "%c - Not entered, link cycle: %s leads back to %s\r\n", SideLetter(side_),
                EscapeName(folder.path).c_str(), EscapeName(folder.path.substr(0, ancestor->path_length)).c_str());
      return;
    }
    std::vector<DirectoryEntry> entries;
    const int error = Sys().list_directory(fd.get(), &entries);
    if (error != 0) {
      lines_.Write();
      MarkSearchIncomplete();
      ReportError(error, "FindFirstFileW", true, folder.path);
    }
    int files = 0;
    std::vector<Waiting> subfolders;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i % kEntriesBetweenStopChecks == kEntriesBetweenStopChecks - 1 && StopRequested()) return Stop();
      const DirectoryEntry& entry = entries[i];
      const EntryRules::Decided decided = rules_.Decide(fd.get(), st.st_dev, st.st_ino, folder.relative, entry);
      if (decided.kind == EntryRules::Kind::kFile) {
        ++files;
      } else if (decided.kind == EntryRules::Kind::kUnexamined) {
        lines_.Write();
        LogSkipped(side_, JoinPath(folder.path, entry.name), decided.error);
      } else if (decided.kind == EntryRules::Kind::kFolder) {
        std::string relative = folder.relative.empty() ? entry.name : folder.relative + "/" + entry.name;
        subfolders.push_back(
            Waiting{JoinPath(folder.path, entry.name), std::move(relative), entry.name, nullptr, nullptr});
      }
    }
    std::shared_ptr<UniqueFd> shared;
    if (!subfolders.empty() && descriptors_held_.fetch_add(1) < kMaxOpenDirectories) {
      shared = std::shared_ptr<UniqueFd>(new UniqueFd(std::move(fd)), [this](UniqueFd* held) {
        delete held;
        descriptors_held_.fetch_sub(1);
      });
    } else if (!subfolders.empty()) {
      descriptors_held_.fetch_sub(1);
    }
    fd.reset();
    Totals totals;
    {
      MutexLock lock(&mutex_);
      const Visit* visit = &visits_.emplace_back(Visit{st.st_dev, st.st_ino, folder.parent, folder.path.size()});
      for (Waiting& subfolder : subfolders) {
        subfolder.parent_fd = shared;
        subfolder.parent = visit;
        waiting_.push_back(std::move(subfolder));
      }
      totals = Tally(root, files);
    }
    if (!subfolders.empty()) changed_.SignalAll();
    Report(folder.path, totals);
  }

  // The tree's totals so far, once a folder's files are counted (none when
  // it could not be opened).
  struct Totals {
    int files = 0;
    int directories = 0;
  };
  Totals Tally(bool root, int files) REQUIRES(mutex_) {
    files_ += files;
    if (!root) ++directories_;
    return {files_, directories_};
  }

  // The folder's line, and the fields.
  void Report(const std::string& path, const Totals& totals) EXCLUDES(mutex_) {
    std::vector<std::string> line{DirectoryDoneLine(totals.files, 0, path)};
    lines_.Add(&line, std::to_string(totals.directories), FilesFieldText(totals.files, 0));
  }

  void Stop() EXCLUDES(mutex_) {
    {
      MutexLock lock(&mutex_);
      stopped_ = true;
    }
    changed_.SignalAll();
  }

  static constexpr size_t kEntriesBetweenStopChecks = 1024;

  const Side side_;
  WalkCounts* const counts_;
  const EntryRules rules_;
  PendingLines lines_;
  std::atomic<size_t> descriptors_held_{0};  // descriptors kept open for waiting subfolders
  Mutex mutex_;
  CondVar changed_;  // a folder waits, or the count ends
  std::vector<Waiting> waiting_ GUARDED_BY(mutex_);
  std::deque<Visit> visits_ GUARDED_BY(mutex_);  // never moves: waiting folders point at their parents'
  size_t busy_ GUARDED_BY(mutex_) = 0;           // threads counting a folder now
  bool stopped_ GUARDED_BY(mutex_) = false;
  int files_ GUARDED_BY(mutex_) = 0;
  int directories_ GUARDED_BY(mutex_) = 0;
};
}  // namespace

void CountDirectory(Side side, const std::string& root, WindowOps* dialog, WalkCounts* counts,
                    const WalkExclusions& exclusions, unsigned helpers) {
  FolderCount count(side, root, dialog, counts, exclusions);
  count.Run(helpers);
}

int ReadDirectory(Side side, const std::string& root, WindowOps* dialog, FileRecorder* recorder, WalkCounts* counts,
                  const WalkExclusions& exclusions) {
  int result = 0;
  {
    Walker walker(side, root, dialog, recorder, counts, exclusions);
    result = walker.Run();
  }
  // What the look-ahead's helpers held stays, once freed, in the heaps of
  // their threads: handed back before the comparison builds its arrays.
  // (Not after a smaller walk: the hand-back walks every heap, holding each
  // in turn against the walks of the other trees still going, for memory
  // that the comparison of a tree that size takes again anyway.)
  constexpr int kHandBackFiles = 200000;
  if (counts->files + counts->known >= kHandBackFiles) HandBackFreedMemory();
  return result;
}

}  // namespace varnotel
