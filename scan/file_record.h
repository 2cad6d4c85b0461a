// The per-file step of a scan's file phase: a file found on disk becomes a
// new catalogue row, or its known row gets the file's present size and time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/memory_rows.h"
#include "platform/file_state.h"

namespace varnotel {

class Search;

// Size of the error text of one file; a longer message is cut.
inline constexpr size_t kRecordErrorBytes = 64512;

// What recording a file did.
enum class Recorded {
  kInserted,  // a new row
  kUpdated,   // its row brought up to date (or current already)
  kSqlError,  // the insert could not be prepared: the "SQL Error" box was shown
  kRefused,   // the catalogue refused the write (counted through NoteCatalogueFailure)
  // Steps on the way, never the result of a file: an insert met the row
  // (it is updated instead); an update found the row gone (it is inserted).
  kRowExists,
  kRowGone,
};

// The file type stored in `filetype`: the name from its last '.' on, or
// empty when there is no '.' or a blank follows the last one.
std::string FileTypeOf(const std::string& name);

// A file's modification time as its row keeps it: whole seconds (`mtime`)
// and nanoseconds since 1970 (`mtimens`).
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// A regular file the walk found, waiting to be recorded with the others of
// its directory.
struct FoundFile {
  std::string name;
  int64_t size = 0;
  int64_t mtime = 0;   // whole seconds, as `mtime` stores it
  FileState state;     // as the walk found it
  bool compare_inode = true;  // false on a file system that makes up inode numbers
  // False on a file system that keeps no change time of its own: there the
  // state cannot show an edit whose time was put back.
  bool state_proves_content = true;
  FileTime Time() const { return {mtime, state.mtime_ns}; }
};

// The catalogue rows of one directory as they stood when the walk entered
// it, before it was listed. Each row the walk comes across is marked seen;
// the rest belong to files that are gone.
struct DirectoryRows {
  struct Row {
    int64_t key = 0;
    int64_t size = 0;
    bool has_mtime = false;
    int64_t mtime = 0;
    int64_t mtime_ns = 0;       // has_mtime covers both times
    bool has_checksum = false;  // a checksum other than the empty text
    bool has_state = false;     // the file's state when it was hashed is known
    FileState hashed;
    bool seen = false;
  };

  // The rows by file name. A folder's rows take three blocks of memory
  // however many they are: the names in one buffer, the rows in one array
  // and the table that finds them. (The walk's helpers read the rows and
  // the walk lets them go, on other threads: a block a row made both wait
  // on the allocator's locks.)
  class ByName {
   public:
    // Adds row under name, unless a row of that name is there already
    // (which is kept). Pointers from Find stay valid until the next Add or
    // clear.
    void Add(std::string_view name, const Row& row);
    Row* Find(std::string_view name);
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    void clear();
    // visit(name, row) for every row, in the order they were added.
    template <typename Visit>
    void ForEach(Visit visit) const {
      for (const Entry& entry : entries_) visit(NameOf(entry), entry.row);
    }
    bool AllSeen() const;

   private:
    struct Entry {
      uint32_t offset = 0;
      uint32_t length = 0;
      Row row;
    };
    std::string_view NameOf(const Entry& entry) const { return {names_.data() + entry.offset, entry.length}; }
    // The slot of name: the one that holds it, or the empty one where it
    // would go. Only while slots_ has room.
    uint32_t& SlotOf(std::string_view name);
    void Grow();

    std::string names_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // 0: empty; else the index in entries_ plus one
  };

  std::string dirpath;
  bool loaded = false;
  ByName rows;
};

// Reads the rows of one directory at a time, with a statement of its own
// on a connection to the catalogue (by default the shared one): the walk's
// look-ahead has one on each of its helpers. Use from one thread at a
// time; destroy before the phase's transaction ends, and before db closes.
class DirectoryRowReader {
 public:
  explicit DirectoryRowReader(sqlite3* db = CatalogueConnection());
  bool ok() const { return load_.ok(); }
  int prepare_result() const { return load_.prepare_result(); }
  // Reads the rows of dirpath (with a final '/') into known, under one
  // hold of the connection. Returns SQLITE_DONE when every row was read
  // (known is loaded), else the failure's code (known is left empty and
  // unloaded; nothing is noted).
  int Read(const std::string& dirpath, DirectoryRows* known);

 private:
  sqlite3* const db_;
  Statement load_;
};

// Holds the statements of one side's file phase, prepared once. Use from
// one thread at a time (LoadDirectory of a recorder whose rows are all new
// reads nothing, and may be called beside the others); destroy before the
// phase's transaction ends.
class FileRecorder {
 public:
  // search: the one both sides of the search share (the directories it
  // has entered, what the walks met as one file).
  explicit FileRecorder(Search* search);

