#include "dialog/main_dialog.h"
#include "dialog/dialog_parts.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusInterface>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QWindow>
#include <QThread>
#include <QTimer>

#include "catalogue/catalogue.h"
#include "catalogue/tree_scans.h"
#include "compare/results.h"
#include "dialog/backup_chooser.h"
#include "dialog/exclusion_editor.h"
#include "scan/exclusions.h"
#include "scan/known_backups.h"
#include "scan/scan_worker.h"
#include "scan/tree_scan.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/worker.h"
#include "ui/commands.h"
#include "ui/settings.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

// The icons are built into this static library, whose resources reach the
// program only when something asks for them by name.
static void LoadIconResources() { Q_INIT_RESOURCE(icons); }

namespace varnotel {
namespace {


// How long a closed dialog waits for workers to reach a safe point.
constexpr int kCloseWaitMs = 1800;

bool OffscreenPlatform() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

}  // namespace

QIcon WindowIcon() {
  [[maybe_unused]] static const bool loaded = (LoadIconResources(), true);
  QIcon icon;
  icon.addFile(":/icons/varnotel-48.png");
  icon.addFile(":/icons/varnotel-256.png");
  return icon;
}

QString DisplayLine(const std::string& line) {
  QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.remove(QLatin1Char('\r'));
  return text;
}

MainDialog::MainDialog() : QDialog(nullptr), ops_(this) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(kWindowTitle);
  setWindowIcon(WindowIcon());
  setSizeGripEnabled(true);
  QFont font("Arial");
  font.setPointSize(8);
  font.setBold(true);
  setFont(font);
  // Dialog units follow the dialog's font: a quarter of its average
  // character width across, an eighth of its height down.
  QFontMetrics metrics(font);
  const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  template_x_ = std::max(4, (metrics.horizontalAdvance(letters) / 26 + 1) / 2);
  template_y_ = std::max(8, metrics.height());
  BuildControls();
  FitTexts();
  {
    MutexLock lock(&ShownResults.mutex);
    ShownResults.text_ranking = CollatedRanks;
  }
  RecordCounterRow();
  // A larger font or display scale needs more room for the top row and the
  // counters: the window never gets narrower than they need.
  setMinimumSize(std::max(800, RequiredWidth()), 300);
  // The template is 800 x 231 dialog units; a small screen gets a window that fits.
  QSize size(800 * template_x_ / 4, 231 * template_y_ / 8);
  if (QScreen* screen = QGuiApplication::primaryScreen()) size = size.boundedTo(screen->availableSize() * 0.9);
  resize(size.expandedTo(minimumSize()));
}

MainDialog::~MainDialog() { ops_.MarkClosing(); }

int MainDialog::BaseUnit() const { return std::max(8, 8 * logicalDpiX() / 96); }

void MainDialog::Initialise(const std::string& path_a, const std::string& path_b, bool full_checksums,
                            const ExclusionPatterns& exclusions) {
  ShownResults.window = &ops_;
  if (!path_a.empty()) {
    exclusions_ = exclusions;  // the command line's alone: the window's lists are not its
    FitIntoScreen(pos(), size());
    Path(IDC_PATH_A)->SetBytes(path_a);
    Path(IDC_PATH_B)->SetBytes(path_b);
    full_->setChecked(full_checksums);
    MarkSingleSearch();
    OnCommand(IDC_GO);
    return;
  }
  SavedDirectories saved = ReadSettings();
  Path(IDC_PATH_A)->SetBytes(saved.a);
  Path(IDC_PATH_B)->SetBytes(saved.b);
  full_->setChecked(saved.full_checksums);
  SetExclusionTexts(saved.exclusion_texts);
  SetMoreBackupChoice(saved.more_backups, saved.copies);
  if (saved.has_geometry) {
    FitIntoScreen(QPoint(saved.x, saved.y), QSize(saved.width, saved.height));
  } else {
    FitIntoScreen(pos(), size());
  }
}

