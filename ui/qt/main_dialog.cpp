/*
 * Implements the Qt window that shows two directory paths, counters, a log and a results list, and
 * the bridge through which worker threads reach it. A worker either queues a call to the window
 * thread and waits for it, or records field texts and log lines that a timer shows in batches. The
 * controls are built from one table in dialog units, and their places are worked out again at each
 * resize. On closing, the settings are saved first, then waiting workers are released and asked to
 * end. RunDialog keeps the dialog alive while it serves events for them, for a limited time.
 */
#include "ui/qt/main_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "catalogue/catalogue.h"
#include "copy/copy_files.h"
#include "compare/results.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/tree_scan.h"
#include "ui/commands.h"
#include "window/control_ids.h"
#include "ui/layout.h"
#include "ui/settings.h"

namespace varnotel {
namespace {

// These strings are more than labels: FitTexts looks for "IDC_BANNER", and WidestCounterText picks
// a counter's width by the beginning of its name. A counter missing here gets an empty name and so
// no reserved width for its digits.
const char* ObjectName(int id) {
  switch (id) {
    case IDC_RESULTS: return "IDC_RESULTS";
    case IDC_LOG: return "IDC_LOG";
    case IDC_LABEL_A: return "IDC_LABEL_A";
    case IDC_LABEL_B: return "IDC_LABEL_B";
    case IDC_PICK_A: return "IDC_PICK_A";
    case IDC_PICK_B: return "IDC_PICK_B";
    case IDC_DIRS_DONE_A: return "IDC_DIRS_DONE_A";
    case IDC_DIRS_DONE_B: return "IDC_DIRS_DONE_B";
    case IDC_FILES_A: return "IDC_FILES_A";
    case IDC_FILES_B: return "IDC_FILES_B";
    case IDC_DIRS_TOTAL_A: return "IDC_DIRS_TOTAL_A";
    case IDC_DIRS_TOTAL_B: return "IDC_DIRS_TOTAL_B";
    case IDC_PATH_A: return "IDC_PATH_A";
    case IDC_PATH_B: return "IDC_PATH_B";
    case IDC_CHECKSUMS_A: return "IDC_CHECKSUMS_A";
    case IDC_CHECKSUMS_B: return "IDC_CHECKSUMS_B";
    case IDC_SWAP: return "IDC_SWAP";
    case IDC_FULL_CHECKSUMS: return "IDC_FULL_CHECKSUMS";
    case IDC_GO: return "IDC_GO";
    case IDC_BANNER: return "IDC_BANNER";
    case IDC_CLEAR_DB: return "IDC_CLEAR_DB";
    case IDC_COPY_SELECTED: return "IDC_COPY_SELECTED";
    case IDC_COPY_ALL: return "IDC_COPY_ALL";
  }
  return "";
}

const ColouredButton::Look kPickLook{QColor(255, 150, 150), QColor(180, 80, 80), Qt::white, Qt::white, "Pick...", false};
const ColouredButton::Look kSwapLook{QColor(150, 150, 255), QColor(50, 50, 150), Qt::white, Qt::white, "<--->", false};
const ColouredButton::Look kClearLook{QColor(50, 255, 255), QColor(50, 150, 150), Qt::white, Qt::white, "ClearDB", false};
const ColouredButton::Look kGreenLook{QColor(0, 204, 0), QColor(0, 153, 0), Qt::white, QColor(51, 51, 51), "", true};

// The log box shows CR LF line ends as plain line breaks.
QString DisplayLine(const std::string& line) {
  QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.remove(QLatin1Char('\r'));
  return text;
}

// Interval at which the workers' field texts and log lines reach the window.
constexpr int kUpdateIntervalMs = 50;

// How long a closed dialog waits for workers to reach a safe point.
constexpr int kCloseWaitMs = 1800;

// Asks Qt which platform it really chose, so a fall back from wayland or xcb counts as well. The
// answer is of use only once RunDialog has made the QApplication.
bool OffscreenPlatform() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

}  // namespace

// Looks at the environment only. A variable that is set but empty counts as no display, and a true
// result does not prove that the display can be opened.
bool HaveDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// ---------------------------------------------------------------------------
// Window operations

bool DialogWindowOps::RunOnWindowThread(const std::function<void()>& work) {
  // The result is true only if work ran. Callers that ignore it hand back their starting value
  // once the dialog is closing: an empty path, or an unticked box.
  if (closing_) return false;
  // The window thread runs its own calls in place. Queued, the call would wait for the very thread
  // that is blocked waiting for it.
  if (QThread::currentThread() == dialog_->thread()) {
    work();
    return true;
  }
  // The call is queued to the window thread and the worker waits on its own
  // condition, which closing releases: a worker never waits on a window
  // that is gone. Once closing, the queued call no longer touches work.
  auto call = std::make_shared<PendingCall>();
  // work is captured by reference, which holds because the worker stays in this function until the
  // call is done or can no longer start. The call record is shared instead, since the queued
  // function may run after the worker has left and must still be able to look at its flags.
  QMetaObject::invokeMethod(
      dialog_,
      [this, call, &work] {
        {
          // Testing closing_ and setting running under the mutex that MarkClosing takes leaves two
          // outcomes: closing came first and work is not touched, or the call is running and the
          // worker waits for its end.
          std::lock_guard<std::mutex> lock(pending_mutex_);
          if (closing_) return;
          call->running = true;
        }
        // The mutex is not held here. work may show a box with its own event loop, in which the
        // user can close the dialog; MarkClosing would then block on a mutex held further up the
        // same thread.
        work();
        std::lock_guard<std::mutex> lock(pending_mutex_);
        call->ran = true;
        call->done = true;
        pending_done_.notify_all();
      },
      Qt::QueuedConnection);
  // A call already running (a box waiting for its answer) is waited for
  // even when the dialog closes meanwhile: it still uses the caller's data.
  std::unique_lock<std::mutex> lock(pending_mutex_);
  pending_done_.wait(lock, [this, &call] { return call->done || (closing_ && !call->running); });
  return call->ran;
}

// Setting the flag under the mutex keeps a worker from missing the wake-up between testing its
// condition and going to sleep. Calling this twice, from reject and again from the destructor,
// does no harm.
void DialogWindowOps::MarkClosing() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  closing_ = true;
  pending_done_.notify_all();
}

