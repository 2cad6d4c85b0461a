#include "scan/look_ahead.h"

#include <algorithm>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>

#include "platform/cores.h"
#include "platform/platform.h"
#include "catalogue/catalogue.h"

namespace varnotel {

namespace {

// The helpers take the folder the walk will come to first.
bool ComesLater(const LookAhead::Folder* a, const LookAhead::Folder* b);

// Entries and folders read and not yet taken by the walk, at most: the
// helpers wait beyond it (a few hundred bytes each).
constexpr size_t kHeldMost = 16384;

// A helper asked to stop leaves a large folder after this many entries.
constexpr size_t kEntriesBetweenStopChecks = 1024;

}  // namespace

// Every part is the LookAhead's mutex's, but path, relative, name and
// parent, which are set before the folder is asked for and never change.
struct LookAhead::Folder {
  enum class State {
    kAsked,    // waiting for a helper
    kReading,  // a helper reads it
    kDone,     // examined, waiting for the walk
    kTaken,    // the walk entered it (or does it itself)
    kDropped,  // below a folder the walk has left, or a failed examination's
  };
  Folder* parent = nullptr;
  std::string name;
  std::string path;
  std::string relative;
  State state = State::kAsked;
  bool drop_when_read = false;  // dropped while a helper read it
  bool read = false;            // read as its reach asks, its device and inode known
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Examined> files;
  DirectoryRows rows;                 // reach kRows and kNoRows
  std::vector<DirectoryEntry> entries;  // the same
  size_t held = 0;                    // what it counts in held_ while done
  std::vector<Folder*> subfolders;  // asked for, in listing order
  // Its place in the walk's order: the places of its folders from the
  // root's down, each among the subfolders asked for with it.
  std::vector<uint32_t> order;
  size_t next_subfolder = 0;        // the walk enters them in that order
};

namespace {

bool ComesLater(const LookAhead::Folder* a, const LookAhead::Folder* b) { return a->order > b->order; }

}  // namespace

const struct stat* LookAhead::Files::Find(const std::string& name) {
  if (next_ < files_.size() && files_[next_].name == name) return &files_[next_++].st;
  if (files_.empty()) return nullptr;
  if (by_name_.empty()) {
    by_name_.reserve(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) by_name_.emplace(files_[i].name, i);
  }
  auto found = by_name_.find(name);
  return found == by_name_.end() ? nullptr : &files_[found->second].st;
}

LookAhead::LookAhead(unsigned threads, Reach reach,
                     std::function<bool(const std::string&, const std::string&)> enters,
                     std::function<bool()> as_committed)
    : reach_(reach), enters_(std::move(enters)), as_committed_(std::move(as_committed)) {
  for (unsigned i = 0; i < threads; ++i) {
    try {
      helpers_.emplace_back([this] { Help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; with none, the walk does all itself
    }
  }
}

LookAhead::~LookAhead() {
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
  }
  work_.SignalAll();
  for (std::thread& helper : helpers_) helper.join();
}

bool LookAhead::Stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

LookAhead::Folder* LookAhead::NewFolder(Folder* parent, const std::string& name, const std::string& path,
                                        const std::string& relative) {
  Folder& folder = folders_.emplace_back();
  folder.parent = parent;
  folder.name = name;
  folder.path = path;
  folder.relative = relative;
  return &folder;
}

void LookAhead::AskSubfolders(Folder* folder, const std::vector<DirectoryEntry>& entries) {
  const std::string below = folder->path == "/" ? std::string() : folder->path;
  for (const DirectoryEntry& entry : entries) {
    const std::string relative = folder->relative.empty() ? entry.name : folder->relative + "/" + entry.name;
    Folder* subfolder = NewFolder(folder, entry.name, below + "/" + entry.name, relative);
    subfolder->order = folder->order;
    subfolder->order.push_back(static_cast<uint32_t>(folder->subfolders.size()));
    folder->subfolders.push_back(subfolder);
    asked_.push_back(subfolder);
    std::push_heap(asked_.begin(), asked_.end(), ComesLater);
  }
  // One helper woken for each folder asked for, while any is idle.
  for (size_t i = 0; i < entries.size() && i < idle_; ++i) work_.Signal();
}

LookAhead::Folder* LookAhead::Listed(Folder* folder, const std::string& path, const std::string& relative,
                                     const std::vector<DirectoryEntry>& entries) {
  if (!active()) return nullptr;
  // The subfolders the walk will enter, chosen before the lock is taken.
  std::vector<DirectoryEntry> entered;
  for (const DirectoryEntry& entry : entries) {
    if (entry.type != DT_DIR || entry.name == "." || entry.name == "..") continue;
    if (enters_(relative, entry.name)) entered.push_back(entry);
  }
  MutexLock lock(&mutex_);
  if (folder == nullptr) {
    folder = NewFolder(nullptr, std::string(), path, relative);
    folder->state = Folder::State::kTaken;
  }
  AskSubfolders(folder, entered);
  return folder;
}

LookAhead::Folder* LookAhead::Enter(Folder* parent, const std::string& name, dev_t dev, ino_t ino, Found* found) {
  *found = Found();
  if (!active() || parent == nullptr) return nullptr;
  MutexLock lock(&mutex_);
  Folder* folder = nullptr;
  std::vector<Folder*>& subfolders = parent->subfolders;
  for (size_t i = parent->next_subfolder; i < subfolders.size() && folder == nullptr; ++i) {
    if (subfolders[i]->name != name) continue;
    folder = subfolders[i];
    parent->next_subfolder = i + 1;
  }
  for (size_t i = 0; i < subfolders.size() && folder == nullptr; ++i)
    if (subfolders[i]->name == name) folder = subfolders[i];
  if (folder == nullptr) return nullptr;
  while (folder->state == Folder::State::kReading) done_.Wait(&mutex_);
  if (folder->state == Folder::State::kDone) {
    Release(folder->held);
    if (folder->read && folder->dev == dev && folder->ino == ino) {
      found->files = Files(std::move(folder->files));
      found->states = true;
      if (reach_ != Reach::kStates) {
        found->listed = true;
        found->rows = std::move(folder->rows);
        found->entries = std::move(folder->entries);
      }
    } else {
      // Another folder than the walk's stands there now: what was asked
      // below it is not the walk's.
      Drop(folder);
    }
  } else if (folder->state != Folder::State::kTaken) {
    folder->subfolders.clear();
  }
  folder->files = {};
  folder->rows = DirectoryRows();
  folder->entries = {};
  folder->state = Folder::State::kTaken;
  return folder;
}

void LookAhead::Left(Folder* folder) {
  if (folder == nullptr) return;
  MutexLock lock(&mutex_);
  Drop(folder);
  Forget(folder);
}

void LookAhead::Forget(Folder* folder) {
  // No helper reads it (the walk has taken it, or it is dropped and not
  // being read): its names are needed no more.
  folder->name = {};
  folder->path = {};
  folder->relative = {};
  folder->order = {};
}

void LookAhead::Drop(Folder* folder) {
  for (Folder* subfolder : folder->subfolders) {
    switch (subfolder->state) {
      case Folder::State::kDone:
        Release(subfolder->held);
        subfolder->files = {};
        subfolder->rows = DirectoryRows();
        subfolder->entries = {};
        Drop(subfolder);
        subfolder->state = Folder::State::kDropped;
        Forget(subfolder);
        break;
      case Folder::State::kAsked:
        subfolder->state = Folder::State::kDropped;
        Forget(subfolder);
        break;
      case Folder::State::kReading:
        subfolder->drop_when_read = true;
        break;
      case Folder::State::kTaken:  // left already: dropped then
      case Folder::State::kDropped:
        break;
    }
  }
  folder->subfolders = {};
}

void LookAhead::Release(size_t held) {
  // The helpers wait only while the walk holds too much: woken when room is made.
  if (held_ >= kHeldMost && held_ - held < kHeldMost) work_.SignalAll();
  held_ -= held;
}

struct LookAhead::RowReaders {
  explicit RowReaders(bool own_connection) {
    if (own_connection) own = OpenCatalogueReader();
    // Refused at once rather than waited for: the shared connection,
    // which waits as the program's connections do, reads it then.
    if (own) {
      // Each folder's rows are read once: a small page cache will do.
      sqlite3_exec(own.get(), "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr);
      own_waits_not = std::make_unique<ReaderWaitsNot>(own.get());
      own_reader = std::make_unique<DirectoryRowReader>(own.get());
    }
    shared_reader = std::make_unique<DirectoryRowReader>();
  }
  ~RowReaders() {
    // The statements before their connection.
    own_reader.reset();
    own_waits_not.reset();
    shared_reader.reset();
  }

  bool Read(const std::string& dirpath, DirectoryRows* rows, const std::function<bool()>& as_committed) {
    if (own_reader && own_reader->ok() && as_committed && as_committed()) {
      const OwnRead own_read;
      if (own_reader->Read(dirpath, rows) == SQLITE_DONE) return true;
    }
    return shared_reader->ok() && shared_reader->Read(dirpath, rows) == SQLITE_DONE;
  }

  CatalogueReader own;
  std::unique_ptr<ReaderWaitsNot> own_waits_not;
  std::unique_ptr<DirectoryRowReader> own_reader;
  std::unique_ptr<DirectoryRowReader> shared_reader;
};

void LookAhead::WaitForHelpersForTest() {
  MutexLock lock(&mutex_);
  const auto waiting = [this]() REQUIRES(mutex_) {
    if (reading_ > 0) return true;
    if (held_ >= kHeldMost) return false;
    return std::any_of(asked_.begin(), asked_.end(),
                       [](const Folder* folder) { return folder->state == Folder::State::kAsked; });
  };
  while (active() && waiting()) done_.Wait(&mutex_);
}

void LookAhead::Help() {
  // Rows are read through statements of the helper's own.
  std::unique_ptr<RowReaders> readers;
  if (reach_ == Reach::kRows) readers = std::make_unique<RowReaders>(as_committed_ != nullptr);
  MutexLock lock(&mutex_);
  for (;;) {
    while (!stopping_ && (asked_.empty() || held_ >= kHeldMost)) {
      ++idle_;
      work_.Wait(&mutex_);
      --idle_;
    }
    if (stopping_) break;
    std::pop_heap(asked_.begin(), asked_.end(), ComesLater);
    Folder* folder = asked_.back();
    asked_.pop_back();
    if (folder->state != Folder::State::kAsked) continue;  // the walk's, or dropped
    folder->state = Folder::State::kReading;
    ++reading_;
    lock.Unlock();
    Read(folder, readers.get());
    lock.Lock();
    --reading_;
    done_.SignalAll();
  }
  lock.Unlock();
  readers.reset();
}

void LookAhead::Read(Folder* folder, RowReaders* readers) {
  std::vector<Examined> files;
  std::vector<DirectoryEntry> entries;
  std::vector<DirectoryEntry> entered;
  DirectoryRows rows;
  bool read = false;
  struct stat st {};
  UniqueFd fd(OpenAnyLength(folder->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && Sys().fstat(fd.get(), &st) == 0) {
    // The rows before the listing, as the walk reads them: a row the
    // listing then lacks is a file that was gone when it was listed.
    if (reach_ == Reach::kRows) {
      const std::string dirpath = folder->path.back() == '/' ? folder->path : folder->path + "/";
      read = readers != nullptr && readers->Read(dirpath, &rows, as_committed_);
    } else {
      rows.loaded = true;  // none to read
      read = true;
    }
    read = read && Sys().list_directory(fd.get(), &entries) == 0;
  }
  if (read) {
    size_t done = 0;
    for (const DirectoryEntry& entry : entries) {
      if (++done % kEntriesBetweenStopChecks == 0 && Stopping()) {
        read = false;
        break;
      }
      if (entry.type == DT_REG) {
        Examined& file = files.emplace_back();
        file.name = entry.name;
        if (Sys().fstatat(fd.get(), entry.name.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0) files.pop_back();
      } else if (entry.type == DT_DIR && entry.name != "." && entry.name != ".." &&
                 enters_(folder->relative, entry.name)) {
        entered.push_back(entry);
      }
    }
  }
  fd.reset();
  MutexLock lock(&mutex_);
  if (folder->drop_when_read) {
    folder->state = Folder::State::kDropped;
    Forget(folder);
  } else {
    // One that could not be read is left to the walk, which reads it
    // itself and asks for its subfolders then.
    folder->read = read;
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    if (read) {
      folder->files = std::move(files);
      if (reach_ != Reach::kStates) {
        folder->rows = std::move(rows);
        folder->entries = std::move(entries);
      }
      AskSubfolders(folder, entered);
    }
    folder->held = std::max(folder->files.size(), folder->entries.size()) + 1;
    held_ += folder->held;
    folder->state = Folder::State::kDone;
  }
  done_.SignalAll();
}

unsigned LookAheadHelpers(unsigned walks) {
  const unsigned cores = UsableCores();
  if (cores <= 1) return 0;
  return std::max(1u, cores / std::max(1u, walks));
}

}  // namespace varnotel