namespace {

// The client rectangle of a window whose frame (margins frame) was asked
// to stand at frame_position with a client of size: the size grown to
// minimum, then cut to what available leaves inside the frame; the place
// moved as little as keeps the framed window inside available.
QRect FitWindowToScreen(const QPoint& frame_position, const QSize& size, const QSize& minimum,
                        const QRect& available, const QMargins& frame) {
  const QRect room = available.marginsRemoved(frame);
  const QSize fitted = size.expandedTo(minimum).boundedTo(room.size());
  const int x = std::clamp(frame_position.x() + frame.left(), room.left(), room.right() + 1 - fitted.width());
  const int y = std::clamp(frame_position.y() + frame.top(), room.top(), room.bottom() + 1 - fitted.height());
  return QRect(QPoint(x, y), fitted);
}

}  // namespace

void MainDialog::FitIntoScreen(const QPoint& frame_position, const QSize& wanted) {
  // A place on a screen that is no longer there is forgotten: the window
  // opens on its own screen, where it stands now.
  QPoint place = frame_position;
  QScreen* target = QGuiApplication::screenAt(QRect(place, wanted).center());
  if (target == nullptr) {
    target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    place = pos();
  }
  if (target == nullptr) return;
  // The frame is known once the window is on screen (and its window
  // manager has framed it); before that the window itself must fit.
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const QRect available = target->availableGeometry();
  // A screen smaller than the dialog's minimum gets a window as large as
  // the screen, not one that reaches past its edges.
  setMinimumSize(minimumSize().boundedTo(available.marginsRemoved(frame).size()));
  setGeometry(FitWindowToScreen(place, wanted, minimumSize(), available, frame));
}

void MainDialog::OnCommand(int id) {
  switch (id) {
    case IDCANCEL: reject(); break;
    case IDC_PICK_A:
    case IDC_PICK_B: PickFolder(id == IDC_PICK_A ? IDC_PATH_A : IDC_PATH_B); break;
    case IDC_SWAP: Swap(); break;
    case IDC_GO:
      if (copy_running_) break;
      Control(IDC_GO)->update();
      // A command-line start has set its own backups already.
      if (!SingleSearch()) {
        std::vector<std::string> more = SearchedMoreBackups();
        const int searched = static_cast<int>(more.size()) + 1;
        SetMoreBackups(std::move(more), std::min(copies_wanted_, searched));
      }
      OnGo(&ops_);
      break;
    case IDC_CLEAR_DB:
      if (copy_running_ || !ConfirmClear()) break;
      // Never under a running search: one of this window starts over on
      // the emptied catalogue, one of another process is waited for.
      OnClearDb(&ops_);
      break;
    case IDC_COPY_SELECTED: CopyResults(true); break;
    case IDC_COPY_ALL: CopyResults(false); break;
    case IDC_EXCLUDE: EditExclusions(); break;
    case IDC_MORE_BACKUPS: EditMoreBackups(); break;
    default: break;
  }
}

std::unique_ptr<QMessageBox> MainDialog::MakeMessageBox(const std::string& caption, const std::string& text) {
  QString body = QString::fromStdString(text).trimmed();
  body.replace("\r\n", "\n");
  const bool problem = caption == "Search incomplete" || caption == "Cannot search" ||
                       caption == "Catalogue damaged" || caption == "Copy";
  auto box = std::make_unique<QMessageBox>(problem ? QMessageBox::Warning : QMessageBox::Information,
                                           QString::fromStdString(caption), body, QMessageBox::Ok, this);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return box;
}

void MainDialog::NoteSearchEnded(const SearchEnd& end) {
  ++searches_ended_;
  if (SingleSearch() || end.milliseconds < notice_after_ms_ || isActiveWindow()) return;
  notice_.Send(SearchNoticeText(end));
  ++notices_sent_;
}

