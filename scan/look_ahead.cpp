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

// Every part is the LookAhead's mutex's, but name, base_path,
// base_relative, order and parent, which are set before the folder is asked
// for and never change. Its texts and arrays lie in the LookAhead's arena.
struct LookAhead::Folder {
  enum class State {
    kAsked,    // waiting for a helper
    kReading,  // a helper reads it
    kDone,     // examined, waiting for the walk
    kTaken,    // the walk entered it (or does it itself)
    kDropped,  // below a folder the walk has left, or a failed examination's
  };
  Folder* parent = nullptr;
  std::string_view name;
  // A folder without a parent is where its own path and its path below the
  // root are kept; the others' are their parents' and their names, so that
  // a deep tree keeps its long paths only while they are read.
  std::string_view base_path;
  std::string_view base_relative;
  State state = State::kAsked;
  bool drop_when_read = false;  // dropped while a helper read it
  bool read = false;            // read as its reach asks, its device and inode known
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Examined> files;
  DirectoryRows rows;                 // reach kRows and kNoRows
  std::vector<DirectoryEntry> entries;  // the same
  size_t held = 0;                    // what it counts in held_ while done
  Folder** subfolders = nullptr;      // asked for, in listing order
  size_t subfolder_count = 0;
  size_t next_subfolder = 0;  // the walk enters them in that order
  // Its place in the walk's order: the places of its folders from the
  // root's down, each among the subfolders asked for with it; only the
  // first kOrderDepth, which order all but the folders of a deep chain.
  const uint32_t* order = nullptr;
  size_t depth = 0;  // of order
};

namespace {

constexpr size_t kOrderDepth = 32;

// The folder's path and its path below the root, from its parents' names.
void PathsOf(const LookAhead::Folder* folder, std::string* path, std::string* relative) {
  std::vector<const LookAhead::Folder*> chain;
  for (; folder->parent != nullptr; folder = folder->parent) chain.push_back(folder);
  *path = std::string(folder->base_path);
  *relative = std::string(folder->base_relative);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (path->empty() || path->back() != '/') *path += '/';
    *path += (*it)->name;
    if (!relative->empty()) *relative += '/';
    *relative += (*it)->name;
  }
}

}  // namespace

// Room for the folders asked for and their texts, in large blocks that go
// back to the system whole when the walk ends: the many small pieces would
// otherwise lie between the catalogue's cached pages for the rest of the
// search.
class LookAhead::Arena {
 public:
  void* Allocate(size_t bytes, size_t align) {
    used_ = (used_ + align - 1) / align * align;
    if (blocks_.empty() || used_ + bytes > block_bytes_) {
      block_bytes_ = std::max(kBlockBytes, bytes);
      blocks_.push_back(std::make_unique<unsigned char[]>(block_bytes_));
      used_ = 0;
    }
    void* place = blocks_.back().get() + used_;
    used_ += bytes;
    return place;
  }
  std::string_view Text(std::string_view text) {
    char* place = static_cast<char*>(Allocate(text.size(), 1));
    std::copy(text.begin(), text.end(), place);
    return std::string_view(place, text.size());
  }
  Folder* NewFolder() {
    if (folders_.empty() || folders_used_ == kFoldersPerBlock) {
      folders_.push_back(std::make_unique<Folder[]>(kFoldersPerBlock));
      folders_used_ = 0;
    }
    return &folders_.back()[folders_used_++];
  }

 private:
  static constexpr size_t kBlockBytes = 256 * 1024;
  static constexpr size_t kFoldersPerBlock = 512;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
  size_t block_bytes_ = 0;
  size_t used_ = 0;
  std::vector<std::unique_ptr<Folder[]>> folders_;
  size_t folders_used_ = 0;
};

