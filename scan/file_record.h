// The per-file step of a scan's file phase: a file found on disk becomes a
// new catalogue row, or its known row gets the file's present size and time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalogue/catalogue.h"

namespace varnotel {

// Size of the error text of one file; a longer message is cut.
inline constexpr size_t kRecordErrorBytes = 64512;
inline constexpr int kNotRecorded = -2;

// The file type stored in `filetype`: the name from its last '.' on, or
// empty when there is no '.' or a blank follows the last one.
std::string FileTypeOf(const std::string& name);

// Holds the statements of one side's file phase, prepared once. Use from
// one thread; destroy before the phase's transaction ends.
class FileRecorder {
 public:
  FileRecorder();

  // Records one file. dirpath is the directory holding it, with a final
  // '/'. Returns 1 when a new row was inserted, 0 when the existing row was
  // brought up to date, -1 when the insert cannot be prepared (an SQL error;
  // the "SQL Error" box has been shown and the worker waited for it), and
  // kNotRecorded when the database refused the write (counted through
  // NoteCatalogueFailure, reported once by the scan).
  int RecordFile(const std::string& top_level, const std::string& dirpath, const std::string& name, int64_t size,
                 int64_t mtime);

  // The two steps of RecordFile; error_text receives the message of a
  // failed insert.
  int UpdateFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                    const std::string& type, int64_t size, int64_t mtime, std::string* error_text);
  int InsertFileRow(const std::string& top_level, const std::string& dirpath, const std::string& name,
                    const std::string& type, int64_t size, int64_t mtime, std::string* error_text);

 private:
  int Failed(const std::string& what, int rc);
  Statement touch_;   // same size: only the time is written
  Statement insert_;
  Statement update_;  // size changed
};

}  // namespace varnotel
