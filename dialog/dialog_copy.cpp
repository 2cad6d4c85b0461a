// Copying the listed files of A into B from the main dialog: asking first,
// the copy on a worker, and the list afterwards; and the question before
// Clear DB.
#include "dialog/main_dialog.h"
#include "dialog/dialog_parts.h"

#include <QFileDialog>
#include <QInputDialog>
#include <set>

#include "compare/results.h"
#include "copy/copy_files.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {

// The part in brackets appears only once something has failed: 3 copied and 1 not copied of 10
// gives "Copied: 3 of 10 (1 not copied)", while 3, 0 and 10 give "Copied: 3 of 10".
std::string CopyStatusText(int copied, int not_copied, int total) {
  std::string text = "Copied: " + std::to_string(copied) + " of " + std::to_string(total);
  if (not_copied > 0) text += " (" + std::to_string(not_copied) + " not copied)";
  return text;
}

// *copy receives the button that means yes. It belongs to the returned box, so it may be compared
// with clickedButton() only while that box lives.
std::unique_ptr<QMessageBox> MainDialog::MakeConfirmation(const QString& question, QPushButton** copy) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, "Copy into the backup", question,
                                           QMessageBox::Cancel, this);
  *copy = box->addButton("Copy", QMessageBox::AcceptRole);
  // Enter pressed without reading must not start a copy.
  box->setDefaultButton(QMessageBox::Cancel);
  return box;
}

bool MainDialog::Confirm(const QString& question) {
  // When confirm_ is set it answers in place of the box, here and in ConfirmClear.
  if (confirm_) return confirm_(question);
  QPushButton* copy = nullptr;
  std::unique_ptr<QMessageBox> box = MakeConfirmation(question, &copy);
  box->exec();
  // Only the Copy button counts as yes; Cancel, Escape and closing the box all end here as no.
  return box->clickedButton() == copy;
}

// Returns the chosen folder and sets *place to its index in listed_backups_, which CopyResults and
// CopyFinished use to find the same backup again. An empty string means none was chosen; *place is
// then 0 and says nothing.
std::string MainDialog::ChooseCopyTarget(size_t* place) {
  *place = 0;
  // A single backup is taken without asking, even one that is not mounted: CopyResults checks that
  // afterwards.
  if (listed_backups_.size() == 1) return listed_backups_[0];
  QStringList choices;
  for (size_t b = 0; b < listed_backups_.size(); ++b) {
    // The escaped name is for display only. Choice i stands for listed_backups_[i], and the folder
    // returned comes from there with its bytes unchanged.
    QString choice = QFile::decodeName(QByteArray::fromStdString(EscapeName(listed_backups_[b])));
    // listed_not_mounted_ may be shorter than the list; a backup without an entry is shown as
    // mounted.
    if (b < listed_not_mounted_.size() && listed_not_mounted_[b] != 0) choice += " (not mounted)";
    choices << choice;
  }
  std::optional<int> chosen;
  if (choose_target_) {
    chosen = choose_target_(choices);
  } else {
    bool ok = false;
    const QString item = QInputDialog::getItem(this, "Copy into the backup", "Copy the files of A into:", choices, 0,
                                               false, &ok);
    if (ok) chosen = static_cast<int>(choices.indexOf(item));
  }
  // Covers a cancelled question as well as an index outside the list, such as the -1 of indexOf
  // for an unknown text.
  if (!chosen || *chosen < 0 || static_cast<size_t>(*chosen) >= listed_backups_.size()) return std::string();
  *place = static_cast<size_t>(*chosen);
  return listed_backups_[*place];
}

std::unique_ptr<QMessageBox> MainDialog::MakeClearConfirmation(const QString& question) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, "Clear DB", question,
                                           QMessageBox::Yes | QMessageBox::No, this);
  box->setDefaultButton(QMessageBox::No);
  // Closing the box or pressing Escape counts as No.
  box->setEscapeButton(QMessageBox::No);
  return box;
}

// Clearing throws away every checksum, which a large tree took hours to
// compute: it is asked first.
bool MainDialog::ConfirmClear() {
  const QString question =
      "Empty the catalogue?\n\nEvery checksum Varnotel has computed is thrown away: the next search reads "
      "every file of both directories again.";
  if (confirm_) return confirm_(question);
  return MakeClearConfirmation(question)->exec() == QMessageBox::Yes;
}

void MainDialog::SetSearchButtonsEnabled(bool enabled) {
  for (int id : {IDC_GO, IDC_COPY_SELECTED, IDC_COPY_ALL}) Control(id)->setEnabled(enabled);
}