void DialogWindowOps::PostUpdate(const std::function<void()>& record) {
  if (closing_) return;
  bool post = false;
  {
    // record runs with this mutex held, so it should only store values. A call back into
    // PostUpdate from it would lock the same mutex twice.
    std::lock_guard<std::mutex> lock(updates_mutex_);
    record();
    // Only the record that finds no flush due posts one. If a worker sets one counter 100 times
    // before the flush, the map keeps the last text and the field is written once.
    post = !flush_posted_;
    flush_posted_ = true;
  }
  // On the window thread the record is shown at once, along with whatever the workers have stored
  // so far. A timer flush that is still due then finds only what came later, or nothing.
  if (QThread::currentThread() == dialog_->thread()) {
    FlushUpdates();
  } else if (post) {
    // At most one repaint per interval however fast the workers write.
    QMetaObject::invokeMethod(
        dialog_, [this] { QTimer::singleShot(kUpdateIntervalMs, dialog_, [this] { FlushUpdates(); }); },
        Qt::QueuedConnection);
  }
}

// Takes the stored updates out under the mutex and applies them after releasing it, so workers can
// go on recording while the widgets are changed. The reset goes first: what is left in the maps
// was recorded after it, or is outside what it clears.
void DialogWindowOps::FlushUpdates() {
  bool reset = false;
  std::map<int, std::string> fields;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(updates_mutex_);
    reset = reset_pending_;
    reset_pending_ = false;
    fields.swap(field_updates_);
    lines.swap(log_updates_);
    flush_posted_ = false;
  }
  if (closing_) return;
  if (reset) dialog_->ClearStatusFields();
  for (const auto& [id, text] : fields)
    dialog_->SetField(id, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (!lines.empty()) dialog_->AppendLog(lines);
}

// The title rides with the field texts under an id no control has.
constexpr int kTitleUpdate = -1;
constexpr char kWindowTitle[] = "Varnotel - Version " VARNOTEL_VERSION;

// An empty phase brings back the plain window title, see SetField.
void DialogWindowOps::SetProgressTitle(const std::string& phase) {
  PostUpdate([&] { field_updates_[kTitleUpdate] = phase; });
}

void DialogWindowOps::SetFieldText(int control_id, const std::string& text) {
  PostUpdate([&] { field_updates_[control_id] = text; });
}

void DialogWindowOps::AppendLogBox(const std::string& line) {
  PostUpdate([&] { log_updates_.push_back(line); });
}

// Field texts and log lines recorded before the reset are dropped here, or the next flush would
// clear the window and then write the old values back. Those recorded afterwards survive, even
// when they share a flush with the reset.
void DialogWindowOps::ResetStatusFields() {
  PostUpdate([&] {
    reset_pending_ = true;
    log_updates_.clear();
    for (int id : kScanStatusFields)
      field_updates_.erase(id);
  });
}

void DialogWindowOps::ClearResults() {
  RunOnWindowThread([&] { dialog_->FillResults({}); });
}

void DialogWindowOps::ShowResultRows(const std::vector<ResultLine>& rows) {
  RunOnWindowThread([&] { dialog_->FillResults(rows); });
}

bool DialogWindowOps::IsFullChecksumsChecked() {
  bool checked = false;
  RunOnWindowThread([&] {
    auto* box = static_cast<QCheckBox*>(dialog_->Control(IDC_FULL_CHECKSUMS));
    checked = box->isChecked();
  });
  return checked;
}

// An id that does not belong to a path field gives an empty text, the same as a dialog that is
// closing.
std::string DialogWindowOps::GetDirectoryText(int control_id) {
  std::string text;
  RunOnWindowThread([&] {
    if (PathEdit* edit = dialog_->Path(control_id)) text = edit->Bytes();
  });
  return text;
}

void DialogWindowOps::RequestClose() {
  RunOnWindowThread([&] { dialog_->reject(); });
}

void DialogWindowOps::RefreshLayout() {
  RunOnWindowThread([&] {
    dialog_->ApplyLayout();
    dialog_->update();
  });
}

// ---------------------------------------------------------------------------
// The dialog

MainDialog::MainDialog() : QDialog(nullptr), ops_(this) {
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(kWindowTitle);
  setWindowIcon(QIcon(":/icons/varnotel-256.png"));
  setSizeGripEnabled(true);
  QFont font("Arial");
  font.setPointSize(8);
  font.setBold(true);
  setFont(font);
  // Dialog units follow the dialog's font: a quarter of its average
  // character width across, an eighth of its height down.
  QFontMetrics metrics(font);
  const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // With an alphabet 312 pixels wide the average is 312 / 26 = 12, and (12 + 1) / 2 = 6. Place
  // divides by 4, so the template's 800 units become 800 * 6 / 4 = 1200 pixels.
  template_x_ = std::max(4, (metrics.horizontalAdvance(letters) / 26 + 1) / 2);
  template_y_ = std::max(8, metrics.height());
  // The order matters: FitTexts measures the widgets at their template places, RecordCounterRow
  // then stores those places, and RequiredWidth below works from the stored ones.
  BuildControls();
  FitTexts();
  RecordCounterRow();
  // A larger font or display scale needs more room for the top row and the
  // counters: the window never gets narrower than they need.
  setMinimumSize(std::max(800, RequiredWidth()), 300);
  // The template is 800 x 231 dialog units; a small screen gets a window that fits.
  QSize size(800 * template_x_ / 4, 231 * template_y_ / 8);
  if (QScreen* screen = QGuiApplication::primaryScreen()) size = size.boundedTo(screen->availableSize() * 0.9);
  // The minimum size is applied last and wins over the screen limit, so on a very small screen the
  // window may be larger than nine tenths of it.
  resize(size.expandedTo(minimumSize()));
}

// Covers a dialog that is destroyed without having gone through reject: workers waiting for a
// queued call are released.
MainDialog::~MainDialog() { ops_.MarkClosing(); }

// The pixel unit for margins and heights in LayoutControls: 8 at 96 dots per inch, 12 at 144, and
// never less than 8.
int MainDialog::BaseUnit() const { return std::max(8, 8 * logicalDpiX() / 96); }

QWidget* MainDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

PathEdit* MainDialog::Path(int id) const { return qobject_cast<PathEdit*>(Control(id)); }