void MainDialog::SetExclusionTexts(const std::array<std::string, 2>& texts) {
  exclusion_texts_ = texts;
  QStringList said;
  for (Side side : kBothSides) {
    exclusions_[SideIndex(side)] = PatternLines(texts[SideIndex(side)]);
    const size_t count = exclusions_[SideIndex(side)].size();
    if (count > 0) said << QString("%1 %2 for %3").arg(count).arg(count == 1 ? "pattern" : "patterns").arg(SideLetter(side));
  }
  Control(IDC_EXCLUDE)->setToolTip(said.isEmpty() ? "Nothing is excluded" : "Excluded: " + said.join(", "));
}

void MainDialog::EditExclusions() {
  if (findChild<ExclusionEditor*>() != nullptr) return;  // open already
  auto* editor = new ExclusionEditor(exclusion_texts_, this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  connect(editor, &QDialog::accepted, this, [this, editor] {
    SetExclusionTexts(editor->Texts());
    WriteExclusionSettings(exclusion_texts_);
  });
  editor->open();
}

void MainDialog::SetMoreBackupChoice(const std::vector<std::string>& backups, int copies) {
  more_backups_ = backups;
  copies_wanted_ = std::max(1, copies);
  auto* button = static_cast<QPushButton*>(Control(IDC_MORE_BACKUPS));
  button->setText(backups.empty() ? QString("More...") : QString("+%1 more").arg(backups.size()));
  QStringList lines;
  for (const std::string& backup : backups) lines << QFile::decodeName(QByteArray::fromStdString(EscapeName(backup)));
  QString tip = lines.isEmpty() ? "Search more backups besides Directory B"
                                : "Searched besides Directory B:\n" + lines.join("\n");
  if (!lines.isEmpty() && copies_wanted_ > 1)
    tip += QString("\nListed: the files of A held by fewer than %1 of them").arg(copies_wanted_);
  button->setToolTip(tip);
  button->update();
}

std::vector<std::string> MainDialog::SearchedMoreBackups() const {
  std::vector<std::string> trees = {MakeTreePath(Path(IDC_PATH_B)->Bytes())};
  std::vector<std::string> searched;
  for (const std::string& backup : more_backups_) {
    const std::string tree = MakeTreePath(backup);
    if (tree.empty() || std::find(trees.begin(), trees.end(), tree) != trees.end()) continue;
    trees.push_back(tree);
    searched.push_back(backup);
  }
  return searched;
}

void MainDialog::EditMoreBackups() {
  if (findChild<BackupChooser*>() != nullptr) return;  // open already
  auto* chooser = new BackupChooser(KnownBackups(), more_backups_, Path(IDC_PATH_B)->Bytes(), copies_wanted_, this);
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  connect(chooser, &QDialog::accepted, this, [this, chooser] {
    SetMoreBackupChoice(chooser->Chosen(), chooser->Copies());
    WriteMoreBackupSettings(more_backups_, copies_wanted_);
  });
  chooser->open();
}

void MainDialog::PickFolder(int path_id) {
  PathEdit* edit = Path(path_id);
  QString start = QFile::decodeName(QByteArray::fromStdString(edit->Bytes()));
  QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), start);
  if (!chosen.isEmpty()) edit->SetBytes(QFile::encodeName(chosen).toStdString());
}

void MainDialog::Swap() {
  std::string a = Path(IDC_PATH_A)->Bytes();
  std::string b = Path(IDC_PATH_B)->Bytes();
  Path(IDC_PATH_A)->SetBytes(b);
  Path(IDC_PATH_B)->SetBytes(a);
}

namespace {

// A counter's text never loses a digit to its field or label: where the
// text is too wide for it (a large font in a narrow window), the text gets
// a font small enough for it, never larger than the control's own.
void SetFittingText(QWidget* control, const QString& text) {
  if (!control->property("baseFont").isValid()) control->setProperty("baseFont", control->font());
  const QFont base = control->property("baseFont").value<QFont>();
  auto* field = qobject_cast<QLineEdit*>(control);
  const int frame = field != nullptr ? 2 * field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
  const int room = control->contentsRect().width() - frame - 4;
  QFont font = base;
  const int wide = QFontMetrics(base).horizontalAdvance(text);
  if (wide > room && room > 0 && base.pointSizeF() > 0)
    font.setPointSizeF(std::max(5.0, base.pointSizeF() * room / wide * 0.95));
  if (control->font() != font) control->setFont(font);
  if (field != nullptr) {
    field->setText(text);
  } else if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setText(text);
  }
}

}  // namespace

