// The backups the catalogue knows: every tree with a complete scan
// recorded as Directory B, what the user calls it, when it was scanned and
// whether it is mounted now. The window offers them; --backups lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/disk_trees.h"

namespace varnotel {

struct KnownBackup {
  std::string tree_path;
  std::string name;         // the label of the disk it lies on, else the folder's name
  int64_t scanned_at = 0;   // seconds since 1970
  std::string disk_uuid;    // the disk recorded for it, else empty
  bool checked = false;     // mounted was found out (CheckMountedNow)
  bool mounted = false;     // see BackupMountedNow
};

// Mounted now: the folder can be read, and where a disk is recorded for it
// (disk not null), that disk is the one found there. Any thread.
bool BackupMountedNow(const std::string& tree_path, const DiskTree* disk);

// The disk record whose tree is kept at tree_path now (not one set aside),
// or null.
const DiskTree* DiskAt(const std::vector<DiskTree>& disks, const std::string& tree_path);

// Every backup with a recorded scan, by tree path, from the catalogue
// alone: none is checked yet. Empty when the catalogue cannot be read.
// Opens the catalogue when needed. Any thread.
std::vector<KnownBackup> KnownBackups();

// Finds out whether backup is mounted now. It reads the backup's folder,
// so it takes as long as that file system does: for ever where a network
// file system no longer answers. Any thread.
void CheckMountedNow(KnownBackup* backup);

}  // namespace varnotel