// Converts dialog units to pixels, multiplying before dividing so that little is lost: with
// template_x_ = 6, x = 19 gives 114 / 4 = 28.
void MainDialog::Place(QWidget* widget, int x, int y, int w, int h) {
  widget->setGeometry(x * template_x_ / 4, y * template_y_ / 8, w * template_x_ / 4, h * template_y_ / 8);
}

void MainDialog::AddStatic(const QString& text, int x, int y, int w, int h) {
  auto* label = new QLabel(text, this);
  label->setProperty("fitText", true);
  // A text with a space, here "Checksums Done", ignores the y and h it was given and takes 14
  // units from y = 37, which makes room for two lines.
  if (text.contains(' ')) {
    // Two words get two lines beside their counter rather than a clipped one.
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    Place(label, x, 37, w - 3, 14);
    return;
  }
  Place(label, x, y, w, h);
}

// Texts that must stand whole in a fixed rectangle get a font small enough
// for it, never larger than their own.
void MainDialog::FitTexts() {
  for (QWidget* widget : findChildren<QWidget*>()) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    else if (auto* box = qobject_cast<QCheckBox*>(widget)) text = box->text();
    else continue;
    const bool wraps = qobject_cast<QLabel*>(widget) && static_cast<QLabel*>(widget)->wordWrap();
    // A check box keeps 22 pixels for its box and the gap beside it, a label 2.
    const int room = widget->width() - (qobject_cast<QCheckBox*>(widget) ? 22 : 2);
    QFont font = widget->font();
    // A font set in points reports no pixel size, so the size Qt resolved it to is used as the
    // starting point.
    int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
    auto widest = [&](const QFont& f) {
      QFontMetrics m(f);
      int w = 0;
      // A wrapping label breaks between words, so its longest word decides: "Checksums Done" is
      // measured as "Checksums".
      for (const QString& part : wraps ? text.split(' ') : QStringList{text}) w = std::max(w, m.horizontalAdvance(part));
      return w;
    };
    // The font shrinks a pixel at a time and stops at 7, even if the text is still too wide then.
    while (pixels > 7 && widest(font) > room) {
      font.setPixelSize(--pixels);
    }
    // The banner keeps its font here because ApplyLayout fits it to the window's width at each
    // resize.
    if (widget->objectName() == QLatin1String("IDC_BANNER")) continue;
    widget->setFont(font);
  }
}

// Registers the widget in controls_, where Control and Path look it up. Static texts do not pass
// through here and cannot be found by id.
void MainDialog::AddControl(QWidget* widget, int id, int x, int y, int w, int h) {
  widget->setObjectName(ObjectName(id));
  Place(widget, x, y, w, h);
  controls_[id] = widget;
}

QLineEdit* MainDialog::AddCounter(int id, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(this);
  edit->setReadOnly(true);
  edit->setAlignment(Qt::AlignRight);
  // Click focus keeps the counters out of the Tab order while their text can still be selected
  // with the mouse.
  edit->setFocusPolicy(Qt::ClickFocus);
  AddControl(edit, id, x, y, w, h);
  return edit;
}

enum class ControlKind { kResults, kLog, kStatic, kLabel, kBanner, kButton, kCounter, kPath, kCheckBox };

// One control of the window, in creation order, at its place in dialog units.
struct ControlSpec {
  ControlKind kind;
  int id;  // 0 for a static text
  const char* text;
  const ColouredButton::Look* look;  // buttons only
  int x, y, w, h;
};

namespace {

// Places are in dialog units and serve as the template: RecordCounterRow sorts the counter row
// into sides A and B by position, so moving a row here can change its side. A button row must name
// a look, since BuildControl dereferences it.
const ControlSpec kControls[] = {
    {ControlKind::kResults, IDC_RESULTS, nullptr, nullptr, 0, 126, 1006, 88},
    {ControlKind::kLog, IDC_LOG, nullptr, nullptr, 0, 58, 1006, 66},
    {ControlKind::kStatic, 0, "Checksums Done", nullptr, 165, 40, 40, 8},
    {ControlKind::kLabel, IDC_LABEL_A, "Directory A", nullptr, 0, 20, 35, 8},
    {ControlKind::kLabel, IDC_LABEL_B, " Directory B", nullptr, 285, 20, 35, 8},
    {ControlKind::kButton, IDC_PICK_A, "Pick...", &kPickLook, 193, 14, 50, 20},
    {ControlKind::kButton, IDC_PICK_B, "Pick...", &kPickLook, 474, 14, 50, 20},
    {ControlKind::kStatic, 0, "Dirs", nullptr, 6, 40, 13, 8},
    {ControlKind::kCounter, IDC_DIRS_DONE_A, nullptr, nullptr, 19, 38, 28, 12},
    {ControlKind::kStatic, 0, "Dirs", nullptr, 361, 40, 13, 8},
    {ControlKind::kCounter, IDC_DIRS_DONE_B, nullptr, nullptr, 374, 38, 29, 12},
    {ControlKind::kStatic, 0, "Files", nullptr, 83, 40, 15, 8},
    {ControlKind::kCounter, IDC_FILES_A, nullptr, nullptr, 98, 38, 65, 12},
    {ControlKind::kStatic, 0, "Files", nullptr, 437, 40, 15, 8},
    {ControlKind::kCounter, IDC_FILES_B, nullptr, nullptr, 452, 38, 65, 12},
    {ControlKind::kStatic, 0, "/", nullptr, 48, 40, 8, 10},
    {ControlKind::kStatic, 0, "/", nullptr, 404, 40, 8, 10},
    {ControlKind::kStatic, 0, "Checksums Done", nullptr, 520, 40, 40, 8},
    {ControlKind::kCounter, IDC_DIRS_TOTAL_A, nullptr, nullptr, 52, 38, 28, 12},
    {ControlKind::kCounter, IDC_DIRS_TOTAL_B, nullptr, nullptr, 407, 38, 28, 12},
    {ControlKind::kPath, IDC_PATH_A, nullptr, nullptr, 42, 18, 150, 14},
    {ControlKind::kPath, IDC_PATH_B, nullptr, nullptr, 323, 18, 150, 14},
    {ControlKind::kCounter, IDC_CHECKSUMS_A, nullptr, nullptr, 203, 38, 52, 12},
    {ControlKind::kCounter, IDC_CHECKSUMS_B, nullptr, nullptr, 557, 38, 51, 12},
    {ControlKind::kButton, IDC_SWAP, "<----->", &kSwapLook, 250, 18, 31, 14},
    {ControlKind::kCheckBox, IDC_FULL_CHECKSUMS, "Full Checksums", nullptr, 532, 21, 60, 10},
    {ControlKind::kButton, IDC_GO, "GO", &kGreenLook, 732, 15, 50, 37},
    {ControlKind::kBanner, IDC_BANNER,
     "Varnotel - Find files in Directory A or its subdirectories that are NOT somewhere in Directory B or its "
     "subdirectories",
     nullptr, 6, 4, 1000, 12},
    {ControlKind::kButton, IDC_CLEAR_DB, "Clear DB", &kClearLook, 695, 39, 32, 14},
    {ControlKind::kButton, IDC_COPY_SELECTED, "Copy Selected", &kGreenLook, 7, 216, 150, 14},
    {ControlKind::kButton, IDC_COPY_ALL, "Copy All", &kGreenLook, 161, 216, 150, 14},
};

QFont HeadingFont(int pixels) {
  QFont font("Franklin Gothic");
  font.setPixelSize(pixels);
  font.setBold(true);
  return font;
}

}  // namespace

