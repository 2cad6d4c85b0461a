// The diagnostic log: one call that every part of Varnotel uses.
//
// A line is the tick count, a colon and the message. It goes to the debug
// log file "Varnotel-DEBUG.log" in the data folder and to standard output,
// and to the log box when the caller names it as the target. Calls are
// serialised: two lines never mix, and the one-time notice runs once. Any
// thread.
//
// The debug log file is appended to, line by line, by every Varnotel
// process of the user. Once it holds 64 MiB it is renamed to
// "Varnotel-DEBUG.log.1", replacing the one before, and a new file begun;
// the size is looked at when the file is opened and after each 64th of the
// limit written. A process that another has renamed the file under goes on
// writing to the renamed file until it next looks, then opens the new one.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "window/window_ops.h"

namespace varnotel {

// Whole line including the prefix and the terminating zero; longer
// messages are cut.
inline constexpr size_t kLogLineBytes = 32512;
// Text of a ReportLastError box including the terminating zero.
inline constexpr size_t kErrorBoxBytes = 33280;
// A log-file path longer than this is shown as empty in the notice.
inline constexpr size_t kNoticePathChars = 511;

// Called when the dialog begins to close; from then on every log call
// returns at once and writes nothing. Never undone (but see
// ResetLogForTest).
void SetLogClosing();

// The log box that the latest tree scan named; the target of the lines of
// scans, catalogue, comparison and error reports. Null before the first
// scan. Any thread.
WindowOps* LogWindow();
void SetLogWindow(WindowOps* window);

// False: log lines go to the debug log (and the log box) only, never to
// standard output (a quiet command-line search). Set once at start-up.
void SetLogToConsole(bool to_console);

// Formats one message, prefixes it and writes it to the destinations. A
// finished text must be passed as the argument of "%s", never as the format.
void LogPrintf(WindowOps* target, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs finished messages one after the other, each as LogPrintf(target,
// "%s", message) would, with the same lines in the same order, but with
// one write to the file and one to standard output for them all. A scan
// logs its progress every tenth file: one by one, a first search of a
// million files a side would make 400,000 writes.
void LogLines(WindowOps* target, const std::vector<std::string>& messages);

// Logs "\r\nError from <operation> <detail>:<system text>\r\n" (without
// the detail part when there is none) to LogWindow, and, when show_box is
// set, shows the same as a message box captioned with the operation and
// waits for it to be answered. ReportLastError reads errno, so call it
// right after the failing system call; ReportError takes the code.
void ReportLastError(const char* operation, bool show_box, const std::optional<std::string>& detail);
void ReportError(int error_code, const char* operation, bool show_box, const std::optional<std::string>& detail);
// The same with the error's text already at hand (an SQLite message).
void ReportErrorText(const std::string& error_text, const char* operation, bool show_box,
                     const std::optional<std::string>& detail);

// A file name or path as it is written into result and log lines: '"',
// '\\' and the control characters (below 0x20, and 0x7f) as backslash
// escapes (\" \\ \n \r \t \xHH); every other byte, non-UTF-8 ones
// included, as it is. An ordinary name comes back unchanged, and no name
// can end a line or a quoted field early.
std::string EscapeName(const std::string& name);

// A byte count as Varnotel writes it everywhere (log lines, boxes, the
// results list): "1 byte", "812 bytes", "87.9 KiB", "1.4 MiB" (binary
// units, one decimal, the unit chosen so that the number stays below 1024).
std::string ByteCountText(uint64_t bytes);

// The size at which the debug log file is renamed, for tests; it is looked
// at after each 64th of it written.
void SetLogLimitForTest(uint64_t bytes);

// Puts every value of the log back to its start state (closes the file,
// forgets the folder, the notice and a limit set for a test, clears
// LogClosing and LogWindow).
void ResetLogForTest();

}  // namespace varnotel
