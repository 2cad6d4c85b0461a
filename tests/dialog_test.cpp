// The main dialog driven like a user drives it, controls found by name.
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>
#include <sys/time.h>
#include <unistd.h>

#include "compare/results.h"
#include "compare/unmatched.h"
#include "log/log.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "tests/replaced_calls.h"
#include "ui/settings.h"
#include "scan/directory_reader.h"
#include "scan/scan_worker.h"
#include "window/control_ids.h"
#include "dialog/dialog_parts.h"
#include "dialog/backup_chooser.h"
#include "dialog/exclusion_editor.h"
#include "dialog/main_dialog.h"
#include "dialog/search_notice.h"

using namespace varnotel;

namespace {

// Creates the parent folders first, so a test can name a deep path at once. The times are set
// after close(), because QFile buffers the contents and the write that empties the buffer would
// stamp the file with the present time. A failed open ends only this helper; the failure is
// recorded and the calling test goes on.
void WriteFile(const QString& path, const QByteArray& contents, time_t mtime) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(contents);
  file.close();
  // Access time first, modification time second, both whole seconds with no microseconds. Tests
  // give two files equal or different times on purpose, since a search in normal mode takes equal
  // size and time for a copy.
  timeval times[2] = {{mtime, 0}, {mtime, 0}};
  utimes(QFile::encodeName(path).constData(), times);
}

// Reads the top-level rows from top to bottom as they stand now, so comparing the result with a
// list of names checks the order of the rows as well as their contents.
QStringList Column(QTreeWidget* list, int column) {
  QStringList texts;
  for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(column);
  return texts;
}

// Sends a drag-enter and then a drop to the widget. The drop follows even if the enter was
// refused, so the target's drop handling has to turn down bad data itself. sendEvent returns only
// after the event is handled, which is why the mime data can live on the stack.
void Drop(QWidget* target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
}

// Waits for the worker count to reach zero while the window's events keep running, so that work
// handed to the main thread is not held up by the wait. The answer comes from a fresh look at the
// count and not from the clock: workers that end right at the limit still count as ended.
bool WorkersEnd(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (RunningWorkerCount() > 0 && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return RunningWorkerCount() == 0;
}

// No two visible controls of the dialog overlap, none reaches past the
// window, and the counters show their texts whole.
void ExpectControlsApart(const MainDialog& dialog) {
  // Only direct children are taken, because geometry() is relative to the parent: siblings share
  // one coordinate system, whereas the inner parts of a list or a text box lie inside their own
  // parent and would be reported as overlaps. Hidden and zero-width controls cannot cover anything
  // and are left out.
  std::vector<QWidget*> shown;
  for (QWidget* child : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (child->isVisible() && child->width() > 0) shown.push_back(child);
  // The window's own area in the coordinates its children use, with the corner at 0,0 and not at
  // the window's place on the screen.
  const QRect window(QPoint(0, 0), dialog.size());
  // Describes a control for a failure message: object name, the text if it is a label, then
  // position and size, as in "IDC_GO (10,20 80x24)".
  auto name = [](QWidget* w) {
    QString text = w->objectName();
    if (auto* label = qobject_cast<QLabel*>(w)) text += " '" + label->text() + "'";
    return text + QString(" (%1,%2 %3x%4)").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height());
  };
  for (size_t i = 0; i < shown.size(); ++i) {
    QVERIFY2(window.contains(shown[i]->geometry()), qPrintable(name(shown[i]) + " leaves the window"));
    // Starting at i + 1 tests each pair once and never a control against itself. Rectangles that
    // merely touch do not intersect: one covering pixels 0 to 9 and a neighbour starting at pixel
    // 10 pass.
    for (size_t j = i + 1; j < shown.size(); ++j)
      QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()),
               qPrintable(name(shown[i]) + " covers " + name(shown[j])));
    // Only these two labels are measured, with the font the label has at this moment, so a label
    // that shrinks its font to fit passes as long as the shrunken text is whole.
    if (auto* label = qobject_cast<QLabel*>(shown[i]);
        label != nullptr && (label->objectName() == "IDC_RESULT_COUNT" || label->objectName() == "IDC_COPY_STATUS")) {
      const QSize text = label->fontMetrics().size(Qt::TextSingleLine, label->text());
      QVERIFY2(text.width() <= label->contentsRect().width() && text.height() <= label->contentsRect().height(),
               qPrintable(name(label) + " cuts " + label->text()));
    }
    // Of the line edits only the counter fields must show their text whole. A path field may hold
    // a path longer than itself and scroll, so its text is not measured.
    if (auto* field = qobject_cast<QLineEdit*>(shown[i])) {
      if (!field->objectName().startsWith("IDC_FILES") && !field->objectName().startsWith("IDC_DIRS") &&
          !field->objectName().startsWith("IDC_CHECKSUMS"))
        continue;
      // Four pixels of the inner width are held back, so a text that fills the field to its very
      // edge already counts as cut.
      const int room = field->contentsRect().width() - 4;
      QVERIFY2(field->fontMetrics().horizontalAdvance(field->text()) <= room,
               qPrintable(name(field) + " cuts " + field->text()));
    }
  }
}

// WCAG 2 relative luminance and contrast ratio.
double Luminance(const QColor& colour) {
  // Turns one gamma-coded channel between 0 and 1 into linear light, with a straight line near
  // black and a power curve above it. Both ends stay put: 0 gives 0 and 1 gives 1. As the three
  // weights below add up to 1, black has luminance 0 and white has 1.
  auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}
