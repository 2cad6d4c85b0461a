/*
 * Joins the catalogue's stored scans with its disk records by tree path, and tests separately
 * whether a listed tree is mounted. The disk's uuid links the two steps: the listing copies it
 * into each entry, so the later check needs neither the disk records nor the catalogue.
 */
#include "scan/known_backups.h"

#include "catalogue/catalogue.h"
#include "catalogue/tree_scans.h"
#include "platform/file_system_identity.h"
#include "platform/platform.h"

namespace varnotel {

namespace {

bool MountedNow(const std::string& tree_path, const std::string& disk_uuid) {
  if (CheckReadableDirectory(tree_path) != 0) return false;
  // A readable folder is not proof enough: an empty mount point, or another disk mounted there,
  // has a different uuid and gives false.
  return disk_uuid.empty() || IdentityOfFolder(tree_path).uuid == disk_uuid;
}

}  // namespace

bool BackupMountedNow(const std::string& tree_path, const DiskTree* disk) {
  return MountedNow(tree_path, disk != nullptr ? disk->uuid : std::string());
}

void CheckMountedNow(KnownBackup* backup) {
  backup->mounted = MountedNow(backup->tree_path, backup->disk_uuid);
  backup->checked = true;
}

// The result points into disks, so it is valid only while that vector lives unchanged.
const DiskTree* DiskAt(const std::vector<DiskTree>& disks, const std::string& tree_path) {
  for (const DiskTree& disk : disks)
    if (!disk.set_aside && disk.tree_path == tree_path) return &disk;
  return nullptr;
}

std::vector<KnownBackup> KnownBackups() {
  // The window asks on its thread: the check of the whole file runs beside,
  // its verdict kept for the next search (what is listed here is only shown).
  if (CatalogueConnection() == nullptr) OpenCatalogue(DamageCheck::kBeside);
  int rc = 0;
  const std::vector<DiskTree> disks = LoadDiskTrees(&rc);
  std::vector<KnownBackup> known;
  for (const TreeScanRecord& scan : StoredTreeScans()) {
    const DiskTree* disk = DiskAt(disks, scan.tree_path);
    KnownBackup backup;
    backup.tree_path = scan.tree_path;
    backup.name = disk != nullptr && !disk->label.empty() ? disk->label : FolderName(scan.tree_path);
    backup.scanned_at = scan.scanned_at;
    // Without a record the uuid stays empty, and CheckMountedNow then accepts any readable folder
    // at that path.
    if (disk != nullptr) backup.disk_uuid = disk->uuid;
    known.push_back(std::move(backup));
  }
  return known;
}

}  // namespace varnotel