void MainDialog::BuildResultsList() {
  results_ = new QTreeWidget(this);
  results_->setColumnCount(3);
  results_->setHeaderLabels({"Directory Path", "File Name", "Size"});
  for (int column = 0; column < 3; ++column) results_->setColumnWidth(column, 120);
  results_->setRootIsDecorated(false);
  results_->setUniformRowHeights(true);
  results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results_->setContextMenuPolicy(Qt::CustomContextMenu);
  results_->header()->setSectionsClickable(true);
  results_->header()->setSortIndicatorShown(false);
  // A header click passes the column number to ShowResults. The widget's own sorting stays off, so
  // rows stand in the order FillResults was given.
  connect(results_->header(), &QHeaderView::sectionClicked, this, [](int column) { ShowResults(column); });
  // This signal also comes when FillResults sets the widths. A mouse button held down tells the
  // user's dragging apart, and from then on the automatic sizing stays off for both columns it
  // handles.
  connect(results_->header(), &QHeaderView::sectionResized, this, [this](int, int, int) {
    if (results_->isVisible() && QApplication::mouseButtons() != Qt::NoButton) directory_column_sized_ = true;
  });
  connect(results_, &QWidget::customContextMenuRequested, this, &MainDialog::ShowResultsMenu);
  // Limited to the list itself, so Ctrl+C in the log box or a path field still copies that
  // widget's own text.
  auto* copy = new QShortcut(QKeySequence::Copy, results_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(copy, &QShortcut::activated, this, &MainDialog::CopySelectedPaths);
}

void MainDialog::BuildLogBox() {
  log_ = new QPlainTextEdit(this);
  log_->setReadOnly(true);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

QWidget* MainDialog::BuildControl(const ControlSpec& spec) {
  switch (spec.kind) {
    case ControlKind::kResults:
      BuildResultsList();
      return results_;
    case ControlKind::kLog:
      BuildLogBox();
      return log_;
    case ControlKind::kLabel:
    case ControlKind::kBanner: {
      auto* label = new QLabel(spec.text, this);
      label->setFont(HeadingFont(spec.kind == ControlKind::kBanner ? 16 : 14));
      return label;
    }
    case ControlKind::kButton: {
      auto* button = new ColouredButton(spec.text, *spec.look, this);
      connect(button, &QPushButton::clicked, this, [this, id = spec.id] { OnCommand(id); });
      return button;
    }
    case ControlKind::kPath:
      return new PathEdit(this);
    case ControlKind::kCheckBox:
      full_ = new QCheckBox(spec.text, this);
      full_->setLayoutDirection(Qt::RightToLeft);  // the text stands left of the box
      return full_;
    // BuildControls handles these two kinds itself. One that arrived here would give a null
    // widget, which AddControl dereferences.
    case ControlKind::kStatic:
    case ControlKind::kCounter:
      break;
  }
  return nullptr;
}

void MainDialog::BuildControls() {
  for (const ControlSpec& spec : kControls) {
    if (spec.kind == ControlKind::kStatic) {
      AddStatic(spec.text, spec.x, spec.y, spec.w, spec.h);
    } else if (spec.kind == ControlKind::kCounter) {
      AddCounter(spec.id, spec.x, spec.y, spec.w, spec.h);
    } else {
      AddControl(BuildControl(spec), spec.id, spec.x, spec.y, spec.w, spec.h);
    }
  }
}

void MainDialog::Initialise(const std::string& path_a, const std::string& path_b, bool full_checksums) {
  // Set before either branch, because the first one starts a search straight away.
  ResultsWindow = &ops_;
  // A path from the caller takes the place of the saved settings, which are then not read.
  // SingleSearch also makes reject leave the saved window size and place alone.
  if (!path_a.empty()) {
    Path(IDC_PATH_A)->SetBytes(path_a);
    Path(IDC_PATH_B)->SetBytes(path_b);
    full_->setChecked(full_checksums);
    SingleSearch = true;
    OnCommand(IDC_GO);
  } else {
    SavedDirectories saved = ReadSettings();
    Path(IDC_PATH_A)->SetBytes(saved.a);
    Path(IDC_PATH_B)->SetBytes(saved.b);
    full_->setChecked(saved.full_checksums);
    if (saved.has_geometry) {
      resize(std::max(saved.width, minimumWidth()), std::max(saved.height, minimumHeight()));
      // A place on a screen that is no longer there is forgotten.
      const QPoint centre(saved.x + saved.width / 2, saved.y + saved.height / 2);
      // The window's centre decides. With x = 1920 and a width of 800 the centre is at 2320; if no
      // screen covers that point, only the size is restored and the place is left to the window
      // system.
      if (QGuiApplication::screenAt(centre) != nullptr) move(saved.x, saved.y);
    }
  }
}

void MainDialog::OnCommand(int id) {
  switch (id) {
    case IDCANCEL: reject(); break;
    case IDC_PICK_A:
    case IDC_PICK_B: PickFolder(id == IDC_PICK_A ? IDC_PATH_A : IDC_PATH_B); break;
    case IDC_SWAP: Swap(); break;
    case IDC_GO:
      // A copy works from the list's rows, and a new search would clear them, so GO is ignored
      // until CopyFinished has run.
      if (copy_running_) break;
      Control(IDC_GO)->update();
      OnGo(&ops_);
      break;
    case IDC_CLEAR_DB: {
      // Emptied under a running search, the catalogue would hold only part
      // of the trees when the comparison reads it: that search starts over.
      const bool searching = !copy_running_ && RunningWorkerCount() > 0;
      ClearCatalogue();
      if (searching) OnGo(&ops_);
      break;
    }
    case IDC_COPY_SELECTED: CopyResults(true); break;
    case IDC_COPY_ALL: CopyResults(false); break;
    default: break;
  }
}

static QString SizeText(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1536 bytes become "1.5 KiB" and 1023 stay "1023 bytes". The limit of 4 keeps the index inside
  // the table, so larger sizes are still given in TiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? QString("%1 bytes").arg(bytes) : QString("%1 %2").arg(value, 0, 'f', 1).arg(units[unit]);
}

// The button returned through copy belongs to the box and goes with it, so the two may only be
// compared while the box exists. Cancel is the default, so Enter alone does not start a copy.
std::unique_ptr<QMessageBox> MainDialog::MakeConfirmation(const QString& question, QPushButton** copy) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Question, "Copy into the backup", question,
                                           QMessageBox::Cancel, this);
  *copy = box->addButton("Copy", QMessageBox::AcceptRole);
  box->setDefaultButton(QMessageBox::Cancel);
  return box;
}

