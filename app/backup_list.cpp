/*
 * Lists the backups recorded in the catalogue, or removes one, and returns the process exit code.
 * The listing matches each stored scan to a disk record, counts its rows and prints text or JSON,
 * then does the same for rows set aside per disk. Forgetting takes the search lock before it opens
 * the catalogue, and deletes only after the path is found among the scans or disk records.
 */
#include "app/backup_list.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <sqlite3.h>

#include "catalogue/catalogue.h"
#include "catalogue/disk_trees.h"
#include "catalogue/tree_scans.h"
#include "compare/json_lines.h"
#include "log/log.h"
#include "platform/file_system_identity.h"
#include "platform/platform.h"
#include "scan/exclusions.h"
#include "scan/known_backups.h"
#include "scan/tree_scan.h"

namespace varnotel {
namespace {

constexpr int kExitFailed = 3;
// 128 plus 2, the number of SIGINT; a wait ended by SIGTERM returns it too.
constexpr int kExitStopped = 130;

// "87%" of files, or "-" for none.
std::string ShareText(int64_t part, int64_t whole) {
  if (whole <= 0) return "-";
  // Multiplying first keeps the integer division useful: 2 of 3 gives 200 / 3 = 66%. It rounds
  // down, so 999 of 1000 shows 99%.
  return std::to_string(part * 100 / whole) + "%";
}

void PrintBackup(const TreeScanRecord& scan, const DiskTree* disk, const TreeRowCounts& rows, bool mounted) {
  std::string text = EscapeName(scan.tree_path) + "\n";
  text += "  disk:      " +
          (disk != nullptr ? EscapeName(DiskName(disk->uuid, disk->label)) + ", " + EscapeName(disk->path_inside) +
                                 " inside it"
                           : std::string("none recognised (known by its path)")) +
          "\n";
  text += "  scanned:   " + ScanTimeText(scan.scanned_at) + "\n";
  // The count and bytes come from the scan record, but the share is taken over the rows counted
  // now, so its whole is rows.files and not scan.files.
  text += "  files:     " + GroupedCount(scan.files) + " (" + ByteCountText(scan.bytes) + "), " +
          ShareText(rows.hashed, rows.files) + " with a checksum\n";
  text += std::string("  mounted:   ") + (mounted ? "yes" : "no") + "\n";
  std::fputs(text.c_str(), stdout);
}

JsonObject BackupJson(const TreeScanRecord& scan, const DiskTree* disk, const TreeRowCounts& rows, bool mounted) {
  JsonObject object;
  object.Text("type", "backup").Path("path", scan.tree_path);
  // Without a recognised disk these three keys are left out, not written empty.
  if (disk != nullptr) object.Text("uuid", disk->uuid).Text("label", disk->label).Path("path_inside", disk->path_inside);
  return object.Text("scanned", ScanTimeText(scan.scanned_at))
      .Number("scanned_at", scan.scanned_at)
      .Number("files", scan.files)
      .Number("bytes", static_cast<int64_t>(scan.bytes))
      .Number("files_with_checksum", rows.hashed)
      .Bool("mounted", mounted);
}

}  // namespace

int RunListBackups(bool json) {
  OpenCatalogue();
  if (CatalogueConnection() == nullptr) {
    std::fputs("varnotel: the catalogue cannot be opened\n", stderr);
    return kExitFailed;
  }
  int rc = SQLITE_OK;
  // rc is judged only after both loops, so a failed read of the disk records still lists the scans
  // before the exit code reports it.
  const std::vector<DiskTree> disks = LoadDiskTrees(&rc);
  const std::vector<TreeScanRecord> scans = StoredTreeScans();
  if (!json && scans.empty()) std::fputs("The catalogue knows no backup yet.\n", stdout);
  for (const TreeScanRecord& scan : scans) {
    const DiskTree* disk = DiskAt(disks, scan.tree_path);
    const TreeRowCounts rows = CountTreeRows(scan.tree_path);
    const bool mounted = BackupMountedNow(scan.tree_path, disk);
    if (json) {
      WriteJsonLine(BackupJson(scan, disk, rows, mounted));
    } else {
      PrintBackup(scan, disk, rows, mounted);
    }
  }
  for (const DiskTree& disk : disks) {
    if (!disk.set_aside) continue;
    // Set-aside rows are counted under a place built from the disk's uuid and inner path;
    // tree_path only tells where the disk was last seen.
    const TreeRowCounts rows = CountTreeRows(SetAsidePlace(disk.uuid, disk.path_inside));
    if (json) {
      WriteJsonLine(JsonObject()
                        .Text("type", "kept_aside")
                        .Text("uuid", disk.uuid)
                        .Text("label", disk.label)
                        .Path("path_inside", disk.path_inside)
                        .Path("last_seen_at", disk.tree_path)
                        .Number("files", rows.files));
    } else {
      std::printf("Rows kept aside for the disk %s (%s inside it), last seen at %s: %s files\n",
                  EscapeName(DiskName(disk.uuid, disk.label)).c_str(), EscapeName(disk.path_inside).c_str(),
                  EscapeName(disk.tree_path).c_str(), GroupedCount(rows.files).c_str());
    }
  }
  CloseCatalogue();
  // Success here is SQLITE_DONE, not SQLITE_OK: the initial SQLITE_OK would count as a failure.
  if (rc == SQLITE_DONE) return 0;
  std::fprintf(stderr, "varnotel: the catalogue's disk records could not be read: %s\n", sqlite3_errstr(rc));
  return kExitFailed;
}

int RunForget(const std::string& path) {
  // Ctrl+C while another search holds the lock ends the wait.
  static volatile std::sig_atomic_t stop = 0;
  struct sigaction on_stop {};
  // A lambda without captures converts to a plain handler, and it reaches stop only because stop
  // is static.
  on_stop.sa_handler = [](int) { stop = 1; };
  sigemptyset(&on_stop.sa_mask);
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);
  const std::string tree_path = MakeTreePath(path);
  // Held until the function returns, so the removal and the closing of the catalogue both happen
  // under the lock.
  std::shared_ptr<void> search_lock = LockCatalogueForSearch([] { return stop != 0; }, [] {
    std::fputs("varnotel: waiting for another Varnotel search to finish\n", stderr);
  });
  if (!search_lock) return kExitStopped;
  OpenCatalogue();
  int rc = SQLITE_OK;
  const std::vector<DiskTree> disks = LoadDiskTrees(&rc);
  bool known = StoredTreeScan(tree_path).has_value();
  // A disk record alone is enough, so a path without a stored scan can still be forgotten.
  for (const DiskTree& disk : disks) known = known || disk.tree_path == tree_path;
  if (!known) {
    std::fprintf(stderr, "varnotel: the catalogue knows no backup at %s (varnotel --backups lists them)\n",
                 EscapeName(tree_path).c_str());
    CloseCatalogue();
    return kExitFailed;
  }
  int removed = 0;
  rc = ForgetTree(tree_path, &removed);
  // Closing before rc is examined serves both outcomes; sqlite3_errstr needs only the code, not
  // the connection.
  CloseCatalogue();
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "varnotel: the catalogue refused to forget %s: %s\n", EscapeName(tree_path).c_str(),
                 sqlite3_errstr(rc));
    return kExitFailed;
  }
  std::printf("Forgot the backup %s: %d files\n", EscapeName(tree_path).c_str(), removed);
  return 0;
}

}  // namespace varnotel
