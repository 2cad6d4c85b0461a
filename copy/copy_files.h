// Copying files of A that have no copy into the backup B, without ever
// harming what B already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace varnotel {

// How one file fared.
enum class CopyResult {
  kCopied,          // installed under its name, verified
  kIdentical,       // B already holds the same content under that name: backed up
  kPresent,         // something else of that name already exists in B: left alone
  kOutsideSource,   // the path does not lie under the source root
  kFailed,          // reported; nothing of it is left in B
  kNoSpace,         // B's file system is full; the copy stops
  kStopped,         // a stop request came while the file was copied
};

struct CopyFileOutcome {
  CopyResult result = CopyResult::kFailed;
  uint64_t bytes = 0;    // bytes written to B
  int error = 0;         // errno (or kErrorChangedWhileRead, kErrorVerifyMismatch)
  std::string target;    // the file's path in B
  std::string problem;   // a failure in words, naming the path in B ("... is a link"); may be empty
  std::string note;      // of a copy: what B's file system did not take (its time); may be empty
};

// Error code of a copy whose read-back checksum differs from the source's.
inline constexpr int kErrorVerifyMismatch = -1001;

// Copies source (a file below source_root) to the same relative path below
// target_root, creating missing folders below it (target_root itself must
// exist). Every folder below target_root is opened without following a
// link: a link or a non-folder on the way fails the file ("... is a link")
// and nothing is written. The data goes to an unnamed file in the target
// folder (a named temporary where the file system has none), is flushed
// and read back; only when its SHA-1 equals the SHA-1 of what was read from
// the source, and the source's size, times and inode did not change
// meanwhile, does it get the source's modification time and permission
// bits (never set-user-ID, set-group-ID or sticky; as far as B's file
// system keeps them, and a file system that cannot set them at all does
// not fail the copy) and its name, never over an existing one
// (copy/temporary_copy.h). A name B's file system cannot hold fails that
// file ("...: B's file system cannot hold this name"). Nothing of a failed
// copy is left in B, even when the process is killed: what a killed copy
// leaves is never a file of B and is removed by the next copy into that
// folder. should_stop is polled between buffers.
//
// The folders (device, inode) whose leftovers were already looked for by
// this run of copies: where a file system has no unnamed files, a folder is
// listed for them once a run, not once a file. Null: every time.
using CleanedFolders = std::set<std::pair<uint64_t, uint64_t>>;
CopyFileOutcome CopyOneFile(const std::string& source_root, const std::string& target_root,
                            const std::string& source, const std::function<bool()>& should_stop,
                            CleanedFolders* cleaned = nullptr);

struct CopySummary {
  int copied = 0;       // installed, or already in B with the same content
  int present = 0;      // B has a different file at that name
  int failed = 0;
  int not_copied = 0;   // present + failed, and what a stop left undone
  uint64_t bytes = 0;
  bool stopped = false;        // by a stop request or a full disk
  std::vector<std::string> copied_sources;  // the rows that are backed up now
  std::vector<std::string> problems;        // the first reasons, each naming the path in B
  // "Copied n files (size). Not copied: k — reason; reason", the reasons
  // joined by separator.
  std::string Text(const std::string& separator = "; ") const;
};



// Copies every file in order, reporting each failure to the log with the
// path and the system's text, and after each file the summary so far
// through progress(so_far, sources.size()). Stops at the first full-disk
// failure, or when should_stop says so.
CopySummary CopyFiles(const std::string& source_root, const std::string& target_root,
                      const std::vector<std::string>& sources, const std::function<bool()>& should_stop,
                      const std::function<void(const CopySummary& so_far, int total)>& progress);

}  // namespace varnotel