std::unique_ptr<QMessageBox> MainDialog::MakeMessageBox(const std::string& caption, const std::string& text) {
  QString body = QString::fromStdString(text).trimmed();
  body.replace("\r\n", "\n");
  // The icon depends on the exact caption, so a caller that changes one of these texts also loses
  // the warning sign.
  const bool problem = caption == "Search incomplete" || caption == "Cannot search" ||
                       caption == "Catalogue damaged" || caption == "Copy";
  auto box = std::make_unique<QMessageBox>(problem ? QMessageBox::Warning : QMessageBox::Information,
                                           QString::fromStdString(caption), body, QMessageBox::Ok, this);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return box;
}

bool MainDialog::Confirm(const QString& question) {
  // A function set in confirm_ answers in place of the box, and no box is shown.
  if (confirm_) return confirm_(question);
  QPushButton* copy = nullptr;
  std::unique_ptr<QMessageBox> box = MakeConfirmation(question, &copy);
  box->exec();
  // Only the Copy button counts as consent; Cancel, Escape and closing the box all give false.
  return box->clickedButton() == copy;
}

void MainDialog::SetSearchButtonsEnabled(bool enabled) {
  for (int id : {IDC_GO, IDC_COPY_SELECTED, IDC_COPY_ALL}) Control(id)->setEnabled(enabled);
}

void MainDialog::CopyResults(bool selected_only) {
  if (copy_running_) return;
  std::vector<std::string> sources;
  uint64_t total = 0;
  for (int i = 0; i < results_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = results_->topLevelItem(i);
    if (selected_only && !item->isSelected()) continue;
    // The path comes from the stored bytes, not from the text shown, because a file name that is
    // not valid in the locale's encoding may not survive decoding.
    sources.push_back(item->data(0, Qt::UserRole).toByteArray().toStdString());
    // The size is read back from its column. A text that is not a plain number adds 0, which
    // affects only the total in the question.
    total += item->text(2).toULongLong();
  }
  if (sources.empty()) return;
  std::string tree_a, tree_b;
  {
    // The trees are those the results belong to; the path fields may have been edited since. Both
    // are read under one lock so that they come from the same search.
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    tree_a = ResultTreeA;
    tree_b = ResultTreeB;
  }
  if (tree_b.empty()) return;
  const QString question = QString("Copy %1 file%2 (%3) into\n%4\n\nFiles already there are never replaced.")
                               .arg(sources.size())
                               .arg(sources.size() == 1 ? "" : "s")
                               .arg(SizeText(total))
                               .arg(QFile::decodeName(QByteArray::fromStdString(tree_b)));
  if (!Confirm(question)) return;
  // Set here and cleared in CopyFinished, both on the window thread, so the flag needs no lock.
  copy_running_ = true;
  SetSearchButtonsEnabled(false);
  LogPrintf(&ops_, "Copying %d files into %s\r\n", static_cast<int>(sources.size()), tree_b.c_str());
  DialogWindowOps* ops = &ops_;
  // The paths are captured by value, since this function returns while the worker is still
  // copying.
  StartWorker([this, ops, tree_a, tree_b, sources] {
    CopySummary summary = CopyFiles(
        tree_a, tree_b, sources, [] { return StopRequested(); },
        [ops](int done, int all, uint64_t) {
          // The copy borrows side B's checksum counter for its progress; SetFittingCounterText
          // shortens the text where the field is narrow.
          ops->SetFieldText(IDC_CHECKSUMS_B, "copied " + std::to_string(done) + " of " + std::to_string(all));
        });
    // The rows leave the list and the buttons come back before the box below opens, so they do not
    // wait for its answer. summary can be passed by reference because the worker waits for this
    // call.
    ops->RunOnWindowThread([this, &summary] { CopyFinished(summary.copied_sources); });
    // Anything not copied is said in a box, each reason with its path in B.
    if (summary.not_copied > 0) ShowMessageBox("Copy", summary.Text("\n"));
    return summary.stopped ? kWorkerStopped : 0;
  });
}

// Rows copied successfully leave the list and the results.
void MainDialog::CopyFinished(const std::vector<std::string>& copied) {
  RemoveResultRows(copied);
  std::set<std::string> gone(copied.begin(), copied.end());
  // Goes from the last row to the first: taking row 3 out moves row 4 to its place, which an
  // upward loop would then skip. takeTopLevelItem hands over ownership, hence the delete.
  for (int i = results_->topLevelItemCount() - 1; i >= 0; --i) {
    if (gone.count(results_->topLevelItem(i)->data(0, Qt::UserRole).toByteArray().toStdString()))
      delete results_->takeTopLevelItem(i);
  }
  copy_running_ = false;
  SetSearchButtonsEnabled(true);
}

void MainDialog::PickFolder(int path_id) {
  PathEdit* edit = Path(path_id);
  QString start = QFile::decodeName(QByteArray::fromStdString(edit->Bytes()));
  QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), start);
  // A cancelled dialog returns an empty name, and the field keeps its path.
  if (!chosen.isEmpty()) edit->SetBytes(QFile::encodeName(chosen).toStdString());
}

