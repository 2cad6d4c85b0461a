// Renders the main dialog to a PNG file, before or after a search of two
// directories, without a display. Used for the screenshots of the README.
//
//   varnotel-screenshot OUT.png [DIR_A DIR_B [FULL]] [--no-search] [--copy-all PREFIX]
//                       [--clear-db FILE] [--exclude-editor FILE] [--width W --height H]
//                       [--more DIR]... [--copies N] [--chooser FILE]
//
// --more adds a backup through More... (the list of backups), --copies sets
// the copies asked for there, and --chooser grabs that list as it stands.
#include <QApplication>
#include <QMessageBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "compare/unmatched.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/scan_worker.h"
#include "window/control_ids.h"
#include "dialog/backup_chooser.h"
#include "dialog/exclusion_editor.h"
#include "dialog/main_dialog.h"

int main(int argc, char** argv) {
  using namespace varnotel;
  if (argc < 2) {
    std::fputs("usage: varnotel-screenshot OUT.png [DIR_A DIR_B [FULL]] [--width W --height H]\n", stderr);
    return 2;
  }
  std::string out = argv[1], a, b;
  bool full = false;
  bool search = true;
  std::string copy_shots;  // --copy-all PREFIX: confirmation and log after Copy All
  std::string box_shots;   // --boxes PREFIX: every message box of the search, PREFIX-1.png, ...
  std::string clear_shot;  // --clear-db FILE: the question of Clear DB, answered no
  std::string editor_shot;  // --exclude-editor FILE: the lists of Exclude..., with the junk of A added
  std::vector<std::string> more;  // --more DIR: backups searched besides B
  int copies = 0;                 // --copies N: 0 leaves the list's own
  std::string chooser_shot;       // --chooser FILE: the list of backups
  int width = 1280, height = 720;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
    else if (arg == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
    else if (arg == "FULL") full = true;
    else if (arg == "--no-search") search = false;
    else if (arg == "--copy-all" && i + 1 < argc) copy_shots = argv[++i];
    else if (arg == "--boxes" && i + 1 < argc) box_shots = argv[++i];
    else if (arg == "--clear-db" && i + 1 < argc) clear_shot = argv[++i];
    else if (arg == "--exclude-editor" && i + 1 < argc) editor_shot = argv[++i];
    else if (arg == "--more" && i + 1 < argc) more.push_back(argv[++i]);
    else if (arg == "--copies" && i + 1 < argc) copies = std::atoi(argv[++i]);
    else if (arg == "--chooser" && i + 1 < argc) chooser_shot = argv[++i];
    else if (a.empty()) a = arg;
    else b = arg;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  SetCompareWorker(CompareWorker);
  MainDialog dialog;
  dialog.resize(width, height);
  int boxes = 0;
  if (!box_shots.empty()) {
    // Shown on the window thread like the real ones, grabbed instead of
    // waiting for an answer.
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) {
      dialog.Ops()->RunOnWindowThread([&] {
        std::unique_ptr<QMessageBox> box = dialog.MakeMessageBox(caption, text);
        box->show();
        application.processEvents();
        box->grab().save(QString::fromStdString(box_shots + "-" + std::to_string(++boxes) + ".png"));
      });
    });
  }
  dialog.show();
  dialog.Initialise("", "", false);
  dialog.resize(width, height);  // the size asked for, not one the settings remember
  if (!a.empty()) {
    dialog.Path(IDC_PATH_A)->SetBytes(a);
    dialog.Path(IDC_PATH_B)->SetBytes(b);
    static_cast<QCheckBox*>(dialog.Control(IDC_FULL_CHECKSUMS))->setChecked(full);
  }
  if (!more.empty() || copies > 0 || !chooser_shot.empty()) {
    dialog.OnCommand(IDC_MORE_BACKUPS);
    if (auto* chooser = dialog.findChild<BackupChooser*>()) {
      size_t next = 0;
      chooser->SetFolderPickerForTest([&] { return next < more.size() ? more[next++] : std::string(); });
      for (size_t i = 0; i < more.size(); ++i) chooser->findChild<QPushButton*>("AddFolder")->click();
      if (copies > 0) chooser->findChild<QSpinBox*>("CopiesWanted")->setValue(copies);
      // The rows say whether each backup is mounted once that is found out.
      auto* rows = chooser->findChild<QListWidget*>("BackupList");
      QElapsedTimer waited;
      waited.start();
      for (bool checking = true; checking && waited.elapsed() < 5000;) {
        application.processEvents(QEventLoop::AllEvents, 50);
        checking = false;
        for (int i = 0; i < rows->count(); ++i) checking = checking || rows->item(i)->text().endsWith(" - checking");
      }
      if (!chooser_shot.empty()) chooser->grab().save(QString::fromStdString(chooser_shot));
      chooser->accept();
      application.processEvents();
    }
  }
  if (!a.empty() && search) {
    dialog.OnCommand(IDC_GO);
    QElapsedTimer timer;
    timer.start();
    // The search is done when its comparison worker has ended (or it was
    // refused before any began).
    while (timer.elapsed() < 60000) {
      application.processEvents(QEventLoop::AllEvents, 20);
      WorkerHandlePtr compare = CompareThread();
      if ((compare && compare->ended && RunningWorkerCount() == 0) || SearchRefused()) break;
    }
    // The last field texts and log lines reach the window on its next update.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300) application.processEvents(QEventLoop::AllEvents, 20);
  }
  if (!copy_shots.empty()) {
    dialog.SetConfirmForTest([&](const QString& question) {
      QPushButton* copy = nullptr;
      std::unique_ptr<QMessageBox> box = dialog.MakeConfirmation(question, &copy);
      box->show();
      application.processEvents();
      box->grab().save(QString::fromStdString(copy_shots + "-confirm.png"));
      return true;
    });
    dialog.OnCommand(IDC_COPY_ALL);
    QElapsedTimer copying;
    copying.start();
    while ((dialog.CopyRunning() || copying.elapsed() < 300) && copying.elapsed() < 60000)
      application.processEvents(QEventLoop::AllEvents, 20);
  }
  if (!clear_shot.empty()) {
    dialog.SetConfirmForTest([&](const QString& question) {
      std::unique_ptr<QMessageBox> box = dialog.MakeClearConfirmation(question);
      box->show();
      application.processEvents();
      box->grab().save(QString::fromStdString(clear_shot));
      return false;
    });
    dialog.OnCommand(IDC_CLEAR_DB);
  }
  if (!editor_shot.empty()) {
    dialog.OnCommand(IDC_EXCLUDE);
    if (auto* editor = dialog.findChild<ExclusionEditor*>()) {
      if (QPushButton* junk = editor->findChild<QPushButton*>("AddJunk")) junk->click();
      editor->findChild<QPlainTextEdit*>("ExcludeB")->setPlainText("# what is here is no backup\nold-drive/tmp/");
      application.processEvents();
      editor->grab().save(QString::fromStdString(editor_shot));
      editor->reject();
    }
  }
  bool saved = dialog.grab().save(QString::fromStdString(out));
  SetMessageBoxHandler(nullptr);
  dialog.reject();
  return saved ? 0 : 1;
}
