// The main window of Varnotel: one resizable dialog with the two directory
// fields, the counters, the running log and the results list.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <functional>
#include <optional>
#include <map>

#include "dialog/search_notice.h"
#include "dialog/widgets.h"
#include "window/window_ops.h"
#include "platform/mutex.h"

namespace varnotel {

struct ControlSpec;  // one control of the window (main_dialog.cpp)

class MainDialog;

// The window operations of the dialog. A call from a worker runs on the
// window thread while the worker waits; a call on the window thread runs at
// once. Once the dialog has begun to close every call returns at once.
class DialogWindowOps : public WindowOps {
 public:
  explicit DialogWindowOps(MainDialog* dialog) : dialog_(dialog) {}
  void SetFieldText(int control_id, const std::string& text) override;
  void AppendLogBox(const std::string& line) override;
  void ResetStatusFields() override;
  void ClearResults() override;
  void ShowResultRows(std::vector<ResultLine> rows) override;
  bool IsFullChecksumsChecked() override;
  std::string GetDirectoryText(int control_id) override;
  std::vector<std::string> GetExclusionPatterns(Side side) override;
  void RequestClose() override;
  void RefreshLayout() override;
  void SetProgressTitle(const std::string& phase) override;
  void SetSearchSubject(const std::string& subject) override;
  void SearchEnded(const SearchEnd& end) override;

  // Runs work on the window thread and waits for it; false (without
  // running it) once the dialog is closing.
  bool RunOnWindowThread(const std::function<void()>& work);
  // Applies the field texts and log lines that workers left; window thread.
  void FlushUpdates();
  // From now on every call returns at once; callers waiting are released.
  // Window thread.
  void MarkClosing();
  bool Closing() const { return closing_; }

 private:
  struct PendingCall {
    bool running = false;  // guarded by pending_mutex_
    bool done = false;
    bool ran = false;
  };
  // Field texts and log lines are handed over without waiting: the window
  // thread applies the latest text of each field and every log line, in
  // order, when it next runs. State below is protected by updates_mutex_.
  void PostUpdate(const std::function<void()>& record);
  Mutex updates_mutex_;
  bool reset_pending_ GUARDED_BY(updates_mutex_) = false;
  std::map<int, std::string> field_updates_ GUARDED_BY(updates_mutex_);
  std::vector<std::string> log_updates_ GUARDED_BY(updates_mutex_);
  bool flush_posted_ GUARDED_BY(updates_mutex_) = false;

  MainDialog* dialog_;
  std::atomic<bool> closing_{false};
  Mutex pending_mutex_;  // guards the PendingCall flags
  CondVar pending_done_;  // signalled under pending_mutex_
};

class MainDialog : public QDialog {
  Q_OBJECT
 public:
  MainDialog();
  ~MainDialog() override;

  DialogWindowOps* Ops() { return &ops_; }
  QWidget* Control(int id) const;
  PathEdit* Path(int id) const;

  // The dialog's initialisation: a command-line start (non-empty directory
  // A) fills the fields, takes the command line's exclusions and starts the
  // search at once, else the fields and the exclusions come from the
  // settings file.
  void Initialise(const std::string& path_a, const std::string& path_b, bool full_checksums,
                  const ExclusionPatterns& exclusions = {});

  // A search of this window has ended: when it took longer than the
  // notice delay (10 s) and the window is not the active one, a desktop
  // notification says what it found; clicking it brings the window back.
  // A command-line search sends none. Window thread.
  void NoteSearchEnded(const SearchEnd& end);
  // The delay (tests); and how many notifications were sent.
  void SetNoticeDelayForTest(uint32_t milliseconds) { notice_after_ms_ = milliseconds; }
  int NoticesSent() const { return notices_sent_; }
  int SearchesEnded() const { return searches_ended_; }

  // The exclusion patterns the next search takes. Window thread.
  const ExclusionPatterns& Exclusions() const { return exclusions_; }
  // Exclude...: the editor of the two lists, opened beside the window; OK
  // takes the lists for the next search and keeps them in the settings
  // file. Window thread.
  void EditExclusions();