void MainDialog::Swap() {
  std::string a = Path(IDC_PATH_A)->Bytes();
  std::string b = Path(IDC_PATH_B)->Bytes();
  Path(IDC_PATH_A)->SetBytes(b);
  Path(IDC_PATH_B)->SetBytes(a);
}

namespace {

// A counter's text never loses a digit to its field: the words go first
// ("copied 2843 of 2843", then "2843 of 2843", then "2843/2843"), and
// where even that is too wide (a large font in a narrow window) the
// field's font is made smaller for that text.
void SetFittingCounterText(QLineEdit* field, const QString& text) {
  // The first call stores the field's own font. Later calls measure from it and not from a font
  // made smaller for an earlier text, so a short text gets its full size back.
  if (!field->property("baseFont").isValid()) field->setProperty("baseFont", field->font());
  const QFont base = field->property("baseFont").value<QFont>();
  const QFontMetrics metrics(base);
  const int room = field->contentsRect().width() - 2 * field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) - 4;
  QString shown = text;
  if (metrics.horizontalAdvance(shown) > room && shown.startsWith("copied ")) shown = shown.mid(7);
  if (metrics.horizontalAdvance(shown) > room) shown.replace(" of ", "/");
  QFont font = base;
  const int wide = metrics.horizontalAdvance(shown);
  // With an 8 point font, 60 pixels of room and a text 80 wide, the size becomes 8 * 60 / 80 *
  // 0.95 = 5.7 points; 5 is the smallest used. A font set in pixels has no point size and is left
  // alone.
  if (wide > room && room > 0 && base.pointSizeF() > 0)
    font.setPointSizeF(std::max(5.0, base.pointSizeF() * room / wide * 0.95));
  if (field->font() != font) field->setFont(font);
  field->setText(shown);
}

}  // namespace

void MainDialog::SetField(int id, const QString& text) {
  if (id == kTitleUpdate) {
    setWindowTitle(text.isEmpty() ? QString(kWindowTitle) : "Varnotel - " + text);
    return;
  }
  // An id with no widget, or with one that is not a line edit, is ignored.
  if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) SetFittingCounterText(edit, text);
}

void MainDialog::AppendLog(const std::vector<std::string>& lines) {
  // The box's rule, line by line: above the threshold the first half goes.
  bool trimmed = false;
  QString added;
  for (const std::string& line : lines) {
    // Tested before the line is added, so the text can pass the threshold by one line until the
    // next arrives. Half of the characters go, not half of the lines, so the first line left may
    // begin in the middle.
    if (static_cast<size_t>(log_text_.size()) > kLogBoxTrimThreshold) {
      log_text_.remove(0, log_text_.size() / 2);
      trimmed = true;
    }
    QString shown = DisplayLine(line);
    log_text_ += shown;
    added += shown;
  }
  // log_text_ mirrors the box. After a trim the box is rebuilt from it, otherwise only the new
  // text is inserted, which spares setting the whole log again at every flush.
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
  // The mirror must be emptied along with the box, or the next trim would bring the old lines
  // back.
  log_text_.clear();
  log_->clear();
  for (int id : kScanStatusFields)
    SetField(id, QString());
}

void MainDialog::FillResults(const std::vector<ResultLine>& rows) {
  results_->setUpdatesEnabled(false);
  results_->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  for (const ResultLine& row : rows) {
    auto* item = new QTreeWidgetItem(
        QStringList{QFile::decodeName(QByteArray::fromStdString(row.directory)),
                    QFile::decodeName(QByteArray::fromStdString(row.name)), QString::fromStdString(row.size)});
    std::string full = row.directory;
    // The root directory already ends in a slash: "/" and "a" give "/a", while "/x" and "a" give
    // "/x/a".
    if (full.empty() || full.back() != '/') full += '/';
    full += row.name;
    // The exact bytes of the path travel with the row; copying, saving and CopyFinished's matching
    // use them in place of the decoded columns.
    item->setData(0, Qt::UserRole, QByteArray::fromStdString(full));
    item->setData(1, Qt::UserRole, QByteArray::fromStdString(row.directory));
    items.append(item);
  }
  results_->addTopLevelItems(items);
  // The paths are what the user reads: the directory column opens to its
  // contents, up to half the list, until the user sizes it.
  if (!rows.empty() && !directory_column_sized_) {
    results_->resizeColumnToContents(0);
    // A list 848 pixels wide lets this column grow to 424 and the next to 282. std::clamp needs
    // the upper limit to be no lower than 120, which the window's minimum width provides.
    results_->setColumnWidth(0, std::clamp(results_->columnWidth(0), 120, results_->width() / 2));
    results_->resizeColumnToContents(1);
    results_->setColumnWidth(1, std::clamp(results_->columnWidth(1), 120, results_->width() / 3));
  }
  results_->setUpdatesEnabled(true);
}

void MainDialog::CopySelectedPaths() {
  QStringList paths;
  for (QTreeWidgetItem* item : results_->selectedItems())
    paths << QFile::decodeName(item->data(0, Qt::UserRole).toByteArray());
  // With nothing selected the clipboard keeps what it holds.
  if (!paths.isEmpty()) QApplication::clipboard()->setText(paths.join('\n') + '\n');
}

void MainDialog::ShowResultsMenu(const QPoint& position) {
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
    // A row outside the selection becomes the selection, so the copy takes the row under the
    // pointer. On a selected row the whole selection is copied.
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

// Tries the desktop's file manager service first, which can select the file, then opens the
// folder, and finally shows a box with the folder's path. The result says which one worked:
// "selected", "folder" or an empty string.
std::string MainDialog::ShowInFileManager(const std::string& path) {
  const QString file = QFile::decodeName(QByteArray::fromStdString(path));
  // The service takes URIs, so special characters are encoded; a space becomes %20.
  const QString uri = QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded);
  QDBusInterface manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", QDBusConnection::sessionBus());
  if (manager.isValid()) {
    manager.setTimeout(kFileManagerTimeoutMs);
    QDBusMessage reply = manager.call("ShowItems", QStringList{uri}, QString());
    // An error or a timeout comes back as another message type and leads to the fallback. The call
    // blocks the window thread, which is why its timeout is short.
    if (reply.type() == QDBusMessage::ReplyMessage) return "selected";
  }
  const QString folder = QFileInfo(file).path();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return "folder";
  ShowMessageBox("Open Containing Folder", "No file manager answered. The file is in\r\n" +
                                               QFile::encodeName(folder).toStdString());
  return std::string();
}

