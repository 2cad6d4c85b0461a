// Varnotel's window onto the operating system. Everything the program needs of
// Linux goes through these functions, so tests can observe or replace it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace varnotel {

// Milliseconds of the monotonic clock as an unsigned 32-bit number; wraps
// after about 49.7 days like the tick counter the log and the speeds expect.
// Any thread.
uint32_t GetTickCount();

// Tests may replace the clock; pass nullptr to go back to the real one.
void SetTickSourceForTest(std::function<uint32_t()> source);

// The per-user data folder: $XDG_DATA_HOME/Varnotel, else
// $HOME/.local/share/Varnotel, created with its parents when missing
// (mode 0700); an existing one of the user's that others may read or
// enter is made 0700.
// On success returns 0 and stores the path (no final '/') in *folder; on
// failure returns an errno value and leaves *folder unchanged. Any thread.
int LocalDataFolder(std::string* folder);

// The folder an XDG variable names (an absolute path), else $HOME joined
// with below_home; no final '/'. Empty when neither is set. Any thread.
std::string UserBaseFolder(const char* variable, const char* below_home);

// mkdir -p with mode 0700 for what is made. Returns 0 when path is then a
// folder, else an errno value. Any thread.
int MakeDirectories(const std::string& path);

// The system's text for an errno value, never empty.
std::string ErrorText(int code);

// Makes standard output and standard error unbuffered, so console lines
// appear in the order written from any thread.
void SetUpConsoleStreams();

// Shows a message box with an OK button and returns when it was answered.
// While a window has installed a handler (SetMessageBoxHandler), the handler
// shows it on the window thread and the caller waits for the user. Without a
// handler the caption and text go to standard error and the call returns at
// once. Any thread.
void ShowMessageBox(const std::string& caption, const std::string& text);

// Installs the handler that shows boxes; nullptr removes it. The handler is
// called on the thread that asked for the box.
using MessageBoxHandler = std::function<void(const std::string& caption, const std::string& text)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

// The process's current working directory, or an empty text with *error set.
std::string CurrentDirectory(int* error);

// A directory made absolute against the current working directory and
// lexically tidied: repeated '/' collapsed, '.' components and a final '/'
// removed; '..' and links stay as written. "/" stays "/". An empty text
// gives the current directory.
std::string AbsoluteTidyPath(const std::string& path);

// The path the kernel gives for an open descriptor (/proc/self/fd): absolute,
// every link resolved. Empty when it cannot be had.
std::string DescriptorPath(int fd);

// The last name of a path, what the user calls the folder ("Pictures" of
// "/home/me/Pictures" or "/home/me/Pictures/"); "/" stays "/".
std::string FolderName(const std::string& path);

// True when path is root itself or lies below it (both absolute and tidy,
// as ResolvePath gives them); "/x/foobar" does not lie below "/x/foo".
bool PathWithin(const std::string& path, const std::string& root);

// A path made absolute and resolved: '.', '..', repeated '/' and symbolic
// links (the tree path of a directory). A path that cannot be opened comes
// back made absolute and lexically tidied only.
std::string ResolvePath(const std::string& path);

// 0 when path is a directory that can be opened and listed, else the errno
// value (ENOENT missing, ENOTDIR not a folder, EACCES not readable, ...).
int CheckReadableDirectory(const std::string& path);

// True when path is a directory that can be listed and holds nothing but
// "." and "..": a mount point whose disk is not mounted looks like this.
bool IsEmptyDirectory(const std::string& path);

// True when a file system is mounted at path: the folder lies on another
// device than its parent (the root folder counts as one).
bool IsMountPoint(const std::string& path);

// The byte that two hexadecimal digits of either case stand for ("4F",
// "4f"); none when either is not such a digit.
std::optional<char> HexByte(char high, char low);

// True for the names of the temporary files that Copy writes into the
// backup (".varnotel-….part"); a scan of Directory B never records them.
bool IsCopyTemporaryName(const std::string& name);

// Hands the memory freed in the process's heaps back to the system (glibc
// keeps large freed blocks, and whole free pages between live ones).
void HandBackFreedMemory();

// Lets glibc make at most this many heaps, which it otherwise makes for up
// to eight threads a core. Before any thread is started.
void LimitHeaps(int heaps);

// Gives the calling thread a table of open files of its own, a copy of the
// process's: its opens and closes then take no lock that the other
// threads wait on (with many threads each opening small files one after
// another, that lock is where their time goes). What it opens from then
// on is its own: it must close it itself before it ends, and hand no
// descriptor to another thread. Locks on files (flock, fcntl) stay with
// whoever took them; the copies it holds of the process's descriptors keep
// their files open until it ends. False when the system refused: the
// thread goes on with the process's table.
bool TakeOwnDescriptorTable();

// open(2) for a path of any length: a path the kernel refuses as too long
// is opened folder by folder from its start. Returns the descriptor, or -1
// with errno set.
int OpenAnyLength(const std::string& path, int flags);

}  // namespace varnotel
