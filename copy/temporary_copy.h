// The file a copy is written to in its folder of B before it has its name,
// and the giving of that name without ever replacing a file of B.
#pragma once

#include <string>
#include <sys/stat.h>

#include "platform/system_calls.h"

namespace varnotel {

// How giving the name went.
enum class InstallResult {
  kInstalled,     // the copy has its name
  kNameTaken,     // a file of that name exists, or appeared meanwhile: it is left as it is
  kNameRefused,   // B's file system cannot hold that name; *error says what it answered
  kFailed,        // *error says why; nothing of the copy is left at the name
};

// A file in an open folder of B that becomes the copy once it is written
// and verified.
//
// Where the file system has unnamed files (O_TMPFILE) it is one, and
// nothing of it is left whatever happens to the process. Elsewhere it is
// named ".varnotel-<pid>-<random>-<n>.part", a name the scan of B passes
// over; the destructor removes it unless it was installed, and one left by
// a killed copy is removed by a later copy into the folder
// (RemoveStaleTemporaries).
//
// folder must stay open while the object lives. One thread at a time.
class TemporaryCopy {
 public:
  // Creates the file in folder; on failure fd() is negative and error()
  // holds the errno value. With remove_stale, a named temporary is made
  // only after the leftovers of killed copies in folder are removed.
  explicit TemporaryCopy(int folder, bool remove_stale = true);
  // Closes the file and removes its name unless it was installed.
  ~TemporaryCopy();
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  int fd() const { return fd_.get(); }
  int error() const { return error_; }

  // A descriptor of its own for reading the file back, as a later reader
  // of B will (fusefat gives back zeros for a small file read through the
  // descriptor it was written through). Negative with errno set on failure.
  int OpenForReading() const;

  // Gives the written, verified file the name `name` in its folder, never
  // in place of a file that is there, whatever appears there meanwhile
  // (see the sequences in temporary_copy.cpp). The file stays open. *error
  // is set for kNameRefused and kFailed.
  InstallResult Install(const std::string& name, int* error);

 private:
  InstallResult InstallUnnamed(const std::string& name, int* error);
  InstallResult InstallOverPlaceholder(const std::string& name, int* error);

  int folder_;
  UniqueFd fd_;
  int error_ = 0;
  std::string name_;  // empty for an unnamed file, and once installed
};

// Removes from folder what killed copies left there: the named temporaries
// of processes that have ended (or, of the earlier naming, are old), and
// the empty file such a copy had just put at the name it was giving, where
// its temporary names it as its own. Nothing else in the folder is touched;
// what could not be listed or removed stays.
void RemoveStaleTemporaries(int folder);

// True when error, the answer of a call that creates a name in an open
// folder of B (open with O_CREAT, mkdirat), means that the file system
// cannot hold that name: an invalid byte sequence or a name too long, and
// from the FUSE drivers of FAT (EPERM) and exFAT (ENOENT) a character they
// refuse (':', '"', and on FAT anything beyond ASCII).
bool NameRefusedBy(int error);

}  // namespace varnotel
