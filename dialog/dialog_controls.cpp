// The main dialog's controls: built from one table, placed, and laid out
// again when the window or its fonts change size.
#include "dialog/main_dialog.h"
#include "dialog/dialog_parts.h"

#include <QApplication>
#include <QCollator>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QShortcut>
#include <numeric>
#include <unordered_map>

#include "compare/results.h"
#include "ui/layout.h"
#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {

// Turns the kControls table into child widgets of the dialog, findable by id through controls_.
// BuildControls walks the table, Place converts dialog units to pixels, and AddControl names and
// registers each widget. RecordCounterRow needs the widgets built and still at their template
// places, because FlowCounters computes from those recorded places whenever it runs. ApplyLayout
// takes the rectangles of LayoutControls first, then fits the banner, the counters, Clear DB and
// the copy status in that order, as later steps read geometry that earlier ones set. CollatedRanks
// stands apart: it turns texts into numbers that sort in the locale's order.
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
    case IDC_COPY_STATUS: return "IDC_COPY_STATUS";
    case IDC_RESULT_COUNT: return "IDC_RESULT_COUNT";
    case IDC_EXCLUDE: return "IDC_EXCLUDE";
    case IDC_MORE_BACKUPS: return "IDC_MORE_BACKUPS";
  }
  // An id without a case gets an empty name. For a counter this means WidestCounterText finds no
  // prefix to match, so FlowCounters reserves no extra width for it.
  return "";
}

// The small white texts stand on faces dark enough for a contrast of at
// least 4.5:1 (salmon, blue and cyan, each darkened in its own hue).
const ColouredButton::Look kPickLook{QColor(167, 98, 98), QColor(140, 62, 62), Qt::white, Qt::white, "Pick...", false};
const ColouredButton::Look kSwapLook{QColor(110, 110, 187), QColor(50, 50, 150), Qt::white, Qt::white, "<--->", false};
const ColouredButton::Look kClearLook{QColor(26, 130, 130), QColor(34, 100, 100), Qt::white, Qt::white, "ClearDB", false};
const ColouredButton::Look kExcludeLook{QColor(96, 96, 112), QColor(64, 64, 80), Qt::white, Qt::white, "", false};
const ColouredButton::Look kGreenLook{QColor(0, 204, 0), QColor(0, 153, 0), Qt::white, QColor(51, 51, 51), "", true};

// Gives nullptr for an id that never went through AddControl. ApplyLayout and FitBanner test for
// this; the other layout steps dereference the result at once, so the ids they use must stay in
// kControls.
QWidget* MainDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Also nullptr when the id belongs to a control that is not a PathEdit.
PathEdit* MainDialog::Path(int id) const { return qobject_cast<PathEdit*>(Control(id)); }

// A horizontal unit is a quarter of template_x_, a vertical one an eighth of template_y_: at 8 and
// 16, a control of 50 x 20 units becomes 100 x 40 pixels. The product is taken before the integer
// division, since 50 * 7 / 4 is 87 while 50 * (7 / 4) would be 50.
void MainDialog::Place(QWidget* widget, int x, int y, int w, int h) {
  widget->setGeometry(x * template_x_ / 4, y * template_y_ / 8, w * template_x_ / 4, h * template_y_ / 8);
}

