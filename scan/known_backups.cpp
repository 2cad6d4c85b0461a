#include "scan/known_backups.h"

#include "catalogue/catalogue.h"
#include "catalogue/tree_scans.h"
#include "platform/file_system_identity.h"
#include "platform/platform.h"

namespace varnotel {

bool BackupMountedNow(const std::string& tree_path, const DiskTree* disk) {
  if (CheckReadableDirectory(tree_path) != 0) return false;
  return disk == nullptr || IdentityOfFolder(tree_path).uuid == disk->uuid;
}

const DiskTree* DiskAt(const std::vector<DiskTree>& disks, const std::string& tree_path) {
  for (const DiskTree& disk : disks)
    if (!disk.set_aside && disk.tree_path == tree_path) return &disk;
  return nullptr;
}

std::vector<KnownBackup> KnownBackups() {
  if (CatalogueConnection.load() == nullptr) OpenCatalogue();
  int rc = 0;
  const std::vector<DiskTree> disks = LoadDiskTrees(&rc);
  std::vector<KnownBackup> known;
  for (const TreeScanRecord& scan : StoredTreeScans()) {
    const DiskTree* disk = DiskAt(disks, scan.tree_path);
    KnownBackup backup;
    backup.tree_path = scan.tree_path;
    backup.name = disk != nullptr && !disk->label.empty() ? disk->label : FolderName(scan.tree_path);
    backup.scanned_at = scan.scanned_at;
    backup.mounted = BackupMountedNow(scan.tree_path, disk);
    known.push_back(std::move(backup));
  }
  return known;
}

}  // namespace varnotel
