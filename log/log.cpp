#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "platform/mutex.h"

namespace varnotel {

namespace {

// The debug log file's name in the data folder, and the name it is given
// once it has grown past the limit (replacing the one of the time before).
const char kLogFileName[] = "/Varnotel-DEBUG.log";
const char kOldLogSuffix[] = ".1";
constexpr uint64_t kLogLimitBytes = uint64_t{64} << 20;

struct BoxLine {
  WindowOps* target;
  std::string line;
};

// The log as this process writes it: the owner of this file's state.
// Its mutex is held for a whole call (a leaf lock: nothing is locked while
// it is held); any thread logs.
struct Logging {
  Mutex mutex;
  std::string folder GUARDED_BY(mutex);  // empty until a call has found the data folder
  bool notice_shown GUARDED_BY(mutex) = false;
  int fd GUARDED_BY(mutex) = -1;  // the debug log file, opened in append mode
  uint64_t limit GUARDED_BY(mutex) = kLogLimitBytes;
  // The open file's size when it was last looked at, plus what this process
  // has written to it since; other processes may append too, so the file is
  // looked at again (one fstat and one stat) each time this process has
  // written a 64th of the limit, never on every line.
  uint64_t bytes GUARDED_BY(mutex) = 0;
  uint64_t look_at GUARDED_BY(mutex) = 0;  // bytes at which the file is looked at next
  // The line buffer; used only under the mutex, so one serves every call.
  char line_buffer[kLogLineBytes] GUARDED_BY(mutex);
  // Atomics, any thread: the window the lines go to (the one the latest
  // scan named), whether lines go to standard output too (set once at
  // start-up), and whether the dialog is closing (set once, by the window
  // thread).
  std::atomic<WindowOps*> window{nullptr};
  std::atomic<bool> to_console{true};
  std::atomic<bool> closing{false};
};
Logging logging;

std::string FormatMessage(const char* format, va_list args) REQUIRES(logging.mutex) {
  int length = std::snprintf(logging.line_buffer, sizeof logging.line_buffer, "%u:", GetTickCount());
  if (length < 0) length = 0;
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(logging.line_buffer + length, sizeof logging.line_buffer - static_cast<size_t>(length), format, copy);
  va_end(copy);
  return std::string(logging.line_buffer);
}

void WriteAll(int fd, const std::string& text) { WriteAllBytes(fd, text.data(), text.size()); }

std::string LogPathLocked() REQUIRES(logging.mutex) { return logging.folder + kLogFileName; }

uint64_t LookIntervalLocked() REQUIRES(logging.mutex) { return std::max<uint64_t>(logging.limit / 64, 1); }

void OpenLogFileLocked() REQUIRES(logging.mutex) {
  logging.fd = Sys().openat(AT_FDCWD, LogPathLocked().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  logging.bytes = logging.fd >= 0 && Sys().fstat(logging.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // A file already past the limit is renamed before the first line.
  logging.look_at = logging.bytes >= logging.limit ? 0 : logging.bytes + LookIntervalLocked();
}

void CloseLogFileLocked() REQUIRES(logging.mutex) {
  if (logging.fd >= 0) Sys().close(logging.fd);
  logging.fd = -1;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The open file past the limit: renamed to the old log's name, replacing
// it. Another process may be renaming the same file at the same moment:
// whoever takes the file's lock second finds that the name no longer names
// it, and renames nothing (else it would put a new, short file over the
// full one just renamed). A file system without locks renames regardless.
void RenameFullLogLocked() REQUIRES(logging.mutex) {
  Sys().flock(logging.fd, LOCK_EX);
  struct stat open {}, named {};
  const std::string path = LogPathLocked();
  if (Sys().fstat(logging.fd, &open) == 0 && Sys().fstatat(AT_FDCWD, path.c_str(), &named, 0) == 0 &&
      SameFile(open, named) && static_cast<uint64_t>(open.st_size) >= logging.limit)
    Sys().renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (path + kOldLogSuffix).c_str(), 0);
  // Closing the file releases the lock.
}

// Looks at the open file: past the limit, it is renamed and a new one
// begun; renamed by another process, the file of the name is opened.
void LookAtLogFileLocked() REQUIRES(logging.mutex) {
  struct stat open {}, named {};
  if (Sys().fstat(logging.fd, &open) != 0) {
    logging.look_at = logging.bytes + LookIntervalLocked();
    return;
  }
  const bool still_named =
      Sys().fstatat(AT_FDCWD, LogPathLocked().c_str(), &named, 0) == 0 && SameFile(open, named);
  if (still_named && static_cast<uint64_t>(open.st_size) < logging.limit) {
    logging.bytes = static_cast<uint64_t>(open.st_size);
    logging.look_at = logging.bytes + LookIntervalLocked();
    return;
  }
  if (still_named) RenameFullLogLocked();
  CloseLogFileLocked();
  OpenLogFileLocked();
}

// Step 3 of a call: the line into the debug log file. Returns false when
// the data folder is unavailable (the caller then skips the notice).
bool WriteLogFile(const std::string& line) REQUIRES(logging.mutex) {
  if (logging.folder.empty()) {
    std::string folder;
    int rc = LocalDataFolder(&folder);
    if (rc != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "ERROR could not open log file, Error:%d\r\n", rc);
      ShowMessageBox("here", text);
      return false;
    }
    logging.folder = folder;
  }
  if (logging.fd < 0) OpenLogFileLocked();
  if (logging.fd >= 0 && logging.bytes >= logging.look_at) LookAtLogFileLocked();
  if (logging.fd >= 0) {
    WriteAll(logging.fd, line);
    logging.bytes += line.size();
  }
  return true;
}

void LogLineLocked(WindowOps* target, std::string line, std::vector<BoxLine>* box_lines);

void LogFormattedLocked(WindowOps* target, std::vector<BoxLine>* box_lines, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogFormattedLocked(WindowOps* target, std::vector<BoxLine>* box_lines, const char* format, ...) REQUIRES(logging.mutex) {
  va_list args;
  va_start(args, format);
  std::string line = FormatMessage(format, args);
  va_end(args);
  LogLineLocked(target, std::move(line), box_lines);
}

void LogLineLocked(WindowOps* target, std::string line, std::vector<BoxLine>* box_lines) REQUIRES(logging.mutex) {
  bool have_folder = WriteLogFile(line);
  if (target != nullptr) {
    if (have_folder && !logging.notice_shown) {
      logging.notice_shown = true;
      std::string path = LogPathLocked();
      if (path.size() > kNoticePathChars) path.clear();
      std::string console = "The full path name is:  " + path + "\n";
      if (logging.to_console) WriteAll(STDOUT_FILENO, console);
      line += " \r\n\rLOG FILE LOCATION: " + path + "\r\n\r\n";
      if (line.size() >= kLogLineBytes) line.resize(kLogLineBytes - 1);
      LogFormattedLocked(target, box_lines, "\r\n\r\nLog file Location: %s\r\n\r\n", path.c_str());
    }
    box_lines->push_back({target, line});
  }
  if (logging.to_console) WriteAll(STDOUT_FILENO, line);
}

// The box lines are appended after the lock is released: an append waits
// for the window thread, and the window thread may itself be waiting to log.
void AppendBoxLines(const std::vector<BoxLine>& box_lines) {
  for (const BoxLine& entry : box_lines) entry.target->AppendLogBox(entry.line);
}

}  // namespace

void SetLogClosing() { logging.closing = true; }
WindowOps* LogWindow() { return logging.window.load(); }
void SetLogWindow(WindowOps* window) { logging.window = window; }
void SetLogToConsole(bool to_console) { logging.to_console = to_console; }

void LogPrintf(WindowOps* target, const char* format, ...) {
  if (logging.closing) return;
  std::vector<BoxLine> box_lines;
  {
    MutexLock lock(&logging.mutex);
    if (logging.closing) return;
    va_list args;
    va_start(args, format);
    std::string line = FormatMessage(format, args);
    va_end(args);
    LogLineLocked(target, std::move(line), &box_lines);
  }
  AppendBoxLines(box_lines);
}

void LogLines(WindowOps* target, const std::vector<std::string>& messages) {
  if (logging.closing || messages.empty()) return;
  std::vector<BoxLine> box_lines;
  {
    MutexLock lock(&logging.mutex);
    if (logging.closing) return;
    size_t first = 0;
    // The first line with a target brings the one-time notice: logged alone.
    if (target != nullptr && !logging.notice_shown) {
      LogFormattedLocked(target, &box_lines, "%s", messages[0].c_str());
      first = 1;
    }
    std::string lines;
    for (size_t i = first; i < messages.size(); ++i) {
      char prefix[16];
      const int length = std::snprintf(prefix, sizeof prefix, "%u:", GetTickCount());
      std::string line(prefix, static_cast<size_t>(std::max(length, 0)));
      line.append(messages[i], 0, kLogLineBytes - 1 - std::min(line.size(), kLogLineBytes - 1));
      lines += line;
      if (target != nullptr) box_lines.push_back({target, std::move(line)});
    }
    if (!lines.empty()) {
      // Without the data folder the lines go to the other destinations only.
      WriteLogFile(lines);
      if (logging.to_console) WriteAll(STDOUT_FILENO, lines);
    }
  }
  AppendBoxLines(box_lines);
}

void ReportError(int error_code, const char* operation, bool show_box, const std::optional<std::string>& detail) {
  ReportErrorText(ErrorText(error_code), operation, show_box, detail);
}

void ReportErrorText(const std::string& system_text, const char* operation, bool show_box,
                     const std::optional<std::string>& detail) {
  std::string box_text;
  if (detail) {
    LogPrintf(LogWindow(), "\r\nError from %s %s:%s\r\n", operation, EscapeName(*detail).c_str(),
              system_text.c_str());
    box_text = "\r\nError from " + std::string(operation) + " " + EscapeName(*detail) + ": " + system_text + "\r\n";
  } else {
    LogPrintf(LogWindow(), "\r\nError from %s:%s\r\n", operation, system_text.c_str());
    box_text = "\r\nError from " + std::string(operation) + ": " + system_text + "\r\n";
  }
  if (box_text.size() >= kErrorBoxBytes) box_text.resize(kErrorBoxBytes - 1);
  if (show_box) ShowMessageBox(operation, box_text);
}

void ReportLastError(const char* operation, bool show_box, const std::optional<std::string>& detail) {
  ReportError(errno, operation, show_box, detail);
}

std::string ByteCountText(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1023.95 and up would print as 1024.0 of this unit: the next one shows it.
  while (value >= 1023.95 && unit < 6) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes), bytes == 1 ? "byte" : "bytes");
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

std::string EscapeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

void SetLogLimitForTest(uint64_t bytes) {
  MutexLock lock(&logging.mutex);
  logging.limit = bytes;
}

void ResetLogForTest() {
  MutexLock lock(&logging.mutex);
  CloseLogFileLocked();
  logging.limit = kLogLimitBytes;
  logging.folder.clear();
  logging.notice_shown = false;
  logging.closing = false;
  logging.window = nullptr;
}

}  // namespace varnotel