// These labels get no id and no entry in controls_, so Control cannot return them;
// RecordCounterRow picks them up by where they stand. A text with a space ignores the y and h
// passed in: "Checksums Done", given as 165, 40, 40, 8, is placed at 165, 37, 37, 14.
void MainDialog::AddStatic(const QString& text, int x, int y, int w, int h) {
  auto* label = new QLabel(text, this);
  label->setProperty("fitText", true);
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
    // A wrapped label can break at its spaces, so its widest single word decides the font size;
    // otherwise the whole text has to fit on one line.
    const bool wraps = qobject_cast<QLabel*>(widget) && static_cast<QLabel*>(widget)->wordWrap();
    // A check box shares its width with the box itself, so less of it is left for the text.
    const int room = widget->width() - (qobject_cast<QCheckBox*>(widget) ? 22 : 2);
    QFont font = widget->font();
    // pixelSize() is -1 for a font that was set in points; QFontInfo then gives the size in use.
    int pixels = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
    auto widest = [&](const QFont& f) {
      QFontMetrics m(f);
      int w = 0;
      for (const QString& part : wraps ? text.split(' ') : QStringList{text}) w = std::max(w, m.horizontalAdvance(part));
      return w;
    };
    // Stops at 7 pixels even if the text is still too wide, so that it does not shrink beyond
    // reading.
    while (pixels > 7 && widest(font) > room) {
      font.setPixelSize(--pixels);
    }
    // The banner's font belongs to FitBanner, which chooses it anew at each layout.
    if (widget->objectName() == QLatin1String("IDC_BANNER")) continue;
    widget->setFont(font);
  }
}

// The object name has to be set here, as FlowCounters later reads it to tell which counter a field
// is. The map holds plain pointers: the widget's Qt parent owns it. A second widget under the same
// id would take over the entry while the first stayed in the window.
void MainDialog::AddControl(QWidget* widget, int id, int x, int y, int w, int h) {
  widget->setObjectName(ObjectName(id));
  Place(widget, x, y, w, h);
  controls_[id] = widget;
}

QLineEdit* MainDialog::AddCounter(int id, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(this);
  edit->setReadOnly(true);
  edit->setAlignment(Qt::AlignRight);
  // Tab passes over the counters, yet a click still lets their text be selected and copied.
  edit->setFocusPolicy(Qt::ClickFocus);
  AddControl(edit, id, x, y, w, h);
  return edit;
}

// BuildControls handles kStatic and kCounter itself and sends the other kinds through
// BuildControl. A new kind needs a branch in one of the two.
enum class ControlKind { kResults, kLog, kStatic, kLabel, kBanner, kButton, kCounter, kPath, kCheckBox, kStatus };

// One control of the window, in creation order, at its place in dialog units.
struct ControlSpec {
  ControlKind kind;
  int id;  // 0 for a static text
  // nullptr for the kinds that show no text of their own. For kStatus it is not read: that label
  // starts empty.
  const char* text;
  // BuildControl dereferences it for a kButton, so a button's row must not leave it null.
  const ColouredButton::Look* look;  // buttons only
  // In the units Place takes, not pixels.
  int x, y, w, h;
};

