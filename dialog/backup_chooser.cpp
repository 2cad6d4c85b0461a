/*
 * Builds a dialog with a tickable list of backup folders and a wanted number of copies, which the
 * caller reads back through Chosen and Copies. The list widget holds the state: each row stores
 * its folder as raw bytes beside the text shown, and a backup from the catalogue also stores its
 * tree path. A detached thread finds out which of those are mounted, and a timer on the window
 * thread collects its answers and rewrites the matching rows. Folders are compared by tree path,
 * not by spelling.
 */
#include "dialog/backup_chooser.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>
#include <thread>

#include "catalogue/tree_scans.h"
#include "log/log.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "scan/tree_scan.h"

namespace varnotel {
namespace {

// For display only: the text is escaped, so the folder itself is read from the row's data and
// never from its label.
QString Shown(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(EscapeName(bytes))); }

}  // namespace

// The answers of the thread that finds out which backups are mounted. It
// may outlive the chooser (a file system that never answers): it holds
// this by a shared pointer and touches nothing else of the window.
struct MountChecks {
  Mutex mutex;
  std::vector<KnownBackup> answered GUARDED_BY(mutex);  // taken by the window thread as they come
  size_t asked = 0;                                      // answers still to come; window thread only
};

// The values go in through one arg call, which fills the places in a single pass, so a folder name
// containing "%1" is shown as it is.
QString KnownBackupText(const KnownBackup& backup) {
  return QString("%1 - %2 - scanned %3 - %4")
      .arg(Shown(backup.name), Shown(backup.tree_path), QString::fromStdString(ScanTimeText(backup.scanned_at)),
           !backup.checked ? "checking" : backup.mounted ? "mounted" : "not mounted");
}

// With X, Y and Directory B known, and Y and Z chosen, the rows are Y ticked, Z ticked as never
// scanned, then X unticked. Directory B gets no row here in either loop.
BackupChooser::BackupChooser(const std::vector<KnownBackup>& known, const std::vector<std::string>& chosen,
                             const std::string& directory_b, int copies, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle("Varnotel - More backups");
  setObjectName("BackupChooser");
  auto* layout = new QVBoxLayout(this);
  auto* help = new QLabel(
      "Tick the backups to search besides Directory B; each must lie apart from Directory A and from the others. "
      "A backup that is not mounted is searched as the catalogue kept it at its last scan.",
      this);
  help->setWordWrap(true);
  layout->addWidget(help);
  list_ = new QListWidget(this);
  list_->setObjectName("BackupList");
  layout->addWidget(list_, 1);
  const std::string tree_b = MakeTreePath(directory_b);
  std::vector<std::string> chosen_trees;
  for (const std::string& folder : chosen) chosen_trees.push_back(MakeTreePath(folder));
  // The chosen folders first, in their order, then the rest the catalogue knows.
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (chosen_trees[i] == tree_b) continue;
    const KnownBackup* match = nullptr;
    for (const KnownBackup& backup : known)
      if (backup.tree_path == chosen_trees[i]) match = &backup;
    if (match != nullptr) {
      AddRow(chosen[i], KnownBackupText(*match), true, match->tree_path);
    } else {
      AddRow(chosen[i], Shown(chosen[i]) + " - never scanned", true);
    }
  }
  for (const KnownBackup& backup : known) {
    if (backup.tree_path == tree_b ||
        std::find(chosen_trees.begin(), chosen_trees.end(), backup.tree_path) != chosen_trees.end())
      continue;
    AddRow(backup.tree_path, KnownBackupText(backup), false, backup.tree_path);
  }
  // Comes after the rows are made: without a thread it fills in the answers at once, and they need
  // rows to land in.
  CheckMountedApart(known);
  auto* copies_row = new QHBoxLayout;
  copies_row->addWidget(new QLabel("List the files of A held by fewer than", this));
  copies_ = new QSpinBox(this);
  copies_->setObjectName("CopiesWanted");
  copies_->setRange(1, 99);
  // A count from outside the range is pulled to its nearest end: 0 becomes 1, 150 becomes 99.
  copies_->setValue(std::clamp(copies, 1, 99));
  copies_row->addWidget(copies_);
  copies_row->addWidget(new QLabel("of the backups searched (1: in none of them)", this));
  copies_row->addStretch(1);
  layout->addLayout(copies_row);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  QPushButton* add = buttons->addButton("Add folder...", QDialogButtonBox::ActionRole);
  add->setObjectName("AddFolder");
  connect(add, &QPushButton::clicked, this, &BackupChooser::PickFolder);
  connect(buttons, &QDialogButtonBox::accepted, this, &BackupChooser::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &BackupChooser::reject);
  layout->addWidget(buttons);
  resize(620, 320);
}