  // Every file recorded from now on is new to an empty catalogue, in a tree
  // no other scan enters: directories are not looked up.
  void SetRowsAllNew(bool all_new) { rows_all_new_ = all_new; }
  bool RowsAllNew() const { return rows_all_new_; }

  // A search that believes only checksums (Full Checksums) clears every
  // stored checksum whose file's state cannot vouch for its content (see
  // FoundFile::state_proves_content): such files are read again.
  void SetRechecksUnproven(bool recheck) { recheck_unproven_ = recheck; }
  bool RechecksUnproven() const { return recheck_unproven_; }
  Search& search() const { return *search_; }

  // Notes the directory as entered and reads its rows into known. On a
  // failure (counted through NoteCatalogueFailure) known stays unloaded and
  // its files are recorded one by one.
  void LoadDirectory(const std::string& dirpath, DirectoryRows* known);

  // The same for rows read ahead of the walk (rows, loaded), by a
  // DirectoryRowReader before the directory was listed: the directory is
  // noted as entered and its rows become known's.
  void TakeDirectory(const std::string& dirpath, DirectoryRows rows, DirectoryRows* known);

  // Records the files of one directory (dirpath of known) under one hold of
  // the connection, then shows the "SQL Error" box of each file whose insert
  // could not be prepared. results receives RecordFile's result per file. A
  // known file whose size and time are current and whose checksum was
  // computed from the file in its present state is not written; a checksum
  // of any other state (or of an unknown one) is cleared.
  void RecordFiles(const std::string& top_level, DirectoryRows* known, const std::vector<FoundFile>& files,
                   std::vector<Recorded>* results);

  // Deletes the rows of known that no recorded file matched: their files
  // are gone (or could not be recorded, and must not look current).
  void ForgetUnseen(DirectoryRows* known);

  // Records one file. dirpath is the directory holding it, with a final
  // '/'. Returns inserted, updated, an SQL error (the "SQL Error" box has
  // been shown and the worker waited for it), or refused (reported once by
  // the scan).
  // state: the file as found; a stored checksum is kept only when it was
  // computed from that state (none: it is cleared).
  Recorded RecordFile(const std::string& top_level, const std::string& dirpath, const std::string& name, int64_t size,
                 const FileTime& mtime, const FileState* state = nullptr, bool compare_inode = true);

  // The two steps of RecordFile; error_text receives the message of a
  // failed insert. Called alone, they clear the checksum of a row they
  // update.
  Recorded UpdateFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                    const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text);
  Recorded InsertFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                    const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text);

 private:
  Recorded Failed(const std::string& what, int rc);
  // InsertFileRow, and where the file has a row already, its size and time
  // written into it. UpdateFileRow's steps after the time-only update.
  Recorded InsertOrUpdate(const std::string& top_level, const std::string& dirpath, const std::string& name,
                     const std::string& type, int64_t size, const FileTime& mtime, std::string* error_text);
  // Binds a file to either insert (both take the same parameters) and steps
  // it: inserted, the row exists, or refused.
  Recorded StepInsert(Statement& insert, const std::string& top_level, const std::string& dirpath, const std::string& name,
                 const std::string& type, int64_t size, const FileTime& mtime);
  // Inserts the files, whose rows are all new, with one statement. False
  // when the statement failed (and inserted nothing): the files are then
  // recorded one by one, which reports each failure.
  bool InsertFound(const std::string& top_level, const std::string& dirpath, const MemoryRows& rows);
  // Whether the known row already says what the walk found of file, and
  // its checksum may stay: nothing is written for it.
  bool RowIsCurrent(const DirectoryRows::Row& row, const FoundFile& file) const;
  // Whether the row's checksum no longer vouches for the file as found.
  bool StaleChecksum(const DirectoryRows::Row& row, const FoundFile& file) const;
  // Updated when the known row was brought up to date, the row gone when it
  // has vanished meanwhile, refused on a refused write.
  Recorded UpdateKnownRow(const std::string& dirpath, DirectoryRows::Row* row, const FoundFile& file);

  Search* const search_;
  bool rows_all_new_ = false;
  bool recheck_unproven_ = false;
  const FileState* keep_state_ = nullptr;  // RecordFile's state, for its two updates
  bool keep_inode_ = true;
  Statement touch_;   // same size: only the time is written
  Statement insert_;
  Statement update_;  // size changed
  Statement insert_new_;
  Statement insert_found_;  // every file of a directory whose rows are all new
  DirectoryRowReader reader_;
  std::vector<DirectoryRows::Row*> current_;  // RecordFiles: the rows found current so far
  Statement touch_key_;
  Statement resize_key_;
  Statement clear_checksum_key_;
  Statement delete_key_;
};

}  // namespace varnotel