namespace {

// The order matters beyond reading: Qt's default Tab order follows the order of creation, and a
// later sibling is drawn over an earlier one where they overlap. A new row with an id also needs
// its case in ObjectName.
const ControlSpec kControls[] = {
    {ControlKind::kResults, IDC_RESULTS, nullptr, nullptr, 0, 126, 1006, 88},
    {ControlKind::kStatus, IDC_RESULT_COUNT, "", nullptr, 0, 116, 300, 8},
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
    {ControlKind::kButton, IDC_MORE_BACKUPS, "More...", &kExcludeLook, 525, 19, 26, 14},
    {ControlKind::kButton, IDC_EXCLUDE, "Exclude...", &kExcludeLook, 594, 19, 38, 14},
    {ControlKind::kButton, IDC_GO, "GO", &kGreenLook, 732, 15, 50, 37},
    {ControlKind::kBanner, IDC_BANNER,
     "Varnotel - Find files in Directory A or its subdirectories that are NOT somewhere in Directory B or its "
     "subdirectories",
     nullptr, 6, 4, 1000, 12},
    {ControlKind::kButton, IDC_CLEAR_DB, "Clear DB", &kClearLook, 695, 39, 32, 14},
    {ControlKind::kButton, IDC_COPY_SELECTED, "Copy Selected", &kGreenLook, 7, 216, 150, 14},
    {ControlKind::kButton, IDC_COPY_ALL, "Copy All", &kGreenLook, 161, 216, 150, 14},
    {ControlKind::kStatus, IDC_COPY_STATUS, "", nullptr, 320, 216, 300, 14},
};

// The size is set in pixels, so pixelSize() gives a real value when a later step shrinks the text.
// Qt substitutes another family where this one is not installed.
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
  results_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  for (int column = 0; column < 3; ++column) results_->setColumnWidth(column, 120);
  results_->setRootIsDecorated(false);
  // Lets the view take one row's height for all of them rather than measure each, which matters in
  // a long list. It holds only while no row is made taller than the others.
  results_->setUniformRowHeights(true);
  results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results_->setContextMenuPolicy(Qt::CustomContextMenu);
  results_->header()->setSectionsClickable(true);
  results_->header()->setSortIndicatorShown(true);
  ShowSortIndicator();
  // The header flips its arrow on a click before the rows are sorted; the
  // arrow then shows the order the rows have, also where there was nothing
  // to sort.
  connect(results_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
    ShowResults(column);
    ShowSortIndicator();
  });
  connect(results_->header(), &QHeaderView::sectionResized, this, [this](int, int, int) {
    // The signal also comes when code sets a width. A mouse button held down while the list is
    // visible is taken as the sign that the user is dragging, so widths set by the program leave
    // the flag alone.
    if (results_->isVisible() && QApplication::mouseButtons() != Qt::NoButton) directory_column_sized_ = true;
  });
  connect(results_, &QWidget::customContextMenuRequested, this, &MainDialog::ShowResultsMenu);
  // With WidgetShortcut the copy keys act only while the list itself has the focus, so the log and
  // the path fields keep their own copying.
  auto* copy = new QShortcut(QKeySequence::Copy, results_, nullptr, nullptr, Qt::WidgetShortcut);
  connect(copy, &QShortcut::activated, this, &MainDialog::CopySelectedPaths);
}

void MainDialog::ShowSortIndicator() {
  int column = 0;
  bool descending = false;
  {
    // The lock covers just the two reads. setSortIndicator can emit a signal, and whatever is
    // connected to it should not run with the mutex held.
    MutexLock lock(&ShownResults.mutex);
    column = ShownResults.sort_column;
    descending = ShownResults.sort_descending;
  }
  results_->header()->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

std::vector<uint32_t> CollatedRanks(const std::vector<std::string_view>& texts, const std::vector<uint32_t>& groups) {
  // The C locale collates by code point, without numbers by their value;
  // English, which follows the common rules, stands in for it.
  QLocale locale;
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English);
  QCollator collator(locale);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  collator.setNumericMode(true);
  auto sort_key = [&collator](std::string_view text) {
    return collator.sortKey(QFile::decodeName(QByteArray(text.data(), static_cast<qsizetype>(text.size()))));
  };
  std::vector<uint32_t> ranks(texts.size());
  // The sort keys of one group at a time: a group is small (the names of
  // one folder), its keys are soon freed and its sort stays in the cache.
  // One sort key for each distinct text of a group: in a list by name, the
  // same name comes from many folders.
  std::vector<QCollatorSortKey> keys;
  std::vector<uint32_t> key_of_member;
  std::unordered_map<std::string_view, uint32_t> distinct;
  ForEachTextGroup(texts.size(), groups, [&](std::span<const uint32_t> members) {
    keys.clear();
    key_of_member.clear();
    distinct.clear();
    for (uint32_t member : members) {
      auto [it, added] = distinct.emplace(texts[member], static_cast<uint32_t>(keys.size()));
      if (added) keys.push_back(sort_key(texts[member]));
      key_of_member.push_back(it->second);
    }
    const std::vector<uint32_t> places =
        PlacesInOrder(keys.size(), [&keys](uint32_t a, uint32_t b) { return keys[a].compare(keys[b]) < 0; });
    for (size_t i = 0; i < members.size(); ++i) ranks[members[i]] = places[key_of_member[i]];
  });
  return ranks;
}

