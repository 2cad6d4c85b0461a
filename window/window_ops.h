// The operations that scans, checksums and the comparison need of the main
// window. The Qt dialog and the headless window implement them; tests use a
// recording fake. Every operation may be called from any thread: a
// window-backed implementation runs it on the window thread while the caller
// waits, and once the window has begun to close it does nothing and returns
// at once (reads then give empty text or false).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "window/side.h"

namespace varnotel {

// One line of the results list: the bytes of the directory path, file name
// and size text, exactly as the catalogue holds them. The lines of one
// folder share its path (never null).
struct ResultLine {
  std::shared_ptr<const std::string> directory;
  std::string name;
  std::string size;
  // A list that says which backups hold each file (several were searched,
  // or one that is not mounted): how many hold this one, of how many, and a
  // line per backup saying whether it holds it and whether that rests on
  // the catalogue alone. held is -1 in a list of one mounted backup.
  int held = -1;
  int backups = 0;
  std::string holders;
};

// Exclusion patterns of the two sides, A's first, one an element.
using ExclusionPatterns = std::array<std::vector<std::string>, 2>;

// What a search that has just ended found: the names of the two folders,
// how many files of A have no copy, whether the list is complete, and how
// long the search took from the moment it was asked for.
struct SearchEnd {
  std::string folder_a;
  std::string folder_b;
  int64_t missing = 0;
  bool complete = true;
  uint32_t milliseconds = 0;
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // Replaces the whole text of a counter field (IDC_DIRS_*, IDC_FILES_*,
  // IDC_CHECKSUMS_*, IDC_COPY_STATUS).
  virtual void SetFieldText(int control_id, const std::string& text) = 0;

  // Appends one finished log line to IDC_LOG, first cutting the box's text
  // as AppendToLogBoxText describes.
  virtual void AppendLogBox(const std::string& line) = 0;

  // Empties IDC_LOG and the fields of kScanStatusFields: every counter of
  // the search before, the "Checksums Done" ones too.
  virtual void ResetStatusFields() = 0;

  virtual void ClearResults() = 0;
  // Replaces the whole results list with rows, in order, as one step.
  virtual void ShowResultRows(std::vector<ResultLine> rows) = 0;

  virtual bool IsFullChecksumsChecked() = 0;

  // Text of IDC_PATH_A or IDC_PATH_B, at most kMaxPathText bytes.
  virtual std::string GetDirectoryText(int control_id) = 0;

  // The exclusion patterns the window holds for a side, one an element;
  // none unless the user gave some.
  virtual std::vector<std::string> GetExclusionPatterns(Side side) {
    (void)side;
    return {};
  }

  // Runs the close sequence of the dialog and returns when it has run.
  virtual void RequestClose() = 0;

  // Lays the controls out again for the present size.
  virtual void RefreshLayout() = 0;

  // Shows what a search is doing in the window's title ("Varnotel -
  // hashing 42%"); an empty phase puts the usual title back. A window
  // without a title ignores it.
  virtual void SetProgressTitle(const std::string& phase) { (void)phase; }

  // A search of this window has ended (see SearchEnd); the window may tell
  // a user who is elsewhere. Returns at once.
  virtual void SearchEnded(const SearchEnd& end) { (void)end; }

  // What the search that has just started compares ("Pictures in Backup"),
  // shown in the title beside its phase. Window thread.
  virtual void SetSearchSubject(const std::string& subject) { (void)subject; }
};

// Marked by the dialog's initialisation in a command-line start (and by a
// verify): the comparison closes the dialog when its search is done. Any
// thread.
bool SingleSearch();
void MarkSingleSearch();

// Marked by the comparison when the search of a command-line start has
// ended and its list has been printed; a window closed before then leaves
// it clear, and the program says that there is no list. Any thread.
bool SingleSearchEnded();
void MarkSingleSearchEnded();

// Back to a process that has not started: SingleSearch and SingleSearchEnded
// cleared. For tests.
void ResetWindowPortForTest();

// Longest directory text the fields, buffers and settings hold, in bytes.
inline constexpr size_t kMaxPathText = 32766;

// Cuts a text to at most kMaxPathText bytes.
std::string LimitPathText(const std::string& text);

// The log box's rule, shared by every implementation: a box holding more
// than kLogBoxTrimThreshold characters loses its first half (length / 2,
// rounded down) before the line is appended at the end.
inline constexpr size_t kLogBoxTrimThreshold = 10000;
void AppendToLogBoxText(std::string* box_text, const std::string& line);

}  // namespace varnotel
