// Copying files of A that have no copy into the backup B, without ever
// harming what B already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varnotel {

// How one file fared.
enum class CopyResult {
  kCopied,          // installed under its name, verified
  kPresent,         // something of that name already exists in B: left alone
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
};

// Error code of a copy whose read-back checksum differs from the source's.
inline constexpr int kErrorVerifyMismatch = -1001;

// Copies source (a file below source_root) to the same relative path below
// target_root, creating missing folders below it (target_root itself must
// exist). The data goes to a temporary file
// in the target folder, is flushed and read back; only when its SHA-1
// equals the SHA-1 of what was read from the source, and the source did not
// change meanwhile, does it get the source's times and permission bits and
// is renamed into place, never over an existing name. On every failure the
// temporary file is removed. should_stop is polled between buffers.
CopyFileOutcome CopyOneFile(const std::string& source_root, const std::string& target_root,
                            const std::string& source, const std::function<bool()>& should_stop);

// Tests may make the read-back check fail, as a bad disk would.
void SetVerifyFaultForTest(bool fail);

struct CopySummary {
  int copied = 0;
  int present = 0;
  int failed = 0;
  uint64_t bytes = 0;
  bool stopped = false;        // by a stop request or a full disk
  std::vector<std::string> copied_sources;
};

// Copies every file in order, reporting each failure to the log with the
// path and the system's text, and progress through progress(n, m, bytes).
// Stops at the first full-disk failure, or when should_stop says so.
CopySummary CopyFiles(const std::string& source_root, const std::string& target_root,
                      const std::vector<std::string>& sources, const std::function<bool()>& should_stop,
                      const std::function<void(int done, int total, uint64_t bytes)>& progress);

}  // namespace varnotel