void MainDialog::BuildLogBox() {
  log_ = new QPlainTextEdit(this);
  log_->setReadOnly(true);
  log_->setLineWrapMode(QPlainTextEdit::NoWrap);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // With both bars always there, the visible area keeps its size as lines arrive; without
  // wrapping, the horizontal bar is what reaches the end of a long line.
  log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

// Returns a widget without name or place, which AddControl supplies. The list, the log and the
// check box are kept in members as well, since other methods use them directly.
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
      // The id is copied into the closure, so every button ends in OnCommand with its own id and
      // the connection does not depend on spec.
      connect(button, &QPushButton::clicked, this, [this, id = spec.id] { OnCommand(id); });
      return button;
    }
    case ControlKind::kPath:
      return new PathEdit(this);
    case ControlKind::kCheckBox:
      full_ = new QCheckBox(spec.text, this);
      full_->setLayoutDirection(Qt::RightToLeft);  // the text stands left of the box
      return full_;
    case ControlKind::kStatus:
      return new QLabel(this);
    case ControlKind::kStatic:
    case ControlKind::kCounter:
      // AddStatic and AddCounter build these. The nullptr below must not reach AddControl, which
      // dereferences its widget.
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

namespace {

// The widest text each counter shows, at a million files a side.
QString WidestCounterText(const QString& name) {
  // The names come from ObjectName, so one prefix serves both sides, and IDC_DIRS_ covers the done
  // and the total counters alike.
  if (name.startsWith("IDC_FILES_")) return "1000000(1000000)/1000000";
  if (name.startsWith("IDC_CHECKSUMS_")) return "1000000/1000000";
  if (name.startsWith("IDC_DIRS_")) return "1000000";
  return QString();
}

// Room a text needs in a line edit, frame and margins included.
int FieldWidthFor(const QLineEdit& field, const QString& text) {
  // For a text 56 pixels wide and a frame of 2, this gives 56 + 4 + 10 = 70.
  return QFontMetrics(field.font()).horizontalAdvance(text) +
         2 * field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 10;
}

// In pixels, between neighbours of one side; twice as much must separate A's counters from B's
// when they share a row.
constexpr int kCounterGap = 4;

}  // namespace

// Takes down which widgets form each side's counter row and where the template put them. It has to
// run once, after BuildControls and before anything moves them: a later run would record moved
// places and enter each widget twice.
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
  // Direct children only: geometry() is relative to the parent, so the place of a nested widget
  // could not be compared with the band.
  for (QWidget* widget : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QRect r = widget->geometry();
    // The row is found by position, between 36 and 56 vertical units. With template_y_ at 16 that
    // is 72 to 112 pixels: a counter at unit 38, 12 high, spans 76 to 99 and is taken, while a
    // Pick button starting at 28 is not. Clear DB lies in the band too and is left out by name.
    const bool counter_band = r.top() >= 36 * template_y_ / 8 && r.bottom() <= 56 * template_y_ / 8;
    if (!counter_band || widget == Control(IDC_CLEAR_DB) || widget == Control(IDC_GO) || r.left() >= go.left() ||
        widget == side_mark_[0] || widget == side_mark_[1])
      continue;
    // Unit 300 parts the sides: A's last counter starts at 203, B's first text at 361.
    counter_row_[r.left() < 300 * template_x_ / 4 ? 0 : 1].push_back({widget, r});
  }
  // FlowCounters pushes each widget clear of the one before it, which works only from left to
  // right.
  for (auto& side : counter_row_)
    std::sort(side.begin(), side.end(), [](const auto& a, const auto& b) { return a.second.left() < b.second.left(); });
}