void MainDialog::SetField(int id, const QString& text) {
  if (id == kSubjectUpdate) {
    search_subject_ = text;
    return;
  }
  if (id == kTitleUpdate) {
    setWindowTitle(text.isEmpty() ? QString(kWindowTitle) : "Varnotel - " + text + " - " + search_subject_);
    return;
  }
  if (QWidget* control = Control(id)) SetFittingText(control, text);
}

void MainDialog::AppendLog(const std::vector<std::string>& lines) {
  // The box's rule, line by line: above the threshold the first half goes.
  bool trimmed = false;
  QString added;
  for (const std::string& line : lines) {
    if (static_cast<size_t>(log_text_.size()) > kLogBoxTrimThreshold) {
      log_text_.remove(0, log_text_.size() / 2);
      trimmed = true;
    }
    QString shown = DisplayLine(line);
    log_text_ += shown;
    added += shown;
  }
  if (trimmed) {
    log_->setPlainText(log_text_);
  } else {
    QTextCursor end(log_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(added);
  }
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void MainDialog::ClearStatusFields() {
  log_text_.clear();
  log_->clear();
  for (int id : kScanStatusFields)
    SetField(id, QString());
  SetField(IDC_COPY_STATUS, QString());
}

QString ResultCountText(size_t count) {
  if (count == 0) return "Every file of A has a copy in B";
  if (count == 1) return "1 file of A is in no backup";
  return QString("%1 files of A are in no backup").arg(count);
}

QString MainDialog::ListedCountText(size_t count) const {
  QString text;
  if (listed_backups_.size() <= 1) {
    text = ResultCountText(count);
  } else if (count == 0) {
    text = listed_copies_ <= 1 ? QString("Every file of A has a copy in one of the %1 backups").arg(listed_backups_.size())
                               : QString("Every file of A is held by at least %1 of the %2 backups")
                                     .arg(listed_copies_)
                                     .arg(listed_backups_.size());
  } else {
    BackupHoldings wording;
    wording.backups = listed_backups_;
    wording.copies = listed_copies_;
    text = QString::fromStdString(wording.FoundText(count));
  }
  // What rests on the catalogue alone is said where the count is read.
  for (size_t b = 0; b < listed_backups_.size(); ++b) {
    if (b >= listed_not_mounted_.size() || listed_not_mounted_[b] == 0) continue;
    text += QString("; %1 not mounted, as scanned on %2")
                .arg(QFile::decodeName(QByteArray::fromStdString(EscapeName(FolderName(listed_backups_[b])))),
                     QString::fromStdString(ScanTimeText(listed_not_mounted_[b])));
  }
  return text;
}

namespace {

// A name as the list shows it: escaped as in the result lines, so a
// newline in it cannot make its row taller or look like two names.
QString ListedName(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(EscapeName(bytes))); }

// One file of the results list. Its texts, tooltips and data are made from
// its line each time the list asks for them (for the rows on screen), not
// kept in the item: a list of a million files would otherwise hold a dozen
// values a file, over a gigabyte, and take seconds to build.
class ResultItem : public QTreeWidgetItem {
 public:
  ResultItem(ResultLine line, bool copies_column)
      : QTreeWidgetItem(QTreeWidgetItem::UserType),
        line_(std::move(line)),
        bytes_(IntegerCell(line_.size).value_or(0)),
        copies_column_(copies_column && line_.held >= 0) {}

  QVariant data(int column, int role) const override {
    if (role == Qt::DisplayRole) {
      if (column == 0) return ListedName(*line_.directory);
      if (column == 1) return ListedName(line_.name);
      if (column == 2) return QString::fromStdString(ByteCountText(bytes_));
      if (column == 3 && copies_column_) return QString("%1 of %2").arg(line_.held).arg(line_.backups);
    } else if (role == Qt::UserRole) {
      if (column == 0) return QByteArray::fromStdString(FullPath());
      if (column == 1) return QByteArray::fromStdString(*line_.directory);
      if (column == 2) return QVariant::fromValue<qulonglong>(bytes_);
      if (column == 3 && copies_column_) return line_.held;
    } else if (role == Qt::ToolTipRole) {
      if (column == 2) return QString("%1 bytes").arg(bytes_);
      if (column == 3 && copies_column_) return QFile::decodeName(QByteArray::fromStdString(line_.holders));
    } else if (role == Qt::TextAlignmentRole) {
      if (column == 2) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      if (column == 3 && copies_column_) return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return QTreeWidgetItem::data(column, role);
  }

  std::string FullPath() const { return JoinPath(*line_.directory, line_.name); }

  // A copy made into one more backup (named as the list shows it), the
  // file still short of the copies asked for.
  void NoteCopied(int held, const std::string& backup) {
    line_.held = held;
    line_.holders += "\n" + EscapeName(backup) + ": copied into it now";
    emitDataChanged();
  }

 private:
  ResultLine line_;
  uint64_t bytes_;
  bool copies_column_;
};

// Rows put into the list at one time: a few milliseconds' work.
constexpr size_t kRowsFilledAtOnce = 20000;

}  // namespace

void NoteResultCopied(QTreeWidgetItem* item, int held, const std::string& backup) {
  if (item->type() == QTreeWidgetItem::UserType) static_cast<ResultItem*>(item)->NoteCopied(held, backup);
}

void MainDialog::ClearResultsList() {
  filling_ = {{}, 0, false, filling_.generation + 1};
  results_->clear();
  SetField(IDC_RESULT_COUNT, QString());
}

void MainDialog::FillResults(std::vector<ResultLine> rows) {
  {
    MutexLock lock(&ShownResults.mutex);
    const bool marked = ShownResults.holdings.Marked();
    listed_backups_ = marked ? ShownResults.holdings.backups : std::vector<std::string>();
    listed_not_mounted_ = marked ? ShownResults.holdings.not_mounted_since : std::vector<int64_t>();
    listed_copies_ = ShownResults.holdings.copies;
  }
  results_->setUpdatesEnabled(false);
  results_->clear();
  // The copies column stands in a list that says which backups hold each
  // file, and only there.
  const bool copies_column = !listed_backups_.empty();
  if (copies_column != (results_->columnCount() == 4)) {
    results_->setColumnCount(copies_column ? 4 : 3);
    if (copies_column) {
      results_->headerItem()->setText(3, "Copies");
      results_->headerItem()->setTextAlignment(3, Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
  if (copies_column) {
    QStringList named;
    for (size_t b = 0; b < listed_backups_.size(); ++b) {
      QString line = QFile::decodeName(QByteArray::fromStdString(EscapeName(listed_backups_[b])));
      if (b < listed_not_mounted_.size() && listed_not_mounted_[b] != 0)
        line += " (not mounted; as scanned on " + QString::fromStdString(ScanTimeText(listed_not_mounted_[b])) + ")";
      named << line;
    }
    results_->headerItem()->setToolTip(3, "How many of the backups searched hold a copy:\n" + named.join("\n"));
  }
  SetField(IDC_RESULT_COUNT, ListedCountText(rows.size()));
  ShowSortIndicator();
  const bool any = !rows.empty();
  filling_ = {std::move(rows), 0, copies_column, filling_.generation + 1};
  AddFilledRows(kRowsFilledAtOnce);
  if (filling_.next < filling_.rows.size())
    QTimer::singleShot(0, this, [this, generation = filling_.generation] { ContinueFilling(generation); });
  // The paths are what the user reads: the directory column opens to its
  // contents, up to half the list, until the user sizes it.
  if (any && !directory_column_sized_) {
    results_->resizeColumnToContents(0);
    results_->setColumnWidth(0, std::clamp(results_->columnWidth(0), 120, results_->width() / 2));
    results_->resizeColumnToContents(1);
    results_->setColumnWidth(1, std::clamp(results_->columnWidth(1), 120, results_->width() / 3));
  }
  results_->setUpdatesEnabled(true);
}

void MainDialog::AddFilledRows(size_t count) {
  const size_t end = std::min(filling_.rows.size(), filling_.next + count);
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(end - filling_.next));
  for (; filling_.next < end; ++filling_.next)
    items.append(new ResultItem(std::move(filling_.rows[filling_.next]), filling_.copies_column));
  results_->addTopLevelItems(items);
  if (filling_.next == filling_.rows.size()) filling_.rows = {};
}

void MainDialog::ContinueFilling(uint64_t generation) {
  if (generation != filling_.generation || filling_.rows.empty()) return;
  AddFilledRows(kRowsFilledAtOnce);
  if (!filling_.rows.empty())
    QTimer::singleShot(0, this, [this, generation] { ContinueFilling(generation); });
}

void MainDialog::FinishFilling() {
  if (!filling_.rows.empty()) AddFilledRows(filling_.rows.size());
}

void MainDialog::CopySelectedPaths() {
  FinishFilling();
  // In the list's order and escaped as Save List writes them.
  std::string text;
  for (int i = 0; i < results_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = results_->topLevelItem(i);
    if (item->isSelected()) text += EscapeName(item->data(0, Qt::UserRole).toByteArray().toStdString()) + "\n";
  }
  if (!text.empty()) QApplication::clipboard()->setText(QFile::decodeName(QByteArray::fromStdString(text)));
}

void MainDialog::ShowResultsMenu(const QPoint& position) {
  FinishFilling();
  QTreeWidgetItem* item = results_->itemAt(position);
  QMenu menu(this);
  QAction* copy = menu.addAction("Copy Path");
  QAction* open = menu.addAction("Open Containing Folder");
  copy->setEnabled(item != nullptr);
  open->setEnabled(item != nullptr);
  menu.addSeparator();
  QAction* save = menu.addAction("Save List...");
  save->setEnabled(results_->topLevelItemCount() > 0);
  QAction* chosen = menu.exec(results_->viewport()->mapToGlobal(position));
  if (chosen == nullptr) return;
  if (chosen == copy) {
    if (!item->isSelected()) results_->setCurrentItem(item);
    CopySelectedPaths();
  } else if (chosen == open) {
    ShowInFileManager(item->data(0, Qt::UserRole).toByteArray().toStdString());
  } else if (chosen == save) {
    const QString file = QFileDialog::getSaveFileName(this, "Save List", "missing-files.txt");
    if (!file.isEmpty()) SaveList(QFile::encodeName(file).toStdString());
  }
}

namespace {

// How long the file manager may take to answer before the fallback is used.
constexpr int kFileManagerTimeoutMs = 3000;

}  // namespace

std::string MainDialog::ShowInFileManager(const std::string& path) {
  const QString file = QFile::decodeName(QByteArray::fromStdString(path));
  const QString uri = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
  QDBusInterface manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", QDBusConnection::sessionBus());
  if (manager.isValid()) {
    manager.setTimeout(kFileManagerTimeoutMs);
    QDBusMessage reply = manager.call("ShowItems", QStringList{uri}, QString());
    if (reply.type() == QDBusMessage::ReplyMessage) return "selected";
  }
  const QString folder = QFileInfo(file).path();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return "folder";
  ShowMessageBox("Open Containing Folder", "No file manager answered. The file is in\r\n" +
                                               QFile::encodeName(folder).toStdString());
  return std::string();
}

bool MainDialog::SaveList(const std::string& file) {
  FinishFilling();
  std::string text;
  for (int i = 0; i < results_->topLevelItemCount(); ++i)
    text += EscapeName(results_->topLevelItem(i)->data(0, Qt::UserRole).toByteArray().toStdString()) + "\n";
  QFile out(QFile::decodeName(QByteArray::fromStdString(file)));
  const bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                       out.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) &&
                       out.flush();
  out.close();
  if (!written) {
    ShowMessageBox("Save List", "The list could not be written to " + file + ": " +
                                    out.errorString().toStdString());
    return false;
  }
  LogPrintf(&ops_, "Saved the list of %d files to %s\r\n", results_->topLevelItemCount(), EscapeName(file).c_str());
  return true;
}

void MainDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ApplyLayout();
}

void MainDialog::keyPressEvent(QKeyEvent* event) {
  // Enter does nothing; Escape closes like the close box.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
  QDialog::keyPressEvent(event);
}

void MainDialog::reject() {
  if (closed_) return;
  closed_ = true;
  CloseSequence(&ops_);
  if (!SingleSearch()) WriteWindowSettings(x(), y(), width(), height(), full_->isChecked());
  ops_.MarkClosing();
  // Every worker is asked to end now: their calls into the closing window
  // return at once, and whoever owns the window waits for them.
  BeginNewSearchGeneration();
  done(IDCANCEL);
}

// ---------------------------------------------------------------------------

int RunDialog(int argc, char** argv, const std::string& path_a, const std::string& path_b, bool full_checksums,
              bool window, const ExclusionPatterns& exclusions) {
  const bool single_search = !path_a.empty();
  if (!HaveDisplay() || (single_search && !window)) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    // A display that cannot be opened must not abort the program: Qt then
    // falls back to running without a screen.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", wayland != nullptr && wayland[0] != '\0' ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  QApplication application(argc, argv);
  // A window nobody can see is no use without a search to run.
  if (!single_search && OffscreenPlatform() && HaveDisplay()) return kWindowSystemFailed;
  application.setWindowIcon(WindowIcon());
  MainDialog dialog;
  // Boxes raised by workers are shown by the window thread while the worker
  // waits; without a screen they go to standard error and nobody waits.
  SetMessageBoxHandler([&dialog](const std::string& caption, const std::string& text) {
    if (OffscreenPlatform() || dialog.Ops()->Closing()) {
      std::string line = "[" + caption + "] " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    auto show = [&] { dialog.MakeMessageBox(caption, text)->exec(); };
    if (QThread::currentThread() == dialog.thread()) {
      show();
    } else {
      dialog.Ops()->RunOnWindowThread(show);
    }
  });
  // Without a screen the dialog runs all the same, but nothing is painted.
  if (OffscreenPlatform()) dialog.setAttribute(Qt::WA_DontShowOnScreen, true);
  dialog.show();
  dialog.Initialise(path_a, path_b, full_checksums, exclusions);
  if (!dialog.Ops()->Closing()) dialog.exec();
  // Workers still running are asked to end; their calls into the closed
  // dialog return at once while the events are served here. The dialog
  // outlives every worker that may hold it.
  BeginNewSearchGeneration();
  QElapsedTimer waited;
  waited.start();
  while (RunningWorkerCount() > 0 && waited.elapsed() < kCloseWaitMs) {
    application.processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  SetMessageBoxHandler(nullptr);
  SetLogWindow(nullptr);
  ShownResults.window = nullptr;
  if (RunningWorkerCount() > 0) {
    // A worker stuck in the system (a hung network mount): leave without
    // destroying what it may still use. Stored rows are committed or rolled
    // back by the database on its next open.
    std::fflush(stdout);
    if (SingleSearch() && !SingleSearchEnded()) {
      std::fputs("varnotel: The search was stopped before it ended; there is no list.\n", stderr);
      std::_Exit(130);
    }
    std::_Exit(0);
  }
  return 0;
}

}  // namespace varnotel