bool MainDialog::SaveList(const std::string& file) {
  std::string text;
  for (int i = 0; i < results_->topLevelItemCount(); ++i)
    text += EscapeName(results_->topLevelItem(i)->data(0, Qt::UserRole).toByteArray().toStdString()) + "\n";
  QFile out(QFile::decodeName(QByteArray::fromStdString(file)));
  // A short write counts as a failure, and so does a failed flush: QFile buffers, so a full disk
  // may show only there. An existing file is emptied as soon as it is opened.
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

namespace {

// The widest text each counter shows, at a million files a side.
QString WidestCounterText(const QString& name) {
  if (name.startsWith("IDC_FILES_")) return "1000000(1000000)/1000000";
  if (name.startsWith("IDC_CHECKSUMS_")) return "1000000/1000000";
  if (name.startsWith("IDC_DIRS_")) return "1000000";
  return QString();
}

// Room a text needs in a line edit, frame and margins included.
int FieldWidthFor(const QLineEdit& field, const QString& text) {
  return QFontMetrics(field.font()).horizontalAdvance(text) +
         2 * field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 10;
}

constexpr int kCounterGap = 4;

}  // namespace

void MainDialog::RecordCounterRow() {
  for (int side = 0; side < 2; ++side) {
    side_mark_[side] = new QLabel(side == 0 ? "A" : "B", this);
    QFont bold = side_mark_[side]->font();
    bold.setBold(true);
    side_mark_[side]->setFont(bold);
    side_mark_[side]->setObjectName(side == 0 ? "SideMarkA" : "SideMarkB");
    side_mark_[side]->hide();
  }
  const QRect go = Control(IDC_GO)->geometry();
  for (QWidget* widget : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QRect r = widget->geometry();
    // The band from 36 to 56 units takes in the counters and their labels, at 37 to 52, and leaves
    // out the path row above and the log below.
    const bool counter_band = r.top() >= 36 * template_y_ / 8 && r.bottom() <= 56 * template_y_ / 8;
    if (!counter_band || widget == Control(IDC_CLEAR_DB) || widget == Control(IDC_GO) || r.left() >= go.left() ||
        widget == side_mark_[0] || widget == side_mark_[1])
      continue;
    // Side A's last counter starts at 203 units and side B's first label at 361, so 300 separates
    // them. The rectangles are stored as built, and later layouts start from them and not from
    // moved widgets.
    counter_row_[r.left() < 300 * template_x_ / 4 ? 0 : 1].push_back({widget, r});
  }
  for (auto& side : counter_row_)
    std::sort(side.begin(), side.end(), [](const auto& a, const auto& b) { return a.second.left() < b.second.left(); });
}

// Places one side's labels and counters from left to right and returns the rectangle around them.
// A negative origin_x keeps the template places; otherwise the row is shifted to start there. A
// counter widened from 40 to 60 pixels at x = 100 ends at 160, so a neighbour recorded at 142
// moves to 164.
QRect MainDialog::FlowCounters(int side, int origin_x, int y_shift) {
  QRect bounds;
  if (counter_row_[side].empty()) return bounds;
  const int offset = origin_x < 0 ? 0 : origin_x - counter_row_[side].front().second.left();
  int right = -1;
  for (const auto& [widget, place] : counter_row_[side]) {
    int wide = place.width();
    if (auto* field = qobject_cast<QLineEdit*>(widget))
      wide = std::max(wide, FieldWidthFor(*field, WidestCounterText(widget->objectName())));
    const int x = std::max(place.left() + offset, right + kCounterGap);
    widget->setGeometry(x, place.top() + y_shift, wide, place.height());
    right = x + wide;
    bounds = bounds.united(widget->geometry());
  }
  return bounds;
}

int MainDialog::RequiredWidth() {
  const QRect a = FlowCounters(0, -1, 0);
  // Side B is measured from A's left edge, as in the two-row arrangement, because that is the
  // narrowest one ApplyLayout can fall back to. The counters really are moved by this; ApplyLayout
  // puts them back in place.
  const QRect b = FlowCounters(1, a.left(), 0);
  const int u = BaseUnit();
  // The counters of one side beside GO, and the top row's fixed slots with
  // paths of a useful width.
  const int counters = std::max(a.right(), b.right()) + 2 * u + Control(IDC_GO)->width() + 8;
  // With u = 8 the top row needs 608 + 240 + 16 = 864 pixels, which leaves each path slot 120.
  return std::max(counters, kFixedTopRowWidth + 2 * 120 + 2 * u);
}

void MainDialog::ApplyLayout() {
  // The steps build on one another: the computed rectangles first, then the banner, then the
  // counters, which need GO's place, and Clear DB last, as it must avoid both.
  for (const ControlRect& r : LayoutControls(width(), height(), BaseUnit())) {
    // LayoutControls also returns ids this window has no control for, such as IDC_EXCLUDE, and
    // those are skipped. Its heights can be negative in a low window, so sizes are held at zero or
    // more.
    if (QWidget* widget = Control(r.id)) widget->setGeometry(r.x, r.y, std::max(0, r.width), std::max(0, r.height));
  }
  // The banner takes the window's width; its text gets smaller rather than
  // cut off.
  if (auto* banner = qobject_cast<QLabel*>(Control(IDC_BANNER))) {
    const int u = BaseUnit();
    banner->setGeometry(u, banner->y(), std::max(0, width() - 2 * u), banner->height());
    QFont font = banner->font();
    // Starts from 16 each time, so the text grows again when the window is widened.
    font.setPixelSize(16);
    while (font.pixelSize() > 7 && QFontMetrics(font).horizontalAdvance(banner->text()) > banner->width())
      font.setPixelSize(font.pixelSize() - 1);
    banner->setFont(font);
  }
  // The counters keep their template places where they fit; where B's
  // would reach GO or the edge, they go to a row of their own under A's,
  // and what lies below moves down.
  const QRect go_rect = Control(IDC_GO)->geometry();
  for (QLabel* mark : side_mark_) mark->hide();
  QRect a = FlowCounters(0, -1, 0);
  QRect b = FlowCounters(1, -1, 0);
  // One row is kept only if B starts at least 8 pixels after A and ends at least 8 before GO.
  if (b.left() < a.right() + 2 * kCounterGap || b.right() > go_rect.left() - 8) {
    // Two rows, each marked with its side's letter.
    const int shift = a.height() + 6;
    const int mark_width = side_mark_[0]->fontMetrics().horizontalAdvance("B") + 6;
    // Both rows start at the same x, moved right by the width of the letter that stands before
    // them.
    const int origin = counter_row_[0].front().second.left() + mark_width;
    a = FlowCounters(0, origin, 0);
    b = FlowCounters(1, origin, shift);
    for (int side = 0; side < 2; ++side) {
      const QRect row = side == 0 ? a : b;
      side_mark_[side]->setGeometry(row.left() - mark_width, row.top(), mark_width - 2, row.height());
      side_mark_[side]->show();
    }
    for (int id : {IDC_LOG, IDC_RESULTS}) {
      QWidget* widget = Control(id);
      if (widget->y() < b.bottom() + 6 && id == IDC_LOG) {
        const int down = b.bottom() + 6 - widget->y();
        // Only the top edge moves. A log box at y = 96, 200 high, under a row ending at 104 goes
        // to 110 with a height of 186; its lower edge stays at 296, clear of the results list,
        // unless the 20 pixel minimum applies.
        widget->setGeometry(widget->x(), widget->y() + down, widget->width(), std::max(20, widget->height() - down));
      }
    }
  }
  // The counters keep their template places; in a window too narrow for
  // Clear DB between them and GO it joins the buttons of the bottom row
  // rather than covering either.
  QWidget* clear = Control(IDC_CLEAR_DB);
  const QRect counter = b;
  const QRect go = go_rect;
  clear->resize(std::max(clear->width(), clear->fontMetrics().horizontalAdvance("Clear DB") + 16), clear->height());
  const QRect clear_rect = clear->geometry();
  const bool covers = clear_rect.intersects(counter.adjusted(0, -2, 6, 2)) ||
                      clear_rect.intersects(a.adjusted(0, -2, 6, 2)) || clear_rect.right() >= width() ||
                      clear_rect.intersects(go.adjusted(-4, 0, 0, 0));
  if (covers) {
    // If B's counters stand below GO, Clear DB may reach almost to the window's edge; beside GO it
    // must end 4 pixels short of it.
    const int limit = counter.top() > go.bottom() ? width() - BaseUnit() : go.left() - 4;
    if (counter.right() + 8 + clear->width() <= limit) {
      clear->move(counter.right() + 8, counter.top() + (counter.height() - clear->height()) / 2);
    } else {
      const QRect copy_all = Control(IDC_COPY_ALL)->geometry();
      clear->setGeometry(copy_all.right() + 30, copy_all.top(), 90, copy_all.height());
    }
  }
}

void MainDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ApplyLayout();
}