// Moves one side's row and returns the rectangle it covers, or a null one for an empty row. A
// negative origin_x keeps the template's left edge; otherwise the first widget's template place is
// shifted to origin_x and the rest by the same amount. Starting from the recorded places each time
// keeps repeated calls from adding up.
QRect MainDialog::FlowCounters(int side, int origin_x, int y_shift) {
  QRect bounds;
  if (counter_row_[side].empty()) return bounds;
  const int offset = origin_x < 0 ? 0 : origin_x - counter_row_[side].front().second.left();
  int right = -1;
  for (const auto& [widget, place] : counter_row_[side]) {
    int wide = place.width();
    if (auto* field = qobject_cast<QLineEdit*>(widget))
      wide = std::max(wide, FieldWidthFor(*field, WidestCounterText(widget->objectName())));
    // A widget keeps its place unless the one before it has grown into it. If that one starts at
    // 38 and is 80 wide, right is 118, and a neighbour meant for 104 goes to 122.
    const int x = std::max(place.left() + offset, right + kCounterGap);
    widget->setGeometry(x, place.top() + y_shift, wide, place.height());
    right = x + wide;
    bounds = bounds.united(widget->geometry());
  }
  return bounds;
}

// Measures the sides as two rows starting at the same x, so the wider one counts and not their
// sum. Measuring really moves the counters; the next ApplyLayout puts them back in place.
int MainDialog::RequiredWidth() {
  const QRect a = FlowCounters(0, -1, 0);
  const QRect b = FlowCounters(1, a.left(), 0);
  const int u = BaseUnit();
  // The counters of one side beside GO, and the top row's fixed slots with
  // paths of a useful width.
  const int counters = std::max(a.right(), b.right()) + 2 * u + Control(IDC_GO)->width() + 8;
  return std::max(counters, kFixedTopRowWidth + 2 * kUsefulPathWidth + 2 * u);
}

void MainDialog::ApplyLayout() {
  // Ids that have no widget are passed over, and a size that came out negative in a small window
  // is raised to 0.
  for (const ControlRect& r : LayoutControls(width(), height(), BaseUnit())) {
    if (QWidget* widget = Control(r.id)) widget->setGeometry(r.x, r.y, std::max(0, r.width), std::max(0, r.height));
  }
  FitBanner();
  const QRect go = Control(IDC_GO)->geometry();
  QRect a, b;
  PlaceCounters(go, &a, &b);
  PlaceClearButton(go, a, b);
  PlaceCopyStatus();
  // The two copy buttons read as a pair: one size for both texts.
  auto* selected = static_cast<ColouredButton*>(Control(IDC_COPY_SELECTED));
  auto* all = static_cast<ColouredButton*>(Control(IDC_COPY_ALL));
  // If one text fits at 20 pixels and the other at 17, both are limited to 17.
  const int pixels = std::min(selected->FittingPixels(), all->FittingPixels());
  selected->SetPixelLimit(pixels);
  all->SetPixelLimit(pixels);
}

// The banner takes the window's width; its text gets smaller rather than
// cut off.
void MainDialog::FitBanner() {
  auto* banner = qobject_cast<QLabel*>(Control(IDC_BANNER));
  if (banner == nullptr) return;
  const int u = BaseUnit();
  banner->setGeometry(u, banner->y(), std::max(0, width() - 2 * u), banner->height());
  QFont font = banner->font();
  // Each fit starts again from the full 16 pixels, so the text grows back when the window is
  // widened.
  font.setPixelSize(16);
  while (font.pixelSize() > 7 && QFontMetrics(font).horizontalAdvance(banner->text()) > banner->width())
    font.setPixelSize(font.pixelSize() - 1);
  banner->setFont(font);
}