  // The backups the next search takes besides Directory B, as chosen
  // (bytes as the user gave them). Window thread.
  const std::vector<std::string>& MoreBackups() const { return more_backups_; }
  // How many of the backups searched must hold a file of A for it to go
  // unlisted. Window thread.
  int CopiesWanted() const { return copies_wanted_; }
  // More...: the list of the catalogue's backups and folders added by
  // hand, opened beside the window; OK takes the ticked ones for the next
  // search and keeps them in the settings file. Window thread.
  void EditMoreBackups();

  // Gives the window the size asked for at the place asked for (the top
  // left of its frame, as pos() reports it), both cut so that the whole
  // window lies on the screen that holds it: never larger than that
  // screen's available area, never smaller than the dialog's minimum
  // unless the screen is. Window thread.
  void FitIntoScreen(const QPoint& frame_position, const QSize& wanted);

  // The dialog's commands by control id.
  void OnCommand(int id);

  // Shows the file (full path, bytes) in the desktop's file manager: the
  // freedesktop FileManager1.ShowItems call over the session bus, else the
  // folder opened with the desktop's default handler, else a box saying no
  // file manager answered. Returns how it was shown: "selected", "folder",
  // or empty when nothing answered. Window thread.
  std::string ShowInFileManager(const std::string& path);

  // Writes the full paths of the listed files to file, one a line, escaped
  // as in the result lines. Returns false (and says why in a box) when the
  // file cannot be written. Window thread.
  bool SaveList(const std::string& file);

  // Window thread only.
  void SetField(int id, const QString& text);
  void AppendLog(const std::vector<std::string>& lines);
  void ClearStatusFields();
  void FillResults(std::vector<ResultLine> rows);
  // A long list is filled a part at a time between the window's other
  // events, so that the window answers while a million files go in: the
  // rows not yet in the list, and the fill they belong to.
  struct Filling {
    std::vector<ResultLine> rows;
    size_t next = 0;
    bool copies_column = false;
    uint64_t generation = 0;  // a newer fill or a clear ends an older one
  };
  // Puts up to count more rows of the fill into the list.
  void AddFilledRows(size_t count);
  void ContinueFilling(uint64_t generation);
  // Whatever reads or changes the list's items puts the rest in first.
  void FinishFilling();
  // Empties the list and its count, as a search starts.
  void ClearResultsList();
  // The header's arrow at the column and in the direction the rows are
  // sorted by.
  void ShowSortIndicator();
  void ApplyLayout();
  void FitBanner();
  void PlaceCounters(const QRect& go, QRect* a, QRect* b);
  void PlaceClearButton(const QRect& go, const QRect& a, const QRect& b);
  void PlaceCopyStatus();
  int BaseUnit() const;

  // The close sequence, then the dialog ends with result 2.
  void reject() override;