// Runs on the window thread up to StartWorker: gathers the rows, settles the target, asks, and
// hands the copy to a worker. Each return before copy_running_ is set leaves the window as it was.
void MainDialog::CopyResults(bool selected_only) {
  if (copy_running_) return;
  // The rows are read from the widget itself, so the filling must be over before they are counted.
  FinishFilling();
  std::vector<std::string> sources;
  uint64_t total = 0;
  for (int i = 0; i < results_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = results_->topLevelItem(i);
    if (selected_only && !item->isSelected()) continue;
    // The path's bytes and the size in bytes are stored under Qt::UserRole; the texts shown in the
    // columns are not used.
    sources.push_back(item->data(0, Qt::UserRole).toByteArray().toStdString());
    total += item->data(2, Qt::UserRole).toULongLong();
  }
  if (sources.empty()) return;
  std::string tree_a, tree_b;
  {
    // The trees are copied out so that the lock is not held while the boxes below wait for the
    // user.
    MutexLock lock(&ShownResults.mutex);
    tree_a = ShownResults.tree_a;
    tree_b = ShownResults.tree_b;
  }
  if (tree_b.empty()) return;
  size_t place = 0;
  if (!listed_backups_.empty()) {
    tree_b = ChooseCopyTarget(&place);
    if (tree_b.empty()) return;
    // The rows of a backup that is not mounted are all the catalogue has:
    // nothing can be written there, and its mount point (if any is left)
    // is not the disk.
    const bool stored = place < listed_not_mounted_.size() && listed_not_mounted_[place] != 0;
    // A backup marked as not mounted is refused without touching its path.
    if (stored || CheckReadableDirectory(tree_b) != 0) {
      ShowMessageBox("Copy", "The backup " + EscapeName(tree_b) +
                                 " is not mounted: nothing was copied. Mount it and search again to copy into it.");
      return;
    }
  }
  // The folder goes in last: each arg() replaces the lowest marker left, so a folder name
  // containing "%1" would be altered by a later one.
  const QString question = QString("Copy %1 file%2 (%3) into\n%4\n\nFiles already there are never replaced.")
                               .arg(sources.size())
                               .arg(sources.size() == 1 ? "" : "s")
                               .arg(QString::fromStdString(ByteCountText(total)))
                               .arg(QFile::decodeName(QByteArray::fromStdString(tree_b)));
  if (!Confirm(question)) return;
  // From here on CopyFinished must run on every path, as it alone clears the flag and enables the
  // buttons again.
  copy_running_ = true;
  SetSearchButtonsEnabled(false);
  LogPrintf(&ops_, "Copying %d files into %s\r\n", static_cast<int>(sources.size()), tree_b.c_str());
  DialogWindowOps* ops = &ops_;
  const int total_count = static_cast<int>(sources.size());
  SetField(IDC_COPY_STATUS, QString::fromStdString(CopyStatusText(0, 0, total_count)));
  // The strings and the list are captured by value because this method returns while the worker is
  // still copying.
  const WorkerHandlePtr copy = StartWorker([this, ops, tree_a, tree_b, sources, total_count, place] {
    CopySummary summary = CopyFiles(
        tree_a, tree_b, sources, [] { return StopRequested(); },
        [ops](const CopySummary& so_far, int all) {
          ops->SetFieldText(IDC_COPY_STATUS, CopyStatusText(so_far.copied, so_far.not_copied, all));
        });
    ops->SetFieldText(IDC_COPY_STATUS, CopyStatusText(summary.copied, summary.not_copied, total_count));
    // summary is on the worker's stack and captured by reference, so RunOnWindowThread must not
    // return before the function has run.
    ops->RunOnWindowThread([this, &summary, place] { CopyFinished(summary.copied_sources, place); });
    // Anything not copied is said in a box, each reason with its path in B.
    if (summary.not_copied > 0) ShowMessageBox("Copy", summary.Text("\n"));
    return summary.stopped ? WorkerEnd::kStopped : WorkerEnd::kDone;
  });
  // No thread for it (said in a box): nothing was copied.
  if (copy->ended && copy->end == WorkerEnd::kRefused) {
    // The empty list passed below removes no rows; it only brings the buttons and the flag back.
    ShowMessageBox("Copy", kThreadRefusedText);
    CopyFinished({});
  }
}

// Brings the list in line with what was copied, on the window thread. Without listed backups every
// copied file leaves the list; with them RecordCopiedInto decides which rows go and which stay
// with a new count.
void MainDialog::CopyFinished(const std::vector<std::string>& copied, size_t backup) {
  FinishFilling();
  CopiedRows rows;
  if (listed_backups_.empty()) {
    RemoveResultRows(copied);
    rows.left = copied;
  } else {
    rows = RecordCopiedInto(copied, backup);
  }
  std::set<std::string> gone(rows.left.begin(), rows.left.end());
  // Goes from the last row to the first, since taking out row i shifts only the rows after it,
  // which are already done.
  for (int i = results_->topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* item = results_->topLevelItem(i);
    const std::string path = item->data(0, Qt::UserRole).toByteArray().toStdString();
    if (gone.count(path)) {
      // takeTopLevelItem gives the item up to the caller, so it has to be deleted here.
      delete results_->takeTopLevelItem(i);
    } else if (auto it = rows.held.find(path); it != rows.held.end()) {
      // Still short of the copies asked for: the count shows the new copy.
      NoteResultCopied(item, static_cast<int>(it->second), listed_backups_[backup]);
    }
  }
  SetField(IDC_RESULT_COUNT, ListedCountText(static_cast<size_t>(results_->topLevelItemCount())));
  copy_running_ = false;
  SetSearchButtonsEnabled(true);
}

}  // namespace varnotel