// The row's data: the folder as the user gave it, and for a backup the
// catalogue knows, its tree path.
constexpr int kKnownTreeRole = Qt::UserRole + 1;

// The list owns the item. The path is stored as bytes, not as a QString, so a name that is not
// valid text comes back unchanged.
void BackupChooser::AddRow(const std::string& path, const QString& text, bool ticked, const std::string& known_tree) {
  auto* item = new QListWidgetItem(text, list_);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
  item->setData(Qt::UserRole, QByteArray::fromStdString(path));
  if (!known_tree.empty()) item->setData(kKnownTreeRole, QByteArray::fromStdString(known_tree));
}

void BackupChooser::CheckMountedApart(std::vector<KnownBackup> known) {
  if (known.empty()) return;
  checks_ = std::make_shared<MountChecks>();
  // Set before the thread starts, and counts every known backup, even one without a row, since
  // each gets an answer.
  checks_->asked = known.size();
  check_timer_ = new QTimer(this);
  connect(check_timer_, &QTimer::timeout, this, &BackupChooser::ShowMountChecks);
  check_timer_->start(50);
  auto body = [checks = checks_, known = std::move(known)]() mutable {
    for (KnownBackup& backup : known) {
      // Runs outside the lock: a check that hangs while holding it would freeze the window in
      // ShowMountChecks.
      CheckMountedNow(&backup);
      MutexLock lock(&checks->mutex);
      checks->answered.push_back(backup);
    }
  };
  try {
    // The thread gets a copy of body, so the original still has its list for the fallback below.
    std::thread(body).detach();  // not joined: a folder may never answer
  } catch (const std::system_error&) {
    body();  // no thread to be had: checked here, as the list opens
    ShowMountChecks();
  }
}

// Needs checks_ and check_timer_, both set by CheckMountedApart before any call. Only the row's
// text changes; a tick the user has set meanwhile stays.
void BackupChooser::ShowMountChecks() {
  std::vector<KnownBackup> answered;
  {
    MutexLock lock(&checks_->mutex);
    answered.swap(checks_->answered);
  }
  for (const KnownBackup& backup : answered) {
    const QByteArray tree = QByteArray::fromStdString(backup.tree_path);
    for (int i = 0; i < list_->count(); ++i)
      if (list_->item(i)->data(kKnownTreeRole).toByteArray() == tree) list_->item(i)->setText(KnownBackupText(backup));
  }
  // Of 3 asked, a tick that finds 2 answers leaves 1 and the timer runs on; the last one brings it
  // to 0 and stops it.
  checks_->asked -= answered.size();
  if (checks_->asked == 0) check_timer_->stop();
}

// Gives the ticked folders in row order, each spelled as it was passed to AddRow.
std::vector<std::string> BackupChooser::Chosen() const {
  std::vector<std::string> chosen;
  for (int i = 0; i < list_->count(); ++i)
    if (list_->item(i)->checkState() == Qt::Checked)
      chosen.push_back(list_->item(i)->data(Qt::UserRole).toByteArray().toStdString());
  return chosen;
}

int BackupChooser::Copies() const { return copies_->value(); }

// A folder already listed under another spelling of the same tree path is ticked rather than added
// twice. A new row carries no known tree, so mount answers pass it by.
void BackupChooser::AddFolder(const std::string& folder) {
  if (folder.empty()) return;
  const std::string tree = MakeTreePath(folder);
  for (int i = 0; i < list_->count(); ++i) {
    if (MakeTreePath(list_->item(i)->data(Qt::UserRole).toByteArray().toStdString()) != tree) continue;
    list_->item(i)->setCheckState(Qt::Checked);
    return;
  }
  AddRow(folder, Shown(folder), true);
}

void BackupChooser::PickFolder() {
  // A picker_ that is set replaces the system dialog; an empty answer from it is dropped by
  // AddFolder.
  if (picker_) {
    AddFolder(picker_());
    return;
  }
  const QString chosen = QFileDialog::getExistingDirectory(this, "Add a backup folder");
  if (!chosen.isEmpty()) AddFolder(QFile::encodeName(chosen).toStdString());
}

}  // namespace varnotel