  // Copy Selected (selected_only) or Copy All: after the user confirms,
  // copies the rows' files into Directory B of the search that found them.
  void CopyResults(bool selected_only);
  bool CopyRunning() const { return copy_running_; }
  // Replaces the confirmation boxes of a copy and of Clear DB (tests); it
  // gets the question and returns whether to go on.
  void SetConfirmForTest(std::function<bool(const QString&)> confirm) { confirm_ = std::move(confirm); }
  // Replaces the question of a copy after a search of several backups:
  // which backup to copy into (tests). It gets the choices, Directory B's
  // first, and returns the place of the one taken, or nothing for none.
  void SetCopyTargetForTest(std::function<std::optional<int>(const QStringList&)> choose) {
    choose_target_ = std::move(choose);
  }
  // The confirmation box of a copy, with its Copy button in *copy.
  std::unique_ptr<QMessageBox> MakeConfirmation(const QString& question, QPushButton** copy);
  // The question before Clear DB empties the catalogue: Yes or No, No the
  // default and the answer of Escape.
  std::unique_ptr<QMessageBox> MakeClearConfirmation(const QString& question);
  // The box of a message for the user (ShowMessageBox while the window is on
  // screen): a warning for a search that was refused or is incomplete and
  // for a damaged catalogue, else information. Window thread.
  std::unique_ptr<QMessageBox> MakeMessageBox(const std::string& caption, const std::string& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildControls();
  void BuildResultsList();
  void BuildLogBox();
  QWidget* BuildControl(const ControlSpec& spec);
  void AddStatic(const QString& text, int x, int y, int w, int h);
  QLineEdit* AddCounter(int id, int x, int y, int w, int h);
  // Names the widget after its control id, places it at its template
  // rectangle and registers it.
  void AddControl(QWidget* widget, int id, int x, int y, int w, int h);
  void Place(QWidget* widget, int x, int y, int w, int h);
  void FitTexts();
  void PickFolder(int path_id);
  void Swap();
  void CopySelectedPaths();
  void ShowResultsMenu(const QPoint& position);
  void SetSearchButtonsEnabled(bool enabled);
  // Rows copied leave the list; after a search of several backups, only
  // those that now have the copies asked for (backup: the place of the one
  // copied into), the others showing one copy more.
  void CopyFinished(const std::vector<std::string>& copied, size_t backup = 0);
  bool Confirm(const QString& question);
  bool ConfirmClear();

  DialogWindowOps ops_;
  std::map<int, QWidget*> controls_;
  QPlainTextEdit* log_ = nullptr;
  QTreeWidget* results_ = nullptr;
  Filling filling_;  // of results_
  QCheckBox* full_ = nullptr;
  QString log_text_;  // what the log box shows
  QString search_subject_;  // what the running search compares, for the title
  ExclusionPatterns exclusions_;
  SearchNotice notice_{this};
  uint32_t notice_after_ms_ = 10000;
  int notices_sent_ = 0;
  int searches_ended_ = 0;
  std::array<std::string, 2> exclusion_texts_;  // the lists as the user wrote them
  // Takes the lists as the user wrote them: their patterns for the next
  // search, and the button's tooltip.
  void SetExclusionTexts(const std::array<std::string, 2>& texts);
  std::vector<std::string> more_backups_;  // searched besides Directory B, as chosen
  int copies_wanted_ = 1;
  // Takes the backups and copies chosen for the next search, and the
  // button's text and tooltip.
  void SetMoreBackupChoice(const std::vector<std::string>& backups, int copies);
  // The chosen backups the next search takes: Directory B itself and a
  // second naming of one are left out.
  std::vector<std::string> SearchedMoreBackups() const;
  // The backups of the search the list shows (as ShownResults.holdings held them
  // when it was filled): their paths, the time of the last scan of each
  // one that is not mounted (else 0), and the copies asked for. Empty for
  // a search of one mounted backup.
  std::vector<std::string> listed_backups_;
  std::vector<int64_t> listed_not_mounted_;
  int listed_copies_ = 1;
  // The count above the list for count files, in the wording of the
  // listed search.
  QString ListedCountText(size_t count) const;
  // Which backup a copy goes into: Directory B of the search, or after a
  // search of several the one the user picks; empty for none.
  std::string ChooseCopyTarget(size_t* place);
  std::function<std::optional<int>(const QStringList&)> choose_target_;
  bool closed_ = false;
  bool copy_running_ = false;
  std::function<bool(const QString&)> confirm_;
  bool directory_column_sized_ = false;  // the user has sized a column
  // The counters of each side (their labels included) and where the
  // template puts them; ApplyLayout flows them from there.
  std::vector<std::pair<QWidget*, QRect>> counter_row_[2];
  QLabel* side_mark_[2] = {nullptr, nullptr};  // "A", "B": shown when the counters take two rows
  void RecordCounterRow();
  // Places one side's counters from origin_x (the template's place for
  // -1), y_shift below their template row, each field wide enough for its
  // widest text. Returns the rectangle they take.
  QRect FlowCounters(int side, int origin_x, int y_shift);
  int RequiredWidth();
  int template_x_ = 6;   // pixels per four horizontal dialog units
  int template_y_ = 13;  // pixels per eight vertical dialog units
};

// Runs the whole dialog: shows it (or, without a display, runs it on the
// offscreen platform), returns when it has closed: 0, or kWindowSystemFailed
// when the display named could not be opened for an interactive start.
// Installs the message box handler for its lifetime.
inline constexpr int kWindowSystemFailed = -1;
int RunDialog(int argc, char** argv, const std::string& path_a, const std::string& path_b, bool full_checksums,
              bool window = true, const ExclusionPatterns& exclusions = {});

// True when a display is available (DISPLAY or WAYLAND_DISPLAY set).
bool HaveDisplay();

}  // namespace varnotel