// The brighter colour goes on top, so the order of the arguments does not matter and the result is
// at least 1. Black on white gives (1 + 0.05) / (0 + 0.05) = 21, and a colour against itself gives
// 1.
double Contrast(const QColor& a, const QColor& b) {
  const double x = Luminance(a), y = Luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration, with init() and cleanup()
// around each test and each data row. All tests run in one process with the same configuration,
// data and working folders, so settings written by one test are there for the next. Tests that
// save exclusions or further backups therefore write empty ones at their end.
class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once, before any dialog exists. The environment points settings and data at temporary
  // folders, so a run neither reads nor changes those of the user who starts it, and the working
  // folder is moved too because the old Zirizozovi.ini is looked for by a relative name. The child
  // processes started by restoredWindowFitsItsScreen run this as well and get folders of their
  // own.
  void initTestCase() {
    QVERIFY(data_.isValid() && work_.isValid());
    qputenv("XDG_DATA_HOME", data_.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
    QVERIFY(QDir::setCurrent(work_.path()));
    SetCompareWorker(CompareWorker);
  }
  // Runs before every test function and every data row, so that a test does not begin with the
  // search state its predecessor left behind.
  void init() { ResetSearchStateForTest(); }
  // Also runs after a test that failed and returned half way with its search still going. The
  // workers must end before the real system calls come back, since one of them may be inside a
  // replaced call at that moment.
  void cleanup() {
    QVERIFY(WorkersEnd(10000));
    test::RestoreSystemCalls();
  }

  void controlsCarryTheirNamesAndTexts() {
    MainDialog dialog;
    QCOMPARE(dialog.windowTitle(), QString("Varnotel - Version 1.0.4.0"));
    // These object names are what the tests pass to findChild, which returns null for a name it
    // does not know. The name is the failure message too, so a renamed control is reported
    // directly.
    for (const char* name : {"IDC_RESULTS", "IDC_LOG", "IDC_PATH_A", "IDC_PATH_B", "IDC_PICK_A", "IDC_PICK_B",
                             "IDC_SWAP", "IDC_FULL_CHECKSUMS", "IDC_GO", "IDC_CLEAR_DB", "IDC_COPY_SELECTED",
                             "IDC_COPY_ALL", "IDC_FILES_A", "IDC_CHECKSUMS_B", "IDC_BANNER"})
      QVERIFY2(dialog.findChild<QWidget*>(name) != nullptr, name);
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QCOMPARE(list->headerItem()->text(0), QString("Directory Path"));
    QCOMPARE(list->headerItem()->text(2), QString("Size"));
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    auto* files = dialog.findChild<QLineEdit*>("IDC_FILES_A");
    QVERIFY(files->isReadOnly());
    QVERIFY(files->alignment() & Qt::AlignRight);
    QCOMPARE(dialog.minimumSize(), QSize(800, 300));
    QVERIFY(!dialog.windowIcon().isNull());
    // An icon built from a file that cannot be loaded is not null itself; only asking it for a
    // pixmap shows whether there is a picture behind it.
    QVERIFY(!dialog.windowIcon().pixmap(48, 48).isNull());
  }

  // The list comes by path, counted above it; a heading sorts by its
  // column and again reverses, with the arrow where the order is: names
  // without regard to letter case and with numbers by their value, sizes
  // as numbers.
  void goFillsTheListAndHeadersSortAndToggle() {
    QTemporaryDir trees;
    // Names and sizes are chosen so that a wrong comparison shows. Sizes sorted as text would come
    // 10, 100, 12, 2, 50, 9, as numbers 2, 9, 10, 12, 50, 100. Names sorted by their bytes would
    // put C.txt before a.txt and IMG_10.jpg before img_2.jpg.
    WriteFile(trees.filePath("A/b.txt"), QByteArray(10, 'b'), 1000);
    WriteFile(trees.filePath("A/a.txt"), QByteArray(9, 'a'), 2000);
    WriteFile(trees.filePath("A/C.txt"), QByteArray(12, 'c'), 3000);
    WriteFile(trees.filePath("A/IMG_10.jpg"), QByteArray(100, 'i'), 3000);
    WriteFile(trees.filePath("A/img_2.jpg"), QByteArray(2, 'j'), 3000);
    WriteFile(trees.filePath("A/0sub/0.txt"), QByteArray(50, 'z'), 3000);
    // The one file of A with a copy in B, under another name and with another time. It is counted
    // among the files found, which makes seven, but it is not listed, which leaves six rows.
    WriteFile(trees.filePath("A/kept.txt"), "kept", 4000);
    WriteFile(trees.filePath("B/copy.txt"), "kept", 9000);
    MainDialog dialog;
    dialog.show();
    auto* count = dialog.findChild<QLabel*>("IDC_RESULT_COUNT");
    QCOMPARE(count->text(), QString());  // no search yet
    // Paths go into the fields as the bytes the file system uses and not as Unicode text, here and
    // in the other tests. encodeName makes those bytes from the QString.
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 6, 20000);
    // Six rows in the list do not mean that the search is over. The label and the header are
    // looked at only after the last worker has ended.
    QVERIFY(WorkersEnd(10000));
    QCOMPARE(count->text(), QString("6 files of A are in no backup"));
    QHeaderView* header = list->header();
    QVERIFY(header->isSortIndicatorShown());
    // The steps build on each other. The first click on a heading sorts ascending and a second one
    // on the same heading reverses, while a click on another heading starts ascending again.
    // Sorting by directory puts the rows of A before those of A/0sub and orders names within a
    // folder; the reversed order turns the whole list round, so 0.txt comes first.
    const struct {
      int click;  // -1: none, the order of the search
      QStringList names;
      Qt::SortOrder order;
    } steps[] = {
        {-1, {"a.txt", "b.txt", "C.txt", "img_2.jpg", "IMG_10.jpg", "0.txt"}, Qt::AscendingOrder},
        {1, {"0.txt", "a.txt", "b.txt", "C.txt", "img_2.jpg", "IMG_10.jpg"}, Qt::AscendingOrder},
        {1, {"IMG_10.jpg", "img_2.jpg", "C.txt", "b.txt", "a.txt", "0.txt"}, Qt::DescendingOrder},
        {2, {"img_2.jpg", "a.txt", "b.txt", "C.txt", "0.txt", "IMG_10.jpg"}, Qt::AscendingOrder},
        {0, {"a.txt", "b.txt", "C.txt", "img_2.jpg", "IMG_10.jpg", "0.txt"}, Qt::AscendingOrder},
        {0, {"0.txt", "IMG_10.jpg", "img_2.jpg", "C.txt", "b.txt", "a.txt"}, Qt::DescendingOrder},
    };
    for (const auto& step : steps) {
      // sectionViewportPosition allows for a header scrolled sideways, and the point lies 5 pixels
      // inside the section at half its height, so the click lands on the heading meant.
      if (step.click >= 0)
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(step.click) + 5, header->height() / 2));
      QCOMPARE(Column(list, 1), step.names);
      // The step without a click has -1, which becomes 0 here: after a search the arrow stands on
      // the directory column.
      QCOMPARE(header->sortIndicatorSection(), std::max(step.click, 0));
      QCOMPARE(header->sortIndicatorOrder(), step.order);
    }
    // All seven files of A are counted here, kept.txt included, although the list has six rows.
    // The counter may reach the window after the workers have ended, hence the repeated look.
    QTRY_VERIFY(dialog.findChild<QLineEdit*>("IDC_FILES_A")->text().endsWith("/7"));
    QTRY_VERIFY(dialog.findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText().contains("Found 6 files in A not anywhere in B"));
  }

  // The small white texts of the coloured buttons, as painted, up and held
  // down: the face is the colour at the corner, the text the pixel that
  // stands out most from it.
  void buttonTextsReachReadableContrast_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("down");
    // Four buttons, each up and down, make eight rows, with tags such as "IDC_SWAP" and "IDC_SWAP
    // down".
    for (const char* name : {"IDC_PICK_A", "IDC_SWAP", "IDC_CLEAR_DB", "IDC_EXCLUDE"})
      for (bool down : {false, true}) QTest::newRow(qPrintable(QString(name) + (down ? " down" : ""))) << name << down;
  }
  void buttonTextsReachReadableContrast() {
    QFETCH(QString, button);
    QFETCH(bool, down);
    MainDialog dialog;
    dialog.show();
    auto* control = dialog.findChild<QPushButton*>(button);
    // setDown changes how the button is painted without sending pressed or clicked, so nothing is
    // opened or swapped while its picture is taken.
    control->setDown(down);
    const QImage face = control->grab().toImage();
    const QColor background = face.pixelColor(1, 1);
    // 1 is the contrast of a colour with itself and so the lowest possible value. A button that
    // paints no text at all stays near it and fails.
    double most = 1;
    for (int y = 0; y < face.height(); ++y)
      for (int x = 0; x < face.width(); ++x) most = std::max(most, Contrast(background, face.pixelColor(x, y)));
    // 4.5 to 1 is the WCAG level AA minimum for text of normal size. The message gives the button,
    // its background colour and the ratio reached.
    QVERIFY2(most >= 4.5, qPrintable(QString("%1 on %2: %3:1").arg(button, background.name()).arg(most, 0, 'f', 2)));
  }

  // An empty field is swapped like any other value: the emptiness of B has to arrive in A, and
  // must not leave A's old path standing in both fields.
  void swapWithOneSideEmpty() {
    MainDialog dialog;
    dialog.Path(IDC_PATH_A)->SetBytes("/only/a");
    dialog.Path(IDC_PATH_B)->SetBytes("");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_SWAP"), Qt::LeftButton);
    QCOMPARE(dialog.Path(IDC_PATH_A)->Bytes(), std::string());
    QCOMPARE(dialog.Path(IDC_PATH_B)->Bytes(), std::string("/only/a"));
  }

  void dropTakesOneFolderOnly() {
    QTemporaryDir dir;
    WriteFile(dir.filePath("folder/file.txt"), "x", 10);
    WriteFile(dir.filePath("other/file.txt"), "x", 10);
    MainDialog dialog;
    PathEdit* b = dialog.Path(IDC_PATH_B);
    // A path that no drop below could produce. It tells a refused drop, which leaves the field
    // alone, from one that clears the field or takes the first of several items.
    b->SetBytes("/before");
    // A file is refused and so are two folders together, even though each folder alone would do.
    // Only the last drop, of a single folder, changes the field.
    Drop(b, {QUrl::fromLocalFile(dir.filePath("folder/file.txt"))});
    QCOMPARE(b->Bytes(), std::string("/before"));
    Drop(b, {QUrl::fromLocalFile(dir.filePath("folder")), QUrl::fromLocalFile(dir.filePath("other"))});
    QCOMPARE(b->Bytes(), std::string("/before"));
    Drop(b, {QUrl::fromLocalFile(dir.filePath("folder"))});
    QCOMPARE(b->Bytes(), QFile::encodeName(dir.filePath("folder")).toStdString());
  }

  // Settings live in the configuration folder; an old ./Zirizozovi.ini is
  // read once when there is none there yet, then only the new file is
  // written. The window's size and the Full Checksums box come back too.
  void escapeSavesSettingsAndRestartReadsThem() {
    const QString config = config_.path() + "/Varnotel/Zirizozovi.ini";
    // Dialogs of earlier tests may have written settings already. Both files go, so the old one
    // written below is the only source when the first dialog starts.
    QFile::remove(config);
    QFile::remove("Zirizozovi.ini");
    {
      // The block ends the stream's life before the dialog is made, which flushes and closes the
      // file. A second section with a key of its own stands behind the known one, as a file shared
      // with other settings would have it.
      std::ofstream old("Zirizozovi.ini");
      old << "[DevIduzEzev]\r\nPathDirA=/old/a\r\nPathDirB=/old/b\r\n[Other]\r\nkeep=me\r\n";
    }
    // A size that fits this screen: a restored window is cut to it.
    const QSize room = QGuiApplication::primaryScreen()->availableSize();
    // On a screen 800 x 600 this gives 800 x 466; on a large one it stays 1111 x 466. Without the
    // limit the restored window would be smaller than the saved one and the size check below would
    // fail for no fault of the settings.
    const QSize kept(std::min(1111, room.width()), std::min(466, room.height()));
    {
      MainDialog dialog;
      dialog.show();
      // With empty directories passed in, the fields take the saved ones, as the next check shows.
      dialog.Initialise("", "", false);
      QCOMPARE(dialog.Path(IDC_PATH_A)->Bytes(), std::string("/old/a"));
      // The apostrophe, the space and the percent sign must come back from the settings file
      // unchanged. B is emptied, and the restart has to give an empty field and not fall back to
      // the old file's /old/b.
      dialog.Path(IDC_PATH_A)->SetBytes("/data/it's 100%");
      dialog.Path(IDC_PATH_B)->SetBytes("");
      dialog.findChild<QCheckBox*>("IDC_FULL_CHECKSUMS")->setChecked(true);
      dialog.resize(kept);
      QTest::keyClick(&dialog, Qt::Key_Return);  // Enter does nothing
      QVERIFY(dialog.isVisible());
      // Escape closes the window and is the only thing here that ends the first dialog before the
      // restart, so the settings read further down were saved by it or by the dialog's
      // destruction.
      QTest::keyClick(&dialog, Qt::Key_Escape);
      QVERIFY(!dialog.isVisible());
    }
    ResetLogForTest();
    MainDialog restarted;
    restarted.Initialise("", "", false);
    QCOMPARE(restarted.Path(IDC_PATH_A)->Bytes(), std::string("/data/it's 100%"));
    QCOMPARE(restarted.Path(IDC_PATH_B)->Bytes(), std::string());
    QVERIFY(restarted.findChild<QCheckBox*>("IDC_FULL_CHECKSUMS")->isChecked());
    QCOMPARE(restarted.size(), kept);
    QFile written(config);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    // The key is looked for in the file itself, which shows that the height went into the new file
    // and did not come back by some other way.
    QVERIFY(text.contains("WindowHeight=" + QByteArray::number(kept.height())));
    QFile old("Zirizozovi.ini");
    QVERIFY(old.open(QIODevice::ReadOnly));
    QVERIFY(old.readAll().contains("PathDirA=/old/a"));  // left as it was
  }

  // Exclude... opens the two lists; OK refuses an unusable pattern and
  // keeps the editor open, takes usable ones for the next search (which
  // leaves out what they name, and says so) and keeps them for the next
  // start; the junk button adds its set to A once.
  void excludeEditorListsTakeEffectAndAreKept() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/keep.txt"), "keep", 100);
    WriteFile(trees.filePath("A/draft.swp"), "swap", 100);
    WriteFile(trees.filePath("A/scratch/s.txt"), "scratch", 100);
    // backed.txt has the same size, time and contents on both sides, so it counts as backed up
    // until B's old/ is excluded. Its appearance in the list is the proof that an exclusion for B
    // hides copies.
    WriteFile(trees.filePath("A/backed.txt"), "backed", 100);
    WriteFile(trees.filePath("B/old/backed.txt"), "backed", 100);
    {
      MainDialog dialog;
      dialog.show();
      dialog.Initialise("", "", false);
      QCOMPARE(dialog.findChild<QPushButton*>("IDC_EXCLUDE")->toolTip(), QString("Nothing is excluded"));
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_EXCLUDE"), Qt::LeftButton);
      auto* editor = dialog.findChild<ExclusionEditor*>();
      QVERIFY(editor != nullptr && editor->isVisible());
      // Takes the editor's complaints in place of a box the test would have to answer. The handler
      // holds a reference to this list, so the list has to outlive every accept() below.
      QStringList problems;
      editor->SetProblemHandlerForTest([&](const QString& text) { problems << text; });
      editor->findChild<QPlainTextEdit*>("ExcludeA")->setPlainText("# scratch work\nscratch/\n[oops");
      // accept() is what OK calls. Only the last of the three lines is at fault: the comment and
      // scratch/ raise no complaint, so exactly one text is expected and the editor stays open.
      editor->accept();
      QCOMPARE(problems, QStringList{"Directory A: the pattern '[oops' cannot be used: it has an unclosed '['"});
      QVERIFY(editor->isVisible());
      editor->findChild<QPlainTextEdit*>("ExcludeA")->setPlainText("# scratch work\nscratch/");
      editor->findChild<QPlainTextEdit*>("ExcludeB")->setPlainText("old/");
      // Two presses, yet *.swp must be there once, as the count below checks. The user's own lines
      // stay on top and the added set begins on a line of its own.
      for (int press = 0; press < 2; ++press) QTest::mouseClick(editor->findChild<QPushButton*>("AddJunk"), Qt::LeftButton);
      const QString a_text = editor->findChild<QPlainTextEdit*>("ExcludeA")->toPlainText();
      QCOMPARE(a_text.count("*.swp"), 1);
      QVERIFY(a_text.startsWith("# scratch work\nscratch/\nThumbs.db\n"));
      editor->accept();
      // The closed editor goes away only when the event loop gets to it. After this line the
      // editor pointer must not be used any more.
      QTRY_VERIFY(dialog.findChild<ExclusionEditor*>() == nullptr);
      // The junk set plus scratch/ makes its size + 1. The comment line is part of the text but
      // not a pattern, so it is not counted.
      QCOMPARE(dialog.Exclusions()[0].size(), JunkPatterns().size() + 1);
      QCOMPARE(dialog.Exclusions()[1], std::vector<std::string>{"old/"});
      QCOMPARE(dialog.findChild<QPushButton*>("IDC_EXCLUDE")->toolTip(),
               QString("Excluded: %1 patterns for A, 1 pattern for B").arg(JunkPatterns().size() + 1));
      dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
      dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
      auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
      // Of the four files in A, draft.swp falls to the junk pattern *.swp and scratch/s.txt to its
      // folder. keep.txt and backed.txt are left.
      QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 2, 20000);
      QVERIFY(WorkersEnd(10000));
      QStringList names = Column(list, 1);
      names.sort();
      QCOMPARE(names, QStringList({"backed.txt", "keep.txt"}));  // B's old/ holds no copy
      auto* log = dialog.findChild<QPlainTextEdit*>("IDC_LOG");
      // The 4 bytes are those of draft.swp. The folder scratch counts as one folder and the file
      // inside it is not counted, since an excluded folder is reported as a whole; for B that
      // gives 0 files and 1 folder.
      const QString a_said = QString("1 file (4 bytes) and 1 folder of A excluded by %1 patterns").arg(JunkPatterns().size() + 1);
      QTRY_VERIFY2(log->toPlainText().contains(a_said), qPrintable(log->toPlainText()));
      QVERIFY2(log->toPlainText().contains("0 files (0 bytes) and 1 folder of B excluded by 1 pattern"),
               qPrintable(log->toPlainText()));
    }
    MainDialog restarted;
    restarted.Initialise("", "", false);
    // The patterns come back in the order they were written, the user's own one ahead of the junk
    // set.
    QCOMPARE(restarted.Exclusions()[0].front(), std::string("scratch/"));
    QCOMPARE(restarted.Exclusions()[1], std::vector<std::string>{"old/"});
    QTest::mouseClick(restarted.findChild<QPushButton*>("IDC_EXCLUDE"), Qt::LeftButton);
    auto* editor = restarted.findChild<ExclusionEditor*>();
    QVERIFY(editor != nullptr);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix. The
    // editor shows the saved text, while Exclusions() holds only the patterns taken from it.
    QVERIFY(editor->Texts()[0].rfind("# scratch work\nscratch/\n", 0) == 0);  // as written, comment and all
    editor->reject();
    QVERIFY(WriteExclusionSettings({"", ""}));  // the next tests' windows exclude nothing
  }

  // A window saved at 1400 x 346 on a large screen, opened on a small one
  // or at display scale 2 (which halves the screen in the dialog's
  // pixels), lies whole on that screen with GO, Directory B and the copy
  // buttons in sight. The rows with a screen run the first row again in a
  // process of its own on that screen.
  void restoredWindowFitsItsScreen_data() {
    QTest::addColumn<QSize>("screen");  // in device pixels; empty: this process's own
    QTest::addColumn<int>("scale");
    // An invalid size marks the row that does the real work in the process it runs in. The other
    // rows only start a child with the wanted screen and have it run this row.
    QTest::newRow("this process") << QSize() << 1;
    QTest::newRow("800 x 600") << QSize(800, 600) << 1;
    QTest::newRow("1600 x 1200 at scale 2") << QSize(1600, 1200) << 2;
    QTest::newRow("1600 x 1000 at scale 2") << QSize(1600, 1000) << 2;
    QTest::newRow("640 x 480, smaller than the dialog") << QSize(640, 480) << 1;
  }
  void restoredWindowFitsItsScreen() {
    QFETCH(QSize, screen);
    QFETCH(int, scale);
    // Parent's part: describe the screen in a file, start this same program on it and judge its
    // output. The child is told to run the row with the invalid size, so it skips this branch and
    // does not start a child of its own.
    if (screen.isValid()) {
      QTemporaryDir dir;
      QFile config(dir.filePath("screen.json"));
      QVERIFY(config.open(QIODevice::WriteOnly));
      // The form Qt's offscreen platform plugin reads its screens from. The size is in device
      // pixels, before the scale factor is applied.
      config.write(QString(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": %1, "height": %2}]})")
                       .arg(screen.width())
                       .arg(screen.height())
                       .toUtf8());
      config.close();
      QProcess child;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName());
      environment.insert("QT_SCALE_FACTOR", QString::number(scale));
      // The size the child should see in logical pixels: 1600 x 1200 at scale 2 becomes 800x600.
      // The child compares it with its real screen, so a configuration the platform ignored cannot
      // pass unnoticed.
      environment.insert("VARNOTEL_TEST_SCREEN", QString("%1x%2").arg(screen.width() / scale).arg(screen.height() / scale));
      child.setProcessEnvironment(environment);
      child.setProcessChannelMode(QProcess::MergedChannels);
      // Qt Test takes "function:data tag" as an argument and then runs that single row, with
      // initTestCase and cleanup around it.
      child.start(QCoreApplication::applicationFilePath(), {"restoredWindowFitsItsScreen:this process"});
      QVERIFY(child.waitForFinished(120000));
      const QString output = QString::fromUtf8(child.readAll());
      // An exit code of 0 alone does not show that the row ran, so its PASS line is required as
      // well. On failure the last 3000 characters of the child's output are shown.
      QVERIFY2(child.exitCode() == 0 && output.contains("PASS   : DialogTest::restoredWindowFitsItsScreen(this process)"),
               qPrintable(output.right(3000)));
      return;
    }
    QScreen* shown_on = QGuiApplication::primaryScreen();
    const QRect available = shown_on->availableGeometry();
    // Empty when the test is run directly. Then the screen is whatever this machine offers and its
    // size is not checked.
    const QByteArray expected = qgetenv("VARNOTEL_TEST_SCREEN");
    if (!expected.isEmpty())
      QCOMPARE(QString("%1x%2").arg(available.width()).arg(available.height()), QString::fromLatin1(expected));
    QVERIFY(WriteWindowSettings(90, 287, 1400, 346, false));
    MainDialog dialog;
    // Read before the window is shown and fitted to its screen, so the later checks use the
    // dialog's ordinary minimum even if the fitting lowers it.
    const QSize minimum = dialog.minimumSize();
    dialog.show();
    dialog.Initialise("", "", false);
    QCoreApplication::processEvents();
    // frameGeometry includes the title bar and borders. The window's inside alone could fit while
    // its title bar lies off the screen.
    QVERIFY2(available.contains(dialog.frameGeometry()),
             qPrintable(QString("window %1,%2 %3x%4").arg(dialog.x()).arg(dialog.y()).arg(dialog.frameGeometry().width())
                            .arg(dialog.frameGeometry().height())));
    for (const char* name : {"IDC_GO", "IDC_LABEL_B", "IDC_PATH_B", "IDC_PICK_B", "IDC_COPY_SELECTED", "IDC_COPY_ALL"}) {
      auto* control = dialog.findChild<QWidget*>(name);
      // Each control is tested twice: in the dialog's coordinates, so that it is not cut off by
      // the window, and in screen coordinates, so that the window does not carry it out of sight.
      const QRect on_screen(control->mapToGlobal(QPoint(0, 0)), control->size());
      QVERIFY2(control->isVisible() && !control->size().isEmpty(), name);
      QVERIFY2(dialog.rect().contains(control->geometry()) && available.contains(on_screen), name);
    }
    // The inside a window can have on this screen once its frame is taken off. Where the ordinary
    // minimum does not fit, as on 640 x 480 with a minimum width of 800, the controls only have to
    // be in sight; elsewhere the saved height of 346 must be kept and no control may cover
    // another.
    const QSize room = available.marginsRemoved(dialog.windowHandle()->frameMargins()).size();
    if (room.width() >= minimum.width() && room.height() >= minimum.height()) {
      QVERIFY(dialog.width() >= minimum.width() && dialog.height() >= 346);
      ExpectControlsApart(dialog);
    }
  }

  void closingDuringASearchEndsEveryWorkerQuickly() {
    QTemporaryDir trees;
    for (int i = 0; i < 4000; ++i)
      WriteFile(trees.filePath(QString("A/d%1/f%2").arg(i % 40).arg(i)), QByteArray::number(i), 100 + i);
    QDir().mkpath(trees.filePath("B"));
    // Made with new and deleted by hand at the end, so the wait for the workers runs while the
    // closed window still exists. The destructor thus cannot be what ends them.
    auto* dialog = new MainDialog;
    dialog->show();
    dialog->Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog->Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    dialog->OnCommand(IDC_GO);
    // Waits for the scan's first files, looking every millisecond: a search
    // of a few thousand files can end within one of the window's update
    // intervals, but not within a millisecond of recording its first file.
    QElapsedTimer waited;
    waited.start();
    while (RecordedFileCount() == 0 && waited.elapsed() < 10000) {
      QCoreApplication::processEvents();
      QThread::msleep(1);
    }
    // The loop above can also end by its time limit, which this tells apart. The next check makes
    // sure that the search is still running, because otherwise closing the window would have
    // nothing to stop.
    QVERIFY(RecordedFileCount() != 0);
    QVERIFY(RunningWorkerCount() > 0);
    QElapsedTimer timer;
    timer.start();
    // Closing alone must stop them: nothing else asks them to end.
    QTest::keyClick(dialog, Qt::Key_Escape);
    // The 2 seconds are both the limit of the wait and the promise being tested.
    QVERIFY(WorkersEnd(2000));
    QVERIFY(timer.elapsed() < 2000);
    delete dialog;
  }

  void copySelectedThenCopyAllFixTheBackup() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/sub/one.txt"), "one", 1000);
    WriteFile(trees.filePath("A/two.txt"), "two!", 2000);
    WriteFile(trees.filePath("A/deep/er/three.txt"), "three", 3000);
    QDir().mkpath(trees.filePath("B"));
    MainDialog dialog;
    dialog.show();
    QString asked;
    // Stands in for the question box: it answers yes at once and keeps the text, so the test can
    // check what the user would have been asked.
    dialog.SetConfirmForTest([&asked](const QString& question) {
      asked = question;
      return true;
    });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    // Starts a search, waits until the comparison and all workers are done, lets the window handle
    // what they sent and counts the rows. A failed check inside returns only from this lambda, so
    // the test goes on with the failure recorded.
    auto search = [&](int expected) {
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
      // The pointer is tested first because there may be no compare thread yet. Other tests wait
      // the same way.
      QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended, 20000);
      QVERIFY(WorkersEnd(10000));
      QCoreApplication::processEvents();
      QCOMPARE(list->topLevelItemCount(), expected);
    };
    search(3);
    // Column 1 holds the file names. Selecting through the item itself makes the test independent
    // of the row's place in the list.
    QList<QTreeWidgetItem*> one = list->findItems("one.txt", Qt::MatchExactly, 1);
    QCOMPARE(one.size(), 1);
    one.front()->setSelected(true);
    // The field may change after the search; the copy goes to the search's B.
    dialog.Path(IDC_PATH_B)->SetBytes("/somewhere/else");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_SELECTED"), Qt::LeftButton);
    // "one" is 3 bytes long. The folder in the question is the B of the search, although the field
    // now shows /somewhere/else.
    QVERIFY(asked.startsWith("Copy 1 file (3 bytes) into\n" + trees.filePath("B")));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    // The copied row leaves the list and the label counts down without a new search.
    QCOMPARE(list->topLevelItemCount(), 2);
    auto* count = dialog.findChild<QLabel*>("IDC_RESULT_COUNT");
    QCOMPARE(count->text(), QString("2 files of A are in no backup"));
    QTRY_COMPARE(dialog.findChild<QLabel*>("IDC_COPY_STATUS")->text(), QString("Copied: 1 of 1"));
    QFile copied(trees.filePath("B/sub/one.txt"));
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), QByteArray("one"));
    // The field still shows the other path, and the next search reads the field, so B has to be
    // put back first.
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    search(2);
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_ALL"), Qt::LeftButton);
    // What is left is "two!" with 4 bytes and "three" with 5, together 9.
    QVERIFY(asked.startsWith("Copy 2 files (9 bytes)"));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    QCOMPARE(list->topLevelItemCount(), 0);
    QCOMPARE(count->text(), QString("Every file of A has a copy in B"));
    QVERIFY(WorkersEnd(10000));
    // The list was emptied by the copying itself. Searching again shows that the files on disk
    // really count as copies.
    search(0);
    QCOMPARE(count->text(), QString("Every file of A has a copy in B"));
    QTRY_VERIFY(dialog.findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText().contains("Found 0 files in A not anywhere in B"));
  }

  void goPressedFiftyTimesAndClearDbDuringAScanStillGiveTheRightResult() {
    QTemporaryDir trees;
    for (int i = 0; i < 600; ++i) {
      // Each number gives different contents. B gets a copy unless the number is divisible by 3,
      // which leaves 200 of the 600 without one. The times lie in 100 to 699 for A and 5000 to
      // 5599 for B, so size and time alone never pair two files and the contents have to decide.
      WriteFile(trees.filePath(QString("A/d%1/f%2").arg(i % 10).arg(i)), QByteArray::number(i * 7919), 100 + i);
      if (i % 3 != 0) WriteFile(trees.filePath(QString("B/c%1").arg(i)), QByteArray::number(i * 7919), 5000 + i);
    }
    MainDialog dialog;
    dialog.show();
    dialog.SetConfirmForTest([](const QString&) { return true; });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    auto* go = dialog.findChild<QPushButton*>("IDC_GO");
    // The pauses run from 0 to 6 ms in turn, so the presses meet the running search at different
    // points. Each press is a new GO while the last search may still be going.
    for (int press = 0; press < 50; ++press) {
      QTest::mouseClick(go, Qt::LeftButton);
      QTest::qWait(press % 7);
    }
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 60000);
    QCoreApplication::processEvents();
    // Exactly 200: rows of a replaced search that still came through would make the number larger
    // or the list wrong.
    QCOMPARE(list->topLevelItemCount(), 200);

    QTest::mouseClick(go, Qt::LeftButton);
    // The counter has text once the scan has begun to report, so Clear DB is meant to fall into
    // the middle of this search. The list afterwards must be as complete as without it.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.findChild<QLineEdit*>("IDC_FILES_A")->text().isEmpty(), 10000);
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_CLEAR_DB"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 60000);
    QCoreApplication::processEvents();
    QCOMPARE(list->topLevelItemCount(), 200);
  }

  // GO fixes what the search compares: a field edited and the Full box
  // ticked while it scans change only the next search.
  void editsDuringASearchChangeOnlyTheNextOne() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A1/sub/lost.txt"), "no copy anywhere", 1000);
    WriteFile(trees.filePath("A1/sub/kept.txt"), "copied", 2000);
    // Same size and time but other contents than its namesake in B, so normal mode takes it as
    // backed up and Full Checksums does not. If the tick reached the running search, this file
    // would be listed next to lost.txt; if the edited path did, the list would be empty.
    WriteFile(trees.filePath("A1/sub/same-time.txt"), "AAAA", 3000);
    WriteFile(trees.filePath("A2/kept.txt"), "copied", 2000);
    WriteFile(trees.filePath("B/kept.txt"), "copied", 2000);
    WriteFile(trees.filePath("B/same-time.txt"), "BBBB", 3000);  // a copy by size and time only
    // Symbolic links are resolved because the path is compared as text, with the path of an open
    // folder in the replaced call and with the first line of the log.
    const std::string a1 = QFile::encodeName(QFileInfo(trees.filePath("A1")).canonicalFilePath()).toStdString();
    // Shared pointers, copied into the replaced call: if the test fails and returns early, a scan
    // still waiting there reads flags that continue to exist.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The scan of A1 waits at its folder until the fields have been edited.
    test::ReplaceSystemCalls([=](SystemCalls& calls) {
      // The capture takes the former function before the assignment puts the new one in its place,
      // so all calls still end in the real openat and only the one for A1's sub is delayed.
      calls.openat = [real = calls.openat, a1, reached, released](int dir, const char* name, int flags, mode_t mode) {
        if (dir != AT_FDCWD && std::string(name) == "sub" && DescriptorPath(dir) == a1) {
          *reached = true;
          // 2000 waits of 10 ms make 20 seconds at most, so a test that never releases the scan
          // does not hang.
          for (int waits = 0; !*released && waits < 2000; ++waits)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return real(dir, name, flags, mode);
      };
    });
    MainDialog dialog;
    dialog.show();
    dialog.Path(IDC_PATH_A)->SetBytes(a1);
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    // Kept in a variable and checked only after the release below. Checking here would leave the
    // scan waiting when the test fails.
    const bool scan_reached = QTest::qWaitFor([&] { return reached->load(); }, 20000);
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A2")).toStdString());
    dialog.findChild<QCheckBox*>("IDC_FULL_CHECKSUMS")->setChecked(true);
    *released = true;
    QVERIFY(scan_reached);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 20000);
    QCoreApplication::processEvents();
    // A1 in normal mode: the file of the same size and time counts.
    QCOMPARE(Column(list, 1), QStringList({"lost.txt"}));
    const QString log = dialog.findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText();
    // The log line carries a number and a colon in front. The path is escaped for the expression,
    // since it may hold characters with a meaning there, such as a dot.
    const QRegularExpression first_line("^[0-9]+:Searching for the files of A: " +
                                        QRegularExpression::escape(QString::fromStdString(a1)) + "\n");
    QVERIFY2(first_line.match(log).hasMatch(), qPrintable(log));
    QVERIFY(log.contains("Normal mode"));
    // The next GO takes the edited fields.
    test::RestoreSystemCalls();
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 20000);
    QTRY_VERIFY(dialog.findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText().contains("Full Checksums"));
    // A2 has only kept.txt, whose contents are in B, so nothing is listed even by full checksums.
    QCOMPARE(list->topLevelItemCount(), 0);
  }

  // Clear DB while another process holds the search lock waits for it, and
  // the window goes on meanwhile; a second GO says that it ends the first
  // search, and clears the counters of the first at once.
  void clearDbWaitsForAnotherSearchAndGoReplacesTheRunningOne() {
    QTemporaryDir trees;
    for (int i = 0; i < 200; ++i) {
      // 200 files in A, and for each even number a copy in B under another name and time: 300
      // files for the catalogue and 100 in A without a copy.
      WriteFile(trees.filePath(QString("A/f%1").arg(i)), QByteArray::number(i * 31), 100 + i);
      if (i % 2 == 0) WriteFile(trees.filePath(QString("B/c%1").arg(i)), QByteArray::number(i * 31), 900 + i);
    }
    MainDialog dialog;
    dialog.SetConfirmForTest([](const QString&) { return true; });
    dialog.show();
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* go = dialog.findChild<QPushButton*>("IDC_GO");
    QTest::mouseClick(go, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 20000);
    auto* checksums = dialog.findChild<QLineEdit*>("IDC_CHECKSUMS_A");
    QTRY_VERIFY(!checksums->text().isEmpty());
    const QString rows = QString::fromStdString(CatalogueFilePath());
    // Counts the rows through the sqlite3 program, a separate process, so it sees what is really
    // in the file and not what the dialog believes. If the program fails, the output is empty,
    // which reads as 0 and fails the check below.
    auto count = [&] {
      QProcess sqlite;
      sqlite.start("sqlite3", {rows, "SELECT count(*) FROM files"});
      sqlite.waitForFinished();
      return sqlite.readAllStandardOutput().trimmed();
    };
    const QByteArray before = count();
    QVERIFY(before.toInt() >= 300);
    // Another process's search holds the lock for 1.5 s.
    QProcess holder;
    // flock takes the lock and holds it as long as the command it runs, here a sleep of 1.5
    // seconds.
    holder.start("flock", {QFileInfo(rows).path() + "/Varnotel.lock", "sleep", "1.5"});
    QVERIFY(holder.waitForStarted());
    // waitForStarted says only that the process exists. The pause gives it time to take the lock
    // before Clear DB asks for it.
    QTest::qWait(200);
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_CLEAR_DB"), Qt::LeftButton);
    auto* log = dialog.findChild<QPlainTextEdit*>("IDC_LOG");
    // The waiting macro runs the window's events, so the message can appear in the log only if the
    // window is not blocked by the wait for the lock.
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains("Waiting for another Varnotel search to finish"), 5000);
    QCOMPARE(count(), before);  // not under the other search
    QVERIFY(holder.waitForFinished(10000));
    // Once the holder has gone, the clearing gets its turn, and the worker doing it ends by
    // itself.
    QTRY_VERIFY_WITH_TIMEOUT(RunningWorkerCount() == 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(count(), QByteArray("0"), 5000);

    // A second GO during a search: the old counters go at once.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto slow = std::make_shared<std::atomic<bool>>(true);
    const std::string folder_a = QFile::encodeName(QFileInfo(trees.filePath("A")).canonicalFilePath()).toStdString();
    // While slow is set, each read of a file in A takes 20 ms longer. The catalogue has just been
    // emptied, so the files must be read again, and the search lasts long enough for a second GO.
    test::ReplaceRead([started, slow, folder_a](int fd, void* buffer, size_t bytes) -> ssize_t {
      if (*slow && test::InsideFolder(fd, folder_a)) {
        *started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return read(fd, buffer, bytes);
    });
    QTest::mouseClick(go, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return started->load(); }, 20000));
    // The counter has to show something first. Otherwise the check for an empty field after the
    // second GO would hold without anything being cleared.
    QTRY_VERIFY(!checksums->text().isEmpty());
    QVERIFY(RunningWorkerCount() > 0);
    QTest::mouseClick(go, Qt::LeftButton);
    *slow = false;
    // Compared once and not waited for: no event loop runs between the click and this line, so the
    // click itself must have cleared the field.
    QCOMPARE(checksums->text(), QString());
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 30000);
    QTRY_VERIFY2(log->toPlainText().contains("The running search was stopped; a new one starts."),
                 qPrintable(log->toPlainText().left(400)));
    QCOMPARE(dialog.findChild<QTreeWidget*>("IDC_RESULTS")->topLevelItemCount(), 100);
  }

  // Clear DB throws away every checksum only when the user says yes; the
  // question's default answer is no.
  void clearDbAsksFirst() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/one.txt"), "one", 1000);
    WriteFile(trees.filePath("A/two.txt"), "two!", 2000);
    QDir().mkpath(trees.filePath("B"));
    MainDialog dialog;
    dialog.show();
    QString asked;
    bool answer = false;
    // Refers to answer instead of copying it, so that the test can change its mind later without
    // setting a new handler.
    dialog.SetConfirmForTest([&](const QString& question) {
      asked = question;
      return answer;
    });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* files = dialog.findChild<QLineEdit*>("IDC_FILES_A");
    auto search = [&](const QString& counter) {
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended, 20000);
      QVERIFY(WorkersEnd(10000));
      QTRY_COMPARE(files->text(), counter);  // new (already known) / found
    };
    // The counter tells whether the catalogue was emptied. The first search finds two new files,
    // "2(0)/2"; after a refused Clear DB both are already known, "0(2)/2"; after a confirmed one
    // they are new again.
    search("2(0)/2");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_CLEAR_DB"), Qt::LeftButton);
    QVERIFY2(asked.contains("checksum"), qPrintable(asked));
    search("0(2)/2");
    answer = true;
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_CLEAR_DB"), Qt::LeftButton);
    // Emptied by a worker of its own: a GO before it has ended would
    // replace it, and nothing would be emptied.
    QVERIFY(WorkersEnd(10000));
    search("2(0)/2");
    // The handler above replaces the box, so the real one is built here without being shown. Enter
    // and Escape must both mean No.
    std::unique_ptr<QMessageBox> box = dialog.MakeClearConfirmation(asked);
    QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
    QCOMPARE(box->escapeButton(), static_cast<QAbstractButton*>(box->button(QMessageBox::No)));
  }

  // A copy that cannot write into B ends with a box naming each file's
  // destination; the rows stay. The copy's own counter says what was
  // copied, keeps every digit, and leaves the checksum counters alone.
  void failedCopyShowsTheDestinationsAndTheCounterFits() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/x/one.txt"), "one", 1000);
    WriteFile(trees.filePath("A/two.txt"), "two!", 2000);
    QDir().mkpath(trees.filePath("B"));
    MainDialog dialog;
    // 800 is the dialog's minimum width, where the copy counter has the least room.
    dialog.resize(800, 560);
    dialog.show();
    dialog.SetConfirmForTest([](const QString&) { return true; });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended, 20000);
    QVERIFY(WorkersEnd(10000));
    QCoreApplication::processEvents();
    QCOMPARE(list->topLevelItemCount(), 2);
    // The search's last counter texts reach the window on its next update.
    QTRY_VERIFY(!dialog.findChild<QLineEdit*>("IDC_CHECKSUMS_B")->text().isEmpty());
    // Kept to show after the copy that its progress did not go into the checksum field.
    const QString checksums_b = dialog.findChild<QLineEdit*>("IDC_CHECKSUMS_B")->text();
    // The handler may be called from a worker's thread, so the list of boxes is guarded.
    std::mutex boxes_mutex;
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      boxes.push_back(caption + ": " + text);
    });
    // B's disk is mounted read-only.
    const std::string b = QFile::encodeName(trees.filePath("B")).toStdString();
    test::ReplaceSystemCalls([b](SystemCalls& calls) {
      // Writes to files inside B fail the way they do on a disk mounted read-only. All others,
      // such as those to the catalogue, go to the real function.
      calls.write = [b, real = calls.write](int fd, const void* buffer, size_t count) -> ssize_t {
        if (!test::InsideFolder(fd, b)) return real(fd, buffer, count);
        errno = EROFS;
        return -1;
      };
    });
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_ALL"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    QVERIFY(WorkersEnd(10000));
    test::RestoreSystemCalls();
    // The handler refers to local variables of this test and must be gone before they are.
    SetMessageBoxHandler(nullptr);
    QCOMPARE(list->topLevelItemCount(), 2);
    {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      QCOMPARE(boxes.size(), size_t{1});
      // One box for the whole copy, not one for each file, naming destinations in B and not the
      // sources in A. two.txt comes before x/one.txt, the order of the list.
      QCOMPARE(QString::fromStdString(boxes[0]),
               QString::fromStdString("Copy: Copied 0 files (0 bytes). Not copied: 2 \u2014 " + b +
                                      "/two.txt: Read-only file system\n" + b + "/x/one.txt: Read-only file system"));
    }
    auto* status = dialog.findChild<QLabel*>("IDC_COPY_STATUS");
    QTRY_COMPARE(status->text(), QString("Copied: 0 of 2 (2 not copied)"));
    QCOMPARE(dialog.findChild<QLineEdit*>("IDC_CHECKSUMS_B")->text(), checksums_b);
    const QFont base = status->font();
    for (int scale : {1, 2}) {
      // Starts from the first font each time, so the second round is twice the original size and
      // not twice the last one.
      QFont font = base;
      font.setPointSizeF(font.pointSizeF() * scale);
      status->setFont(font);
      // An invalid QVariant removes the dynamic property, so nothing remembered from the former
      // font is left on the label.
      status->setProperty("baseFont", QVariant());
      const QString widest = "Copied: 999999 of 1000000 (1 not copied)";
      dialog.Ops()->SetFieldText(IDC_COPY_STATUS, widest.toStdString());
      // A text given through Ops() reaches the label with a later event, so it is waited for
      // before the label's font is measured.
      QTRY_COMPARE(status->text(), widest);
      QVERIFY2(QFontMetrics(status->font()).horizontalAdvance(widest) <= status->contentsRect().width(),
               qPrintable(QString::number(scale)));
    }
  }

  // A size reads the same in the list, the confirmation and the log: in
  // binary units, with the exact bytes in the list's tooltip.
  void sizesReadTheSameInTheListTheBoxAndTheLog() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/photo.jpg"), QByteArray(90000, 'p'), 1000);
    QDir().mkpath(trees.filePath("B"));
    MainDialog dialog;
    dialog.show();
    QString asked;
    dialog.SetConfirmForTest([&asked](const QString& question) {
      asked = question;
      return true;
    });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 1, 20000);
    QVERIFY(WorkersEnd(10000));
    // 90000 / 1024 is 87.89, shown with one decimal as 87.9 KiB. Decimal units would give 90.0.
    QCOMPARE(list->topLevelItem(0)->text(2), QString("87.9 KiB"));
    QCOMPARE(list->topLevelItem(0)->toolTip(2), QString("90000 bytes"));
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_ALL"), Qt::LeftButton);
    QVERIFY2(asked.startsWith("Copy 1 file (87.9 KiB) into"), qPrintable(asked));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    QVERIFY(WorkersEnd(10000));
    QTRY_VERIFY(dialog.findChild<QPlainTextEdit*>("IDC_LOG")->toPlainText().contains("Copied 1 file (87.9 KiB)."));
  }

  // A copy where B already has another file of that name: the counter
  // counts what was copied, not what was tried.
  void copyCounterCountsOnlyWhatWasCopied() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/one.txt"), "one", 1000);
    WriteFile(trees.filePath("A/two.txt"), "two!", 2000);
    // Same name and size as A's file but other contents and another time, so A's two.txt is listed
    // as missing and its place in B is already taken.
    WriteFile(trees.filePath("B/two.txt"), "TWO?", 3000);
    MainDialog dialog;
    dialog.show();
    dialog.SetConfirmForTest([](const QString&) { return true; });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended, 20000);
    QVERIFY(WorkersEnd(10000));
    QCoreApplication::processEvents();
    QCOMPARE(list->topLevelItemCount(), 2);
    std::mutex boxes_mutex;
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      boxes.push_back(caption + ": " + text);
    });
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_ALL"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    QVERIFY(WorkersEnd(10000));
    SetMessageBoxHandler(nullptr);
    // Two files were tried and one was copied. Counting attempts would show 2 of 2.
    QTRY_COMPARE(dialog.findChild<QLabel*>("IDC_COPY_STATUS")->text(), QString("Copied: 1 of 2 (1 not copied)"));
    // Only the row of the copied file goes; the one that could not be copied stays for the user to
    // see.
    QCOMPARE(Column(list, 1), QStringList({"two.txt"}));
    std::lock_guard<std::mutex> lock(boxes_mutex);
    QCOMPARE(boxes.size(), size_t{1});
    QVERIFY2(QString::fromStdString(boxes[0]).startsWith("Copy: Copied 1 file (3 bytes). Not copied: 1"),
             boxes[0].c_str());
  }

  // The title says what a search does, with the share hashed, and comes
  // back to the usual one at the end.
  void titleShowsTheHashingShareAndComesBack() {
    QTemporaryDir trees;
    for (int i = 0; i < 6; ++i) {
      // A and B get files of equal size with different times and contents. Size alone cannot tell
      // them apart and size and time do not match, so the contents have to be hashed and the title
      // has something to show.
      WriteFile(trees.filePath(QString("A/f%1").arg(i)), QByteArray(200000, char('a' + i)), 100);
      WriteFile(trees.filePath(QString("B/g%1").arg(i)), QByteArray(200000, char('A' + i)), 900);
    }
    MainDialog dialog;
    dialog.show();
    const QString usual = dialog.windowTitle();
    // A's files are hashed first; B's wait (20 s at most) until the title
    // has been seen, however fast this machine hashes. Shared with the
    // replaced read, which may outlive this test when it fails.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    const std::string folder_b = QFile::encodeName(QFileInfo(trees.filePath("B")).canonicalFilePath()).toStdString();
    test::ReplaceRead([seen, folder_b](int fd, void* buffer, size_t count) -> ssize_t {
      // The flag is looked at first, so once the title has been seen the reads go straight
      // through. Reads outside B never wait.
      for (int waits = 0; !*seen && waits < 2000 && test::InsideFolder(fd, folder_b); ++waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return read(fd, buffer, count);
    });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.windowTitle().startsWith("Varnotel - hashing "), 20000);
    // The phase, then what the search compares.
    QVERIFY2(QRegularExpression("^Varnotel - hashing [0-9]+% - A in B$").match(dialog.windowTitle()).hasMatch(),
             qPrintable(dialog.windowTitle()));
    *seen = true;
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 20000);
    test::RestoreSystemCalls();
    // The usual title may come back with a later event than the end of the last worker, so it is
    // waited for.
    QTRY_COMPARE(dialog.windowTitle(), usual);
  }

  // "Open Containing Folder" asks the file manager to show the file itself
  // (a fake one on the test's private session bus); with none, and no
  // handler for folders either, a box says so.
  void showInFolderAsksTheFileManagerThenFallsBack() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) QSKIP("needs a session bus (dbus-run-session)");
    QTemporaryDir trees;
    // Spaces, an apostrophe and double quotes: the path must arrive as a properly encoded URL and
    // must not be broken up on its way.
    const QString file = trees.filePath("A/it's a \"file\".txt");
    WriteFile(file, "x", 100);
    const QString received = trees.filePath("received.txt");
    QProcess fake;
    // The stand-in is no part of Varnotel: a sanitizer build of it reports
    // nothing and never stops it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TSAN_OPTIONS", "report_bugs=0 exitcode=0");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0 exitcode=0");
    fake.setProcessEnvironment(environment);
    fake.start(FAKE_FILE_MANAGER, {received});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(received + ".ready"), 60000);
    MainDialog dialog;
    QCOMPARE(dialog.ShowInFileManager(QFile::encodeName(file).toStdString()), std::string("selected"));
    QFile got(received);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(got.readAll()).trimmed(), QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded));
    fake.kill();
    fake.waitForFinished();

    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + text); });
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", trees.path().toUtf8());  // no xdg-open either
    const std::string shown = dialog.ShowInFileManager(QFile::encodeName(file).toStdString());
    // Put back before the first check, because a failing check returns from the test and would
    // leave the later tests without a usual PATH.
    qputenv("PATH", path);
    SetMessageBoxHandler(nullptr);
    if (shown == "folder") QSKIP("this desktop opened the folder by other means");
    QCOMPARE(shown, std::string());
    QCOMPARE(boxes.size(), size_t{1});
    QVERIFY(boxes[0].find("No file manager answered") != std::string::npos);
  }

  // A search that took longer than the notice delay and ends while another
  // window is active sends a notification (to a stand-in service on the
  // test's private bus) saying what it found; its click brings the window
  // back. A short search, or one whose window is active, sends none.
  void longSearchEndsWithANoticeThatBringsTheWindowBack_data() {
    QTest::addColumn<uint>("delay");
    QTest::addColumn<bool>("elsewhere");
    QTest::addColumn<bool>("noticed");
    // With a delay of 0 a search of any length counts as long. The last row's delay of 3600000 is
    // far above what a search of a single file takes, so only the length keeps the notice back
    // there.
    QTest::newRow("long, window elsewhere") << 0u << true << true;
    QTest::newRow("long, window active") << 0u << false << false;
    QTest::newRow("short, window elsewhere") << 3600000u << true << false;
  }
  void longSearchEndsWithANoticeThatBringsTheWindowBack() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) QSKIP("needs a session bus (dbus-run-session)");
    QFETCH(uint, delay);
    QFETCH(bool, elsewhere);
    QFETCH(bool, noticed);
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/lost.txt"), "lost", 100);
    QDir().mkpath(trees.filePath("B"));
    const QString received = trees.filePath("notices.txt");
    QProcess fake;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TSAN_OPTIONS", "report_bugs=0 exitcode=0");
    environment.insert("ASAN_OPTIONS", "detect_leaks=0 exitcode=0");
    fake.setProcessEnvironment(environment);
    fake.start(FAKE_NOTIFICATIONS, {received, "--click"});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(received + ".ready"), 60000);
    MainDialog dialog;
    dialog.SetNoticeDelayForTest(delay);
    dialog.show();
    dialog.activateWindow();
    // The dialog is made active first even when another window takes over, so being inactive later
    // is a change caused by that window and not a window that never came up.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QWidget other;
    if (elsewhere) {
      other.show();
      other.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&other));
      QVERIFY(!dialog.isActiveWindow());
    }
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    dialog.OnCommand(IDC_GO);
    QVERIFY(WorkersEnd(20000));
    // Waits until the dialog has dealt with the end of the search. Before that NoticesSent() would
    // be 0 in any case, and the rows that expect no notice would pass without testing anything.
    QTRY_COMPARE(dialog.SearchesEnded(), 1);
    QCOMPARE(dialog.NoticesSent(), noticed ? 1 : 0);
    if (noticed) {
      // Reads the file anew at each try, and gives an empty text while it cannot be opened. The
      // closing newline shows that the line has been written to its end.
      auto line = [&received] {
        QFile got(received);
        return got.open(QIODevice::ReadOnly) ? QString::fromUtf8(got.readAll()) : QString();
      };
      QTRY_VERIFY_WITH_TIMEOUT(line().endsWith('\n'), 10000);  // written whole
      // Three parts divided by tabs: the summary, the body and the actions. "default" is the name
      // desktop notifications use for the action of a click on the notice itself.
      const QStringList fields = line().trimmed().split('\t');
      QCOMPARE(fields.size(), 3);
      QCOMPARE(fields[0], QString("Varnotel: 1 file of A is in no backup"));
      QVERIFY2(fields[1].startsWith("The check of A against B took "), qPrintable(fields[1]));
      QVERIFY(fields[2].startsWith("default,"));
      QTRY_VERIFY_WITH_TIMEOUT(dialog.isActiveWindow(), 10000);  // the click
    }
    fake.kill();
    fake.waitForFinished();
  }

  void noticeTextsSayWhatWasFound() {
    // Times are in milliseconds and cut down, not rounded up: 12400 gives 12 s, 75000 gives 1 min
    // 15 s, and 3723000, which is 1 h 2 min 3 s, gives 1 h 2 min. One file takes the singular.
    // With nothing missing there is no invitation to click, and an incomplete search says so in
    // place of a number.
    const struct {
      SearchEnd end;
      const char* summary;
      const char* body;
    } rows[] = {
        {{"Pictures", "Backup", 3, true, 12400}, "Varnotel: 3 files of Pictures are in no backup",
         "The check of Pictures against Backup took 12 s. Click to see the list."},
        {{"Pictures", "Backup", 1, true, 75000}, "Varnotel: 1 file of Pictures is in no backup",
         "The check of Pictures against Backup took 1 min 15 s. Click to see the list."},
        {{"Pictures", "Backup", 0, true, 3723000}, "Varnotel: the files of Pictures are all backed up",
         "The check of Pictures against Backup took 1 h 2 min."},
        {{"Pictures", "Backup", 2, false, 11000}, "Varnotel: the check of Pictures is incomplete",
         "The check of Pictures against Backup took 11 s. Some items could not be read; the list may lack files. "
         "Click to see what was found."},
    };
    for (const auto& row : rows) {
      const NoticeText text = SearchNoticeText(row.end);
      QCOMPARE(text.summary, QString(row.summary));
      QCOMPARE(text.body, QString(row.body));
    }
  }

  // Save List writes the listed paths, one a line, escaped like the
  // result lines; Ctrl+C copies the selected ones the same way, and the
  // list shows a name with a newline escaped, one line tall.
  // A list of more rows than go in at once is filled a part at a time
  // between the window's events; a newer list replaces one still filling,
  // and what reads the list (Save List) finds every row of the newer one,
  // once and in order.
  void longListFillsInPartsAndIsReadWhole() {
    MainDialog dialog;
    dialog.show();
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    // Makes numbered rows f0, f1 and so on that share one directory string. The directory is what
    // tells the rows of the older list from those of the newer one.
    auto rows = [](int count, const std::string& directory) {
      std::vector<ResultLine> lines;
      const auto folder = std::make_shared<const std::string>(directory);
      for (int i = 0; i < count; ++i) lines.push_back({folder, "f" + std::to_string(i), std::to_string(i)});
      return lines;
    };
    dialog.Ops()->ShowResultRows(rows(50000, "/old/"));
    // Some rows are there at once and the rest are not, which shows that the call returned before
    // the list was full.
    QVERIFY(list->topLevelItemCount() > 0 && list->topLevelItemCount() < 50000);
    dialog.Ops()->ShowResultRows(rows(45000, "/new/"));
    QVERIFY(list->topLevelItemCount() < 45000);
    QTemporaryDir folder;
    const std::string saved = QFile::encodeName(folder.filePath("list.txt")).toStdString();
    // No events have run since the second list was given, so saving has to bring in the missing
    // rows itself before it writes.
    QVERIFY(dialog.SaveList(saved));
    QFile in(QString::fromStdString(saved));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
    // The exact number together with the first and last name shows that no row was lost or written
    // twice, and the filter shows that none came from the older list.
    QCOMPARE(lines.size(), 45000);
    QCOMPARE(lines.front(), QString("/new/f0"));
    QCOMPARE(lines.back(), QString("/new/f44999"));
    QCOMPARE(lines.filter("/old/").size(), 0);
    // The older fill's next parts come to nothing.
    QTest::qWait(100);
    // The pause above let the window's events run. A part left over from either fill would have
    // added rows beyond the 45000.
    QCOMPARE(list->topLevelItemCount(), 45000);
    QCOMPARE(list->topLevelItem(44999)->text(1), QString("f44999"));
  }

  void saveListAndCopyGiveTheEscapedPaths() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("A/plain.txt"), "p", 100);
    // The name holds a real newline. In the saved list it must appear as a backslash and an n,
    // otherwise the file would have three lines for two paths.
    WriteFile(trees.filePath("A/two\nlines.txt"), "tw", 100);
    QDir().mkpath(trees.filePath("B"));
    MainDialog dialog;
    dialog.show();
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItemCount(), 2, 20000);
    QVERIFY(WorkersEnd(10000));
    const std::string saved = QFile::encodeName(trees.filePath("list.txt")).toStdString();
    QVERIFY(dialog.SaveList(saved));
    QFile in(QString::fromStdString(saved));
    QVERIFY(in.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines, QStringList({trees.filePath("A/plain.txt"), trees.filePath("A/two\\nlines.txt")}));
    // A folder that does not exist makes saving fail, and the caller is told by the return value.
    QVERIFY(!dialog.SaveList("/no/such/folder/list.txt"));

    QCOMPARE(Column(list, 1), QStringList({"plain.txt", "two\\nlines.txt"}));
    QCOMPARE(list->visualItemRect(list->topLevelItem(1)).height(), list->visualItemRect(list->topLevelItem(0)).height());
    list->selectAll();
    // Key presses and the clipboard depend on the window being active and the list having the
    // focus. The clipboard is cleared so that an older text cannot pass for the copied one.
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    list->setFocus();
    QApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    // The file was read to its end above, so it has to be rewound. The comparison then covers the
    // whole text, line ends included.
    in.seek(0);
    QCOMPARE(QApplication::clipboard()->text(), QString::fromUtf8(in.readAll()));
  }

  // At every size from the minimum up and at larger fonts (what a display
  // scale does to the dialog's logical pixels), no two visible controls
  // overlap, none reaches past the window, the counters show their widest
  // texts whole, and the copy buttons' texts share one size.
  void layoutHoldsAtEverySizeAndScale_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Four scales, three widths and two heights make 24 rows. A width of 0 stands for the dialog's
    // own minimum, which is known only once the dialog has been made with the larger font.
    for (double scale : {1.0, 1.25, 1.5, 2.0})
      for (int width : {0, 1024, 1920})
        for (int height : {300, 1080})
          QTest::newRow(qPrintable(QString("scale %1, %2 x %3").arg(scale).arg(width ? QString::number(width) : "minimum").arg(height)))
              << scale << width << height;
  }
  void layoutHoldsAtEverySizeAndScale() {
    QFETCH(double, scale);
    QFETCH(int, width);
    QFETCH(int, height);
    // The application font holds for all later dialogs too, so it is kept and put back at the end.
    // The inner block destroys the dialog before that.
    const QFont original = QApplication::font();
    QFont larger = original;
    larger.setPointSizeF(original.pointSizeF() * scale);
    QApplication::setFont(larger);
    {
      MainDialog dialog;
      // Asked sizes are raised to the minimum where needed, since a larger font may need more than
      // 1024 x 300.
      dialog.resize(width == 0 ? dialog.minimumWidth() : std::max(width, dialog.minimumWidth()),
                    std::max(height, dialog.minimumHeight()));
      dialog.show();
      QCoreApplication::processEvents();
      // The texts are put straight into the fields, with seven digits in each number, because no
      // search in a test could reach such counts.
      for (const char* name : {"IDC_FILES_A", "IDC_FILES_B"})
        dialog.findChild<QLineEdit*>(name)->setText("1000000(1000000)/1000000");
      for (const char* name : {"IDC_CHECKSUMS_A", "IDC_CHECKSUMS_B"})
        dialog.findChild<QLineEdit*>(name)->setText("1000000/1000000");
      for (const char* name : {"IDC_DIRS_DONE_A", "IDC_DIRS_TOTAL_A", "IDC_DIRS_DONE_B", "IDC_DIRS_TOTAL_B"})
        dialog.findChild<QLineEdit*>(name)->setText("1000000");
      dialog.SetField(IDC_RESULT_COUNT, ResultCountText(1000000));
      dialog.SetField(IDC_COPY_STATUS, "Copied: 999999 of 1000000 (1 not copied)");
      ExpectControlsApart(dialog);
      // The copy buttons paint their texts at one size, each whole.
      const auto* selected = dialog.findChild<ColouredButton*>("IDC_COPY_SELECTED");
      const auto* all = dialog.findChild<ColouredButton*>("IDC_COPY_ALL");
      // The two buttons have texts of different length. If each shrank its font on its own, the
      // sizes would differ; both must take one size at which each text still leaves 8 pixels of
      // its button free.
      QCOMPARE(selected->PaintFont().pixelSize(), all->PaintFont().pixelSize());
      for (const ColouredButton* button : {selected, all})
        QVERIFY(QFontMetrics(button->PaintFont()).horizontalAdvance(button->text()) <= button->width() - 8);
    }
    QApplication::setFont(original);
  }

  // Three backups chosen through More..., two copies asked for: the list
  // gets a Copies column that sorts by its count. With the third renamed
  // away it is searched from the catalogue's rows: the same list, marked
  // not mounted in the log, the count and each Copies tooltip; a copy into
  // it is refused and copies nothing, one into another backup copies there.
  // A folder never scanned is refused as missing, and with the list emptied
  // the search of one backup has its three columns again.
  void severalBackupsOneNotMountedCountTheirCopies() {
    QTemporaryDir trees;
    // Each name says which backups hold the file: none, B1 alone, B2 and B3, or all three. With
    // two copies asked for, only-a.txt with 0 and in-one.txt with 1 are too few, and the other two
    // files are not listed.
    WriteFile(trees.filePath("A/only-a.txt"), "only in a", 1000);
    WriteFile(trees.filePath("A/in-one.txt"), "held by one", 1000);
    WriteFile(trees.filePath("A/in-two.txt"), "held by two and three", 1000);
    WriteFile(trees.filePath("A/in-all.txt"), "held by all", 1000);
    WriteFile(trees.filePath("B1/x/one.txt"), "held by one", 1000);
    WriteFile(trees.filePath("B2/two.txt"), "held by two and three", 1000);
    WriteFile(trees.filePath("B3/deep/three.txt"), "held by two and three", 1000);
    for (const char* b : {"B1", "B2", "B3"}) WriteFile(trees.filePath(QString(b) + "/all.txt"), "held by all", 1000);
    // A checksum is kept only for a file last changed longer ago than its
    // file system's clock can tell apart: the files age first, so that the
    // checksums of the first search serve the search of B3 not mounted.
    QTest::qWait(100);
    auto bytes = [&](const QString& name) { return QFile::encodeName(trees.filePath(name)).toStdString(); };
    MainDialog dialog;
    dialog.show();
    dialog.Initialise("", "", false);
    dialog.Path(IDC_PATH_A)->SetBytes(bytes("A"));
    dialog.Path(IDC_PATH_B)->SetBytes(bytes("B1"));
    // Works the chooser like a user: untick every backup left from before, add the given folders,
    // set the number of copies and press OK. With an empty list of folders the search is back to
    // Directory B alone.
    auto choose = [&](const std::vector<std::string>& added, int copies) {
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_MORE_BACKUPS"), Qt::LeftButton);
      auto* chooser = dialog.findChild<BackupChooser*>();
      QVERIFY(chooser != nullptr && chooser->isVisible());
      auto* rows = chooser->findChild<QListWidget*>("BackupList");
      for (int i = 0; i < rows->count(); ++i) rows->item(i)->setCheckState(Qt::Unchecked);
      size_t next = 0;
      // Gives one folder for each press of the add button, then an empty path. The handler refers
      // to a local counter, which is fine because the chooser is gone before this lambda returns.
      chooser->SetFolderPickerForTest([&] { return next < added.size() ? added[next++] : std::string(); });
      for (size_t i = 0; i < added.size(); ++i) QTest::mouseClick(chooser->findChild<QPushButton*>("AddFolder"), Qt::LeftButton);
      chooser->findChild<QSpinBox*>("CopiesWanted")->setValue(copies);
      chooser->accept();
      QTRY_VERIFY(dialog.findChild<BackupChooser*>() == nullptr);
    };
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    auto* count = dialog.findChild<QLabel*>("IDC_RESULT_COUNT");
    auto* log = dialog.findChild<QPlainTextEdit*>("IDC_LOG");
    auto search = [&] {
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
      // A refused search never gets as far as a compare thread, so either outcome ends the wait.
      QTRY_VERIFY_WITH_TIMEOUT(SearchRefused() || (CompareThread() && CompareThread()->ended), 20000);
      QVERIFY(WorkersEnd(10000));
      // Three update intervals give the window time to show its last counters and log lines, which
      // the callers then read without waiting.
      QTest::qWait(3 * kUpdateIntervalMs);
    };
    choose({bytes("B2"), bytes("B3")}, 2);
    QCOMPARE(dialog.findChild<QPushButton*>("IDC_MORE_BACKUPS")->text(), QString("+2 more"));
    // Read while the dialog is still open: OK in the chooser saves the choice and does not leave
    // it to the closing of the window.
    const SavedDirectories kept = ReadSettings();  // for the next start
    QCOMPARE(kept.more_backups, std::vector<std::string>({bytes("B2"), bytes("B3")}));
    QCOMPARE(kept.copies, 2);
    const QStringList expected_names{"in-one.txt", "only-a.txt"};
    search();
    QCOMPARE(list->columnCount(), 4);
    QCOMPARE(list->headerItem()->text(3), QString("Copies"));
    QCOMPARE(Column(list, 1), expected_names);
    QCOMPARE(Column(list, 3), QStringList({"1 of 3", "0 of 3"}));
    QCOMPARE(count->text(), QString("2 files of A are held by fewer than 2 of the 3 backups"));
    QVERIFY(list->topLevelItem(0)->toolTip(3).startsWith(QString::fromStdString(bytes("B1")) + ": holds a copy\n"));
    QHeaderView* header = list->header();
    // Sorting ascending by copies puts the file with none before the one with one, the reverse of
    // the order by path.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(3) + 5, header->height() / 2));
    QCOMPARE(Column(list, 3), QStringList({"0 of 3", "1 of 3"}));
    QCOMPARE(header->sortIndicatorSection(), 3);

    // The third backup's disk leaves: its folder is gone.
    QVERIFY(QDir().rename(trees.filePath("B3"), trees.filePath("B3-away")));
    search();
    QVERIFY(!SearchRefused());
    // The sorting chosen before the second search still holds for its rows, which is why the names
    // are sorted before they are compared.
    QCOMPARE(Column(list, 3), QStringList({"0 of 3", "1 of 3"}));
    QStringList names = Column(list, 1);
    names.sort();
    QCOMPARE(names, expected_names);
    QVERIFY2(log->toPlainText().contains(QString::fromStdString(bytes("B3")) +
                                         " is not mounted; it is searched as scanned on "),
             qPrintable(log->toPlainText()));
    QVERIFY2(count->text().startsWith("2 files of A are held by fewer than 2 of the 3 backups; B3 not mounted, as "
                                      "scanned on "),
             qPrintable(count->text()));
    // Neither listed file was ever in B3, so both tooltips say that it has no copy, and say that
    // this comes from the last scan.
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      QVERIFY2(list->topLevelItem(i)->toolTip(3).contains(QString::fromStdString(bytes("B3")) +
                                                         ": no copy (not mounted; as scanned on "),
               qPrintable(list->topLevelItem(i)->toolTip(3)));
    // More... lists the known backups at once; whether each is mounted is
    // found out apart from the window and shown as it comes.
    {
      QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_MORE_BACKUPS"), Qt::LeftButton);
      auto* chooser = dialog.findChild<BackupChooser*>();
      QVERIFY(chooser != nullptr);
      auto* rows = chooser->findChild<QListWidget*>("BackupList");
      // Finds a row by the path bytes kept with it. Its visible text cannot serve, as the mounted
      // or not mounted at its end changes while the chooser is open. An unknown folder gives an
      // empty text.
      auto row_of = [&](const std::string& folder) {
        for (int i = 0; i < rows->count(); ++i)
          if (rows->item(i)->data(Qt::UserRole).toByteArray().toStdString() == folder) return rows->item(i)->text();
        return QString();
      };
      QTRY_VERIFY2(row_of(bytes("B3")).endsWith(" - not mounted"), qPrintable(row_of(bytes("B3"))));
      QTRY_VERIFY2(row_of(bytes("B2")).endsWith(" - mounted"), qPrintable(row_of(bytes("B2"))));
      chooser->reject();
      QTRY_VERIFY(dialog.findChild<BackupChooser*>() == nullptr);
    }

    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + ": " + text); });
    QStringList offered;
    // The place in the offered list that the handler picks: 2 is B3, the missing one, and later 1
    // is B2. The handler refers to it, so changing it here is enough.
    int target = 2;
    dialog.SetCopyTargetForTest([&](const QStringList& choices) {
      offered = choices;
      return target;
    });
    QString asked;
    dialog.SetConfirmForTest([&](const QString& question) {
      asked = question;
      return true;
    });
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_ALL"), Qt::LeftButton);
    // The missing backup is offered and marked, not left out, so the user learns why it cannot be
    // used.
    QCOMPARE(offered.size(), 3);
    QCOMPARE(offered[2], QString::fromStdString(bytes("B3")) + " (not mounted)");
    QCOMPARE(boxes, std::vector<std::string>{"Copy: The backup " + bytes("B3") +
                                             " is not mounted: nothing was copied. Mount it and search again to copy "
                                             "into it."});
    // The refusal comes before the question, and nothing is made on disk: a new folder named B3
    // would stand where the real disk is to be mounted.
    QVERIFY(asked.isEmpty());
    QVERIFY(!dialog.CopyRunning());
    QVERIFY(!QFileInfo::exists(trees.filePath("B3")));
    QCOMPARE(list->topLevelItemCount(), 2);
    target = 1;
    list->findItems("only-a.txt", Qt::MatchExactly, 1).front()->setSelected(true);
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_SELECTED"), Qt::LeftButton);
    // "only in a" is 9 bytes. Entry 1 of the choices is B2, so the question names that folder.
    QVERIFY(asked.startsWith("Copy 1 file (9 bytes) into\n" + trees.filePath("B2")));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    QVERIFY(QFileInfo::exists(trees.filePath("B2/only-a.txt")));
    // One copy is not the two asked for: the row stays, counting it.
    QCOMPARE(Column(list, 1), QStringList({"only-a.txt", "in-one.txt"}));
    QCOMPARE(Column(list, 3), QStringList({"1 of 3", "1 of 3"}));
    // only-a.txt may still be selected from the last copy and would be copied along.
    list->clearSelection();
    list->findItems("in-one.txt", Qt::MatchExactly, 1).front()->setSelected(true);
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_COPY_SELECTED"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.CopyRunning(), 10000);
    // in-one.txt is now in B1 and B2, which makes the two copies asked for, so its row leaves
    // while the other one stays with a single copy.
    QCOMPARE(Column(list, 1), QStringList{"only-a.txt"});
    // Only the part before the semicolon is compared. What follows speaks of B3 and contains the
    // time of its scan, which differs from run to run.
    QCOMPARE(count->text().section(';', 0, 0), QString("1 file of A is held by fewer than 2 of the 3 backups"));

    // Never scanned and missing: refused with the usual words.
    choose({bytes("B2"), bytes("never-there")}, 1);
    // The refusal to copy into B3 is still in the list, so it is emptied to leave only what the
    // next search says.
    boxes.clear();
    search();
    SetMessageBoxHandler(nullptr);
    QVERIFY(SearchRefused());
    QCOMPARE(boxes, std::vector<std::string>{"Cannot search: Directory B does not exist: " + bytes("never-there") + "\r\n"});

    // One backup, mounted: the list as it always was.
    choose({}, 1);
    search();
    QCOMPARE(list->columnCount(), 3);
    // B1 holds in-one.txt and all.txt, so the other two files are missing from it. The copies made
    // in B2 no longer count, because B2 is not searched.
    QCOMPARE(Column(list, 1), QStringList({"in-two.txt", "only-a.txt"}));
    QCOMPARE(count->text(), QString("2 files of A are in no backup"));
    QVERIFY(!log->toPlainText().contains("not mounted"));
    // The list was sorted by Copies, a column that no longer exists, so the arrow returns to the
    // directory column.
    QCOMPARE(header->sortIndicatorSection(), 0);

    MainDialog restarted;
    restarted.Initialise("", "", false);
    QVERIFY(restarted.MoreBackups().empty());
    // Leaves no further backups in the settings that the dialogs of the next tests read.
    QVERIFY(WriteMoreBackupSettings({}, 1));
  }

  // A directory that does not exist: the search is refused with a box that
  // names the side and the path, and nothing is scanned.
  void missingDirectoryIsRefusedWithABox() {
    QTemporaryDir trees;
    WriteFile(trees.filePath("B/x"), "x", 100);
    MainDialog dialog;
    dialog.show();
    std::vector<std::string> boxes;
    // Besides keeping the text, this builds the dialog's own box from it, where the line end at
    // the close of the message must not show.
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) {
      boxes.push_back(caption + ": " + text);
      // What the user sees: the dialog's own box with that text.
      QCOMPARE(dialog.MakeMessageBox(caption, text)->text(), QString::fromStdString(text).trimmed());
    });
    const std::string missing = QFile::encodeName(trees.filePath("Photoz")).toStdString();
    dialog.Path(IDC_PATH_A)->SetBytes(missing);
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    SetMessageBoxHandler(nullptr);
    // Checked right after the click without waiting: the refusal happens inside the click, before
    // any worker is started.
    QCOMPARE(boxes.size(), size_t{1});
    QCOMPARE(QString::fromStdString(boxes[0]),
             QString::fromStdString("Cannot search: Directory A does not exist: " + missing + "\r\n"));
    QCOMPARE(RunningWorkerCount(), 0);
    QVERIFY(dialog.findChild<QLineEdit*>("IDC_FILES_B")->text().isEmpty());
  }

  // A file of A that cannot be read while its checksum is needed: listed,
  // and the search ends with a box saying the list is incomplete.
  void unreadableFileEndsTheSearchWithTheIncompleteBox() {
    QTemporaryDir trees;
    // Both files are 9 bytes long but differ in time, so only a checksum can tell whether one is a
    // copy of the other. That forces the read which fails below.
    WriteFile(trees.filePath("A/unreadable.bin"), "same size", 100);
    WriteFile(trees.filePath("B/other.bin"), "othersize", 900);
    MainDialog dialog;
    dialog.show();
    std::mutex boxes_mutex;
    std::vector<std::string> boxes;
    SetMessageBoxHandler([&](const std::string& caption, const std::string& text) {
      std::lock_guard<std::mutex> lock(boxes_mutex);
      boxes.push_back(caption + ": " + text);
    });
    // Each read fails with an input error, for the file in B as well. The box about Directory A
    // must appear whatever else is reported.
    test::ReplaceRead([](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    dialog.Path(IDC_PATH_A)->SetBytes(QFile::encodeName(trees.filePath("A")).toStdString());
    dialog.Path(IDC_PATH_B)->SetBytes(QFile::encodeName(trees.filePath("B")).toStdString());
    auto* list = dialog.findChild<QTreeWidget*>("IDC_RESULTS");
    QTest::mouseClick(dialog.findChild<QPushButton*>("IDC_GO"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(CompareThread() && CompareThread()->ended && RunningWorkerCount() == 0, 20000);
    test::RestoreSystemCalls();
    SetMessageBoxHandler(nullptr);
    QCoreApplication::processEvents();
    QCOMPARE(Column(list, 1), QStringList({"unreadable.bin"}));
    QCOMPARE(dialog.findChild<QLabel*>("IDC_RESULT_COUNT")->text(), QString("1 file of A is in no backup"));
    std::lock_guard<std::mutex> lock(boxes_mutex);
    const std::string expected = "Search incomplete: 1 item of Directory A could not be read; the list is incomplete:";
    // More than one box may have come, so one that begins with the expected sentence and names the
    // file is enough.
    QVERIFY(std::any_of(boxes.begin(), boxes.end(), [&](const std::string& box) {
      return box.rfind(expected, 0) == 0 && box.find(QFile::encodeName(trees.filePath("A/unreadable.bin")).toStdString()) !=
                                                std::string::npos;
    }));
  }

 private:
  // Kept as members so that the folders last from initTestCase to the end of the run; each is
  // removed with its contents when the test object is destroyed.
  QTemporaryDir config_;
  QTemporaryDir data_;
  QTemporaryDir work_;
};

// Makes a main function that starts a QApplication and runs the slots above. The moc file has to
// be included below, because a class with Q_OBJECT defined in a source file has its generated code
// compiled along with it.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
