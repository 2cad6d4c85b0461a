// The backups the catalogue knows: listed (--backups) and forgotten
// (--forget PATH). Command line only; neither opens the window.
#pragma once

#include <string>

namespace varnotel {

// Prints every backup the catalogue keeps a scan of: its path, the disk it
// lies on (label and identity, when it has one), the time of its last
// scan, its files and bytes as that scan recorded them, the share of its
// files in the catalogue that carry a checksum, and whether it is mounted
// now; then the disks whose rows are kept aside. With json, one JSON
// object per backup. Returns the exit code: 0, or 3 when the catalogue
// could not be read.
int RunListBackups(bool json);

// Removes the rows of the backup at path (its files, its scan record, the
// records of its disk and the rows kept aside for that disk), holding the
// search lock, so that a later search refuses it as missing while it is
// not mounted. path must name a backup that --backups lists. Returns the
// exit code: 0 removed, 3 not a known backup or the catalogue refused
// (nothing removed), 130 stopped while waiting for another search.
int RunForget(const std::string& path);

}  // namespace varnotel
