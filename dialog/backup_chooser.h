// The list of backups a search takes besides Directory B: every backup the
// catalogue knows, with its name, the time of its last scan and whether it
// is mounted now, each with a box to tick, and folders added by hand.
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QSpinBox>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan/known_backups.h"

namespace varnotel {

struct MountChecks;

class BackupChooser : public QDialog {
  Q_OBJECT
 public:
  // known: the catalogue's backups (KnownBackups: not checked yet; each row
  // says "checking" until a thread of the chooser's own has found out
  // whether that backup is mounted, so a disk or a network file system
  // slow to answer never holds the window up); chosen: the folders ticked now (bytes,
  // as the user gave them), in their order. A chosen folder the catalogue
  // does not know is listed too, ticked. directory_b is not offered: it is
  // always searched.
  // copies: how many backups must hold a file of A for it to go unlisted.
  BackupChooser(const std::vector<KnownBackup>& known, const std::vector<std::string>& chosen,
                const std::string& directory_b, int copies, QWidget* parent);

  // The ticked folders, in the list's order. Window thread.
  std::vector<std::string> Chosen() const;
  // The copies asked for. Window thread.
  int Copies() const;

  // Add folder...: the folder is listed ticked (once). Window thread.
  void AddFolder(const std::string& folder);

  // Replaces the folder picker of Add folder... (tests); it returns the
  // folder's bytes, or empty for none.
  void SetFolderPickerForTest(std::function<std::string()> picker) { picker_ = std::move(picker); }

 private:
  void AddRow(const std::string& path, const QString& text, bool ticked, const std::string& known_tree = "");
  void PickFolder();
  // Starts finding out which of known are mounted; ShowMountChecks puts
  // each answer into its row as it comes.
  void CheckMountedApart(std::vector<KnownBackup> known);
  void ShowMountChecks();

  std::shared_ptr<MountChecks> checks_;
  QTimer* check_timer_ = nullptr;

  QListWidget* list_ = nullptr;
  QSpinBox* copies_ = nullptr;
  std::function<std::string()> picker_;
};

// What the list says of a known backup: "Disk3 - /media/me/Disk3 - scanned
// 2026-12-01 14:03 - not mounted" ("- checking" until it is checked).
QString KnownBackupText(const KnownBackup& backup);

}  // namespace varnotel