namespace {

bool ComesLater(const LookAhead::Folder* a, const LookAhead::Folder* b) {
  return std::lexicographical_compare(b->order, b->order + b->depth, a->order, a->order + a->depth);
}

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
    : reach_(reach), enters_(std::move(enters)), as_committed_(std::move(as_committed)), arena_(std::make_unique<Arena>()) {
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

LookAhead::Folder* LookAhead::NewFolder(Folder* parent, std::string_view name) {
  Folder* folder = arena_->NewFolder();
  folder->parent = parent;
  folder->name = arena_->Text(name);
  return folder;
}

void LookAhead::AskSubfolders(Folder* folder, const std::vector<DirectoryEntry>& entries) {
  if (entries.empty()) return;
  folder->subfolders = static_cast<Folder**>(arena_->Allocate(entries.size() * sizeof(Folder*), alignof(Folder*)));
  folder->subfolder_count = 0;
  folder->next_subfolder = 0;
  const size_t depth = std::min(folder->depth + 1, kOrderDepth);
  for (const DirectoryEntry& entry : entries) {
    Folder* subfolder = NewFolder(folder, entry.name);
    if (folder->depth < kOrderDepth) {
      uint32_t* order = static_cast<uint32_t*>(arena_->Allocate(depth * sizeof(uint32_t), alignof(uint32_t)));
      std::copy(folder->order, folder->order + folder->depth, order);
      order[folder->depth] = static_cast<uint32_t>(folder->subfolder_count);
      subfolder->order = order;
    } else {
      subfolder->order = folder->order;  // a deep chain's: its order from there on is its parent's
    }
    subfolder->depth = depth;
    folder->subfolders[folder->subfolder_count++] = subfolder;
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
    folder = NewFolder(nullptr, std::string());
    folder->base_path = arena_->Text(path);
    folder->base_relative = arena_->Text(relative);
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
  Folder** subfolders = parent->subfolders;
  for (size_t i = parent->next_subfolder; i < parent->subfolder_count && folder == nullptr; ++i) {
    if (subfolders[i]->name != name) continue;
    folder = subfolders[i];
    parent->next_subfolder = i + 1;
  }
  for (size_t i = 0; i < parent->subfolder_count && folder == nullptr; ++i)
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
    folder->subfolder_count = 0;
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
}

void LookAhead::Drop(Folder* folder) {
  // By hand rather than by recursion: a deep chain read ahead is as deep.
  std::vector<Folder*> below{folder};
  while (!below.empty()) {
    Folder* above = below.back();
    below.pop_back();
    for (size_t i = 0; i < above->subfolder_count; ++i) {
      Folder* subfolder = above->subfolders[i];
      switch (subfolder->state) {
        case Folder::State::kDone:
          Release(subfolder->held);
          subfolder->files = {};
          subfolder->rows = DirectoryRows();
          subfolder->entries = {};
          below.push_back(subfolder);
          subfolder->state = Folder::State::kDropped;
          break;
        case Folder::State::kAsked:
          subfolder->state = Folder::State::kDropped;
          break;
        case Folder::State::kReading:
          subfolder->drop_when_read = true;
          break;
        case Folder::State::kTaken:  // left already: dropped then
        case Folder::State::kDropped:
          break;
      }
    }
    above->subfolder_count = 0;
  }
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
  std::string path;
  std::string relative;
  PathsOf(folder, &path, &relative);
  UniqueFd fd(OpenAnyLength(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid() && Sys().fstat(fd.get(), &st) == 0) {
    // The rows before the listing, as the walk reads them: a row the
    // listing then lacks is a file that was gone when it was listed.
    if (reach_ == Reach::kRows) {
      const std::string dirpath = path.back() == '/' ? path : path + "/";
      read = readers != nullptr && readers->Read(dirpath, &rows, as_committed_);
    } else {
      rows.loaded = true;  // none to read
      read = true;
    }
    read = read && Sys().list_directory(fd.get(), &entries) == 0;
  }
  if (read) {
    files.reserve(entries.size());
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
                 enters_(relative, entry.name)) {
        entered.push_back(entry);
      }
    }
  }
  fd.reset();
  MutexLock lock(&mutex_);
  if (folder->drop_when_read) {
    folder->state = Folder::State::kDropped;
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
  --reading_;
  done_.SignalAll();
}

unsigned LookAheadHelpers(unsigned walks) {
  const unsigned cores = UsableCores();
  if (cores <= 1) return 0;
  return std::max(1u, cores / std::max(1u, walks));
}

}  // namespace varnotel