// The counters keep their template places where they fit; where B's would
// reach GO or the edge, they go to a row of their own under A's, and the
// log below moves down. *a and *b receive the two rows' bounds.
void MainDialog::PlaceCounters(const QRect& go, QRect* a, QRect* b) {
  for (QLabel* mark : side_mark_) mark->hide();
  *a = FlowCounters(0, -1, 0);
  *b = FlowCounters(1, -1, 0);
  // One row will do if B starts at least 8 pixels after A ends and stops at least 8 short of GO.
  // With A ending at 500 and GO at 1400, B has to lie within 508 to 1392.
  if (b->left() >= a->right() + 2 * kCounterGap && b->right() <= go.left() - 8) return;
  // Two rows, each marked with its side's letter.
  const int shift = a->height() + 6;
  const int mark_width = side_mark_[0]->fontMetrics().horizontalAdvance("B") + 6;
  // The row moves right by the width of the letter, so the mark takes the place where the row
  // began. front() needs a recorded row, so RecordCounterRow must have run.
  const int origin = counter_row_[0].front().second.left() + mark_width;
  *a = FlowCounters(0, origin, 0);
  *b = FlowCounters(1, origin, shift);
  for (int side = 0; side < 2; ++side) {
    const QRect row = side == 0 ? *a : *b;
    side_mark_[side]->setGeometry(row.left() - mark_width, row.top(), mark_width - 2, row.height());
    side_mark_[side]->show();
  }
  QWidget* log = Control(IDC_LOG);
  // The log gives up in height what it moves down, so its lower edge stays put until the minimum
  // of 20 is reached. With y 116, height 132 and B's row ending at 120, it moves by 10 to y 126
  // and height 122.
  if (log->y() < b->bottom() + 6) {
    const int down = b->bottom() + 6 - log->y();
    log->setGeometry(log->x(), log->y() + down, log->width(), std::max(20, log->height() - down));
  }
}

// Clear DB keeps its template place between the counters and GO; in a
// window too narrow for it there, it follows B's counters or joins the
// buttons of the bottom row rather than covering either.
void MainDialog::PlaceClearButton(const QRect& go, const QRect& a, const QRect& b) {
  QWidget* clear = Control(IDC_CLEAR_DB);
  clear->resize(std::max(clear->width(), clear->fontMetrics().horizontalAdvance("Clear DB") + 16), clear->height());
  const QRect clear_rect = clear->geometry();
  // A's row is tested too, since in the two-row layout it may reach further right than B's. The
  // margins count a near touch as covering.
  const bool covers = clear_rect.intersects(b.adjusted(0, -2, 6, 2)) || clear_rect.intersects(a.adjusted(0, -2, 6, 2)) ||
                      clear_rect.right() >= width() || clear_rect.intersects(go.adjusted(-4, 0, 0, 0));
  if (!covers) return;
  // A row of B's that lies below GO may use the window's width; beside GO it has to stop short of
  // the button.
  const int limit = b.top() > go.bottom() ? width() - BaseUnit() : go.left() - 4;
  if (b.right() + 8 + clear->width() <= limit) {
    // Centred on the row: a button 28 high beside a row of 24 starts 2 pixels above it.
    clear->move(b.right() + 8, b.top() + (b.height() - clear->height()) / 2);
  } else {
    const QRect copy_all = Control(IDC_COPY_ALL)->geometry();
    clear->setGeometry(copy_all.right() + 30, copy_all.top(), 90, copy_all.height());
  }
}

// The copy's counter follows the buttons of the bottom row, Clear DB
// included when it has moved there.
void MainDialog::PlaceCopyStatus() {
  QWidget* status = Control(IDC_COPY_STATUS);
  const QRect clear = Control(IDC_CLEAR_DB)->geometry();
  if (!clear.intersects(status->geometry())) return;
  const int left = clear.right() + 12;
  // Only the left edge moves. A status covering 320 to 619 that must now start at 420 keeps its
  // right edge and is 200 wide.
  status->setGeometry(left, status->y(), std::max(0, status->geometry().right() + 1 - left), status->height());
}

}  // namespace varnotel
