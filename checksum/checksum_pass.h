// The checksum pass: checksums computed and stored for the candidate rows
// of one side table of a comparison.
#pragma once

#include <string>

#include "catalogue/row_set.h"
#include "ui/window_ops.h"

namespace varnotel {

// For every row (key, dirpath, filename, size, checksum, keyfiles) whose
// checksum is empty, hashes the file and stores the checksum in the side
// table row and, with the time taken just before the file was opened, in
// the catalogue row. A file that cannot be hashed, or that changed while it
// was read, is reported (log line and box) and keeps no checksum; the pass
// goes on. Writes "done/total" into status_field after every row. Returns
// false when a newer search asked the worker to end between two rows.
// side_table is "filesA" or "filesB". Comparison worker.
bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field);

// The count behind "done/total" when one side's candidates are handed over
// in several row sets: total starts as the number of all candidates, and
// each call goes on from where the last one left it.
struct ChecksumProgress {
  int done = 0;
  int total = 0;
};
bool CalcCheckSumAndUpdate(WindowOps* dialog, const std::string& side_table, const CArrayArraysStrings& rows,
                           int status_field, ChecksumProgress* progress);

// Hashes one file and stores its checksum. Returns 0 when the checksum was
// computed and both updates could be prepared; otherwise non-zero with the
// reason in *error_text.
int StoreChecksum(const std::string& side_table, const std::string& key, const std::string& full_path,
                  const std::string& keyfiles, std::string* error_text);

// The file of a row: dirpath and name with exactly one '/' between them.
std::string FullPathOf(const std::string& dirpath, const std::string& name);

}  // namespace varnotel