void MainDialog::keyPressEvent(QKeyEvent* event) {
  // Enter does nothing; Escape closes like the close box.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return;
  // QDialog turns Escape into reject, and so into the full close sequence. Enter is held back
  // above because QDialog would press a default button with it.
  QDialog::keyPressEvent(event);
}

void MainDialog::reject() {
  // Escape, the close box, IDCANCEL and RequestClose can each lead here; only the first call saves
  // the settings and ends the dialog.
  if (closed_) return;
  closed_ = true;
  // This has to come before MarkClosing: from then on, calls through ops_ such as GetDirectoryText
  // return empty, and the saved directories would be lost.
  CloseSequence(&ops_);
  if (!SingleSearch) WriteWindowSettings(x(), y(), width(), height(), full_->isChecked());
  ops_.MarkClosing();
  // Every worker is asked to end now: their calls into the closing window
  // return at once, and whoever owns the window waits for them.
  BeginNewSearchGeneration();
  done(IDCANCEL);
}

// ---------------------------------------------------------------------------

int RunDialog(int argc, char** argv, const std::string& path_a, const std::string& path_b, bool full_checksums,
              bool window) {
  const bool single_search = !path_a.empty();
  // A search given by the caller without window runs off screen even where a display exists. The
  // variable is set before QApplication is constructed, since that is when Qt reads it.
  if (!HaveDisplay() || (single_search && !window)) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    // A display that cannot be opened must not abort the program: Qt then
    // falls back to running without a screen.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Qt tries the names from left to right. A choice the user has already made in the environment
    // is kept, as this branch runs only when the variable is not set.
    setenv("QT_QPA_PLATFORM", wayland != nullptr && wayland[0] != '\0' ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  QApplication application(argc, argv);
  // A window nobody can see is no use without a search to run.
  if (!single_search && OffscreenPlatform() && HaveDisplay()) return kWindowSystemFailed;
  application.setWindowIcon(QIcon(":/icons/varnotel-256.png"));
  MainDialog dialog;
  // Boxes raised by workers are shown by the window thread while the worker
  // waits; without a screen they go to standard error and nobody waits.
  SetMessageBoxHandler([&dialog](const std::string& caption, const std::string& text) {
    if (OffscreenPlatform() || dialog.Ops()->Closing()) {
      std::string line = "[" + caption + "] " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    // The same function serves both cases below: called directly on the window thread, or through
    // RunOnWindowThread, which holds the worker until the box is answered.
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
  dialog.Initialise(path_a, path_b, full_checksums);
  // Initialise can already have led to reject. exec would then wait for a second close, which
  // closed_ turns into nothing.
  if (!dialog.Ops()->Closing()) dialog.exec();
  // Workers still running are asked to end; their calls into the closed
  // dialog return at once while the events are served here. The dialog
  // outlives every worker that may hold it.
  BeginNewSearchGeneration();
  QElapsedTimer waited;
  waited.start();
  // The loop goes on serving events, up to 1800 milliseconds in total, and stops as soon as no
  // worker is left.
  while (RunningWorkerCount() > 0 && waited.elapsed() < kCloseWaitMs) {
    application.processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  // The handler refers to the local dialog, so it is removed, along with the two window pointers,
  // before the dialog is destroyed on return.
  SetMessageBoxHandler(nullptr);
  LogWindow = nullptr;
  ResultsWindow = nullptr;
  if (RunningWorkerCount() > 0) {
    // A worker stuck in the system (a hung network mount): leave without
    // destroying what it may still use. Stored rows are committed or rolled
    // back by the database on its next open.
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace varnotel
