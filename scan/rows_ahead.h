// The catalogue rows of the directories a walk is about to enter, read
// ahead of it on a thread and a connection of their own.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "scan/file_record.h"

namespace varnotel {

// The rows of one directory (dirpath at ?1) as the scan compares them with
// its listing, read once when the walk enters it: after that a known,
// unchanged file costs no statement at all.
inline constexpr char kDirectoryRowsSql[] =
    "SELECT key, filename, size, mtime, ( checksum IS NOT NULL AND checksum <> '' ), hashedsize, hashedmtimens, "
    "hashedctimens, hashedinode FROM files WHERE dirpath = ?1";

// Fills rows with what a statement of kDirectoryRowsSql selects for
// dirpath (none on a failure). Returns the last step's result.
int ReadDirectoryRows(Statement& statement, const std::string& dirpath, DirectoryRows* rows);

// A directory's rows must be read before it is listed: a row the listing
// then lacks belongs to a file that was gone when it was listed. The
// subdirectories of a directory just listed are listed later, when the
// walk enters them, so their rows can be read now. Only for a walk whose
// directories no other writer touches before it enters them (the two trees
// of the search apart): the rows are read through a second connection,
// which sees the catalogue as the scan's transaction began.
//
// Ask comes from the walk's thread, Take and ForgetBelow too; the rows are
// read on a thread of the object's own, most recently asked first (the
// walk enters a directory's subdirectories before its next sibling).
class RowsAhead {
 public:
  explicit RowsAhead(CatalogueReader reader);
  ~RowsAhead();
  RowsAhead(const RowsAhead&) = delete;
  RowsAhead& operator=(const RowsAhead&) = delete;

  // The walk will enter these directories, in this order, before any it
  // asked for earlier.
  void Ask(const std::vector<std::string>& dirpaths);
  // The rows of dirpath, read ahead, into *rows: true when they were.
  // Waits while they are being read. False when they were not asked for,
  // could not be read, or are not read yet (they will not be now): the
  // caller reads them itself.
  bool Take(const std::string& dirpath, DirectoryRows* rows);
  // The walk is done with every directory below dirpath: what was asked
  // there and not taken (a directory that could not be entered) is dropped.
  void ForgetBelow(const std::string& dirpath);

 private:
  // Directories read ahead and not taken yet, at most. When the walk asks
  // for directories it needs sooner, those it needs last give way and are
  // read again when their turn comes.
  static constexpr size_t kDirectoriesAhead = 64;

  // A directory asked for. The walk enters them in the order of their
  // turns, highest first: later asks lie deeper in the tree and come
  // first, and within one ask the listing's order holds.
  struct Asked {
    uint64_t turn;
    std::string dirpath;
  };
  struct Ready {
    uint64_t turn;
    DirectoryRows rows;
  };

  void Run();
  // Puts back an asked directory, keeping asked_ in the order of turns.
  void PutBack(Asked asked);

  CatalogueReader reader_;
  Statement load_;  // on reader_, the reading thread's only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Asked> asked_;             // guarded by mutex_: by turn, back() read next
  uint64_t next_turn_ = 0;               // guarded by mutex_
  std::string reading_;                  // guarded by mutex_: being read now, or empty
  bool reading_forgotten_ = false;       // guarded by mutex_
  std::map<std::string, Ready> ready_;   // guarded by mutex_
  bool stop_ = false;                    // guarded by mutex_
  std::thread thread_;
};

}  // namespace varnotel
