// Verify: is a backup still intact? Every file of a tree is read again and
// its checksum compared with the one the catalogue kept, together with the
// state the file had when that checksum was computed. A file whose state is
// unchanged but whose content is not has been damaged below the file
// system (a decaying disk), not changed by anybody.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "compare/results.h"

namespace varnotel {

struct VerifySummary {
  int files = 0;          // files whose content was read in full
  uint64_t bytes = 0;
  int intact = 0;         // state and checksum as kept
  int damaged = 0;        // state as kept, content not: the kept checksum stays
  // State as kept, content not, on a file system that keeps no change time
  // of its own: an edit with its time put back looks the same as damage
  // there. The new checksum is kept.
  int unsure = 0;
  int changed = 0;        // state changed since it was hashed: the new checksum is kept
  int added = 0;          // never hashed before: its checksum is kept
  int unread = 0;         // could not be read, or changed while read
  int too_recent = 0;     // changed too recently to keep its checksum: "new" or "changed" again next time
  bool interrupted = false;
  bool incomplete = false;  // the tree or the catalogue could not be read whole
  // Fewer files checked than the scan recorded: the catalogue's rows were
  // changed by another program meanwhile.
  bool rows_changed = false;
  uint32_t milliseconds = 0;
};

// Exit codes of a verify run.
inline constexpr int kVerifyIntact = 0;
inline constexpr int kVerifyDamaged = 1;
inline constexpr int kVerifyIncomplete = 3;
inline constexpr int kVerifyInterrupted = 130;

// Scans directory into the catalogue (as Directory B: links that lead
// outside it are not followed), then reads every regular file of it on the hashing
// threads (HashingThreads) and sorts it as above. Prints `DAMAGED n: "path"` lines and
// `CHANGED OR DAMAGED n: "path" (this file system cannot tell)` lines (or,
// with ShownResults.output kNull, the paths followed by NUL bytes), unless quiet a
// `CHANGED n: "path"` line for each file changed since it was hashed, and
// unless quiet a summary line; the log gets the kept and the new checksum of every damaged
// file. Returns the summary. Main thread of a command-line run. Once stop
// is set (by a signal handler: SIGINT, SIGTERM), the run stops after the
// files being read, keeps what it verified and reports.
VerifySummary VerifyTree(const std::string& directory, const std::atomic<bool>& stop);

// The exit code for a summary: 130 interrupted, 1 damage found (or a
// content change the file system cannot tell from damage), 3 something
// could not be read or the catalogue changed meanwhile, else 0.
int VerifyExitCode(const VerifySummary& summary);

}  // namespace varnotel
