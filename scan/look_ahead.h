// The folders a walk is about to enter, read ahead of it on helper
// threads: where a walk spends most of its time asking the file system for
// one file's state after another, and the catalogue for one folder's rows
// after another, the helpers do that for the next folders while the walk
// records this one's, and the walk finds the answers waiting.
//
// The walk stays what it is: it opens and checks every folder itself and
// decides alone what it enters; a folder read ahead counts only when the
// walk, having opened it, finds the same device and inode. A helper reads
// a folder as the walk would: its rows first, then its listing, then the
// state of each regular file, asked for without following links. Where
// another scan of the search may enter the same folders (one tree inside
// the other), the helpers give only the states, and the walk reads the
// rows and lists the folder itself. A folder no helper has begun is the
// walk's own, so the walk never waits for a folder that no helper reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/system_calls.h"
#include "scan/file_record.h"

namespace varnotel {

class LookAhead {
 public:
  // One folder asked for. Frames of the walk point at these; they live as
  // long as the LookAhead.
  struct Folder;

  // What the helpers read of a folder.
  enum class Reach {
    kStates,  // the states of its regular files
    kRows,    // its rows, then its listing, then the states
    kNoRows,  // its listing and the states, in a tree whose rows are all new
  };

  // The state of one regular file of a folder read ahead.
  struct Examined {
    std::string name;
    struct stat st;
  };

  // The states of a folder's regular files, by name, in listing order.
  class Files {
   public:
    Files() = default;
    explicit Files(std::vector<Examined> files) : files_(std::move(files)) {}
    // The state found for name, or nullptr (not a regular file then, or
    // its examination failed: the walk asks itself).
    const struct stat* Find(const std::string& name);

   private:
    std::vector<Examined> files_;
    size_t next_ = 0;  // the walk asks in listing order: usually the next one
    std::unordered_map<std::string, size_t> by_name_;  // made on the first miss
  };

  // What the walk takes of a folder it enters.
  struct Found {
    Files files;
    bool states = false;  // files holds the states of its regular files
    // Reach kRows and kNoRows: rows (read before the listing; loaded) and
    // entries are the folder's; the walk neither reads nor lists it.
    bool listed = false;
    DirectoryRows rows;
    std::vector<DirectoryEntry> entries;
  };

  // enters(relative, name): whether the walk enters the subfolder name of
  // the folder at relative (below the root; empty for the root).
  // as_committed(): whether every row of the tree is as the catalogue last
  // committed it, so that a connection of a helper's own reads what the
  // shared one would (else, or when it is refused, the shared one is
  // used); nullptr: never. Both are called on the helpers. threads: how
  // many helpers; with none, nothing is read ahead and every call is cheap.
  LookAhead(unsigned threads, Reach reach,
            std::function<bool(const std::string& relative, const std::string& name)> enters,
            std::function<bool()> as_committed = nullptr);
  ~LookAhead();
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  bool active() const { return !helpers_.empty(); }

  // The walk has listed the folder at path (relative: below the root) and
  // its helpers did not: the subfolders among entries (in listing order)
  // that the walk will enter are asked for now. folder: what Enter gave
  // for it, or nullptr (the root, a folder not asked for); returns the
  // folder as the look-ahead knows it from now on.
  Folder* Listed(Folder* folder, const std::string& path, const std::string& relative,
                 const std::vector<DirectoryEntry>& entries) EXCLUDES(mutex_);

  // The subfolder name of parent that the walk is entering, opened by it
  // (device and inode dev, ino). Returns the folder asked for (nullptr
  // when it was not) and fills found with what its helper read: nothing
  // when no helper had begun it (it is left to the walk), when it was
  // another folder, or when it could not be read. Waits while a helper is
  // reading it.
  Folder* Enter(Folder* parent, const std::string& name, dev_t dev, ino_t ino, Found* found) EXCLUDES(mutex_);

  // The walk has left folder: what was asked below it and not entered is
  // dropped.
  void Left(Folder* folder) EXCLUDES(mutex_);

  // Tests: returns once the helpers have read all they may for now.
  void WaitForHelpersForTest() EXCLUDES(mutex_);

 private:
  void Help() EXCLUDES(mutex_);
  // The rows of each folder, through the helper's own connection where it
  // may, else through the shared one.
  struct RowReaders;
  void Read(Folder* folder, RowReaders* readers) EXCLUDES(mutex_);
  // Asks for the subfolders of folder that the walk will enter (entries).
  void AskSubfolders(Folder* folder, const std::vector<DirectoryEntry>& entries) REQUIRES(mutex_);
  Folder* NewFolder(Folder* parent, std::string_view name) REQUIRES(mutex_);
  // Drops what folder's subfolders hold, and theirs.
  void Drop(Folder* folder) REQUIRES(mutex_);
  // What the walk took or dropped is no longer held.
  void Release(size_t held) REQUIRES(mutex_);
  bool Stopping() EXCLUDES(mutex_);

  const Reach reach_;
  const std::function<bool(const std::string&, const std::string&)> enters_;
  const std::function<bool()> as_committed_;
  Mutex mutex_;
  CondVar work_;  // a folder is asked for, room is made, or the helpers stop
  CondVar done_;  // a folder's reading ended
  class Arena;
  std::unique_ptr<Arena> arena_ PT_GUARDED_BY(mutex_);  // every folder asked for; never moves
  std::vector<Folder*> asked_ GUARDED_BY(mutex_);  // not begun: a heap, the walk's next first
  size_t held_ GUARDED_BY(mutex_) = 0;  // entries and folders read, not yet taken or dropped
  bool stopping_ GUARDED_BY(mutex_) = false;
  size_t idle_ GUARDED_BY(mutex_) = 0;     // helpers waiting for work
  size_t reading_ GUARDED_BY(mutex_) = 0;  // folders a helper reads now
  std::vector<std::thread> helpers_;
};

// How many helpers one walk's look-ahead gets: the cores shared among the
// walks of a search, none on a single core.
unsigned LookAheadHelpers(unsigned walks);

}  // namespace varnotel
