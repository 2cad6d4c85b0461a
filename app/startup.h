// Start-up, command line and shutdown of Varnotel.
#pragma once

#include <string>
#include <vector>

#include "window/window_ops.h"

namespace varnotel {

struct CommandLine {
  bool console = false;  // two directories were given: one search, results on the console
  std::string directory_a;
  std::string directory_b;
  // The backups named after directory_b, as typed; empty for one backup.
  std::vector<std::string> more_backups;
  // --copies N: list the files of A held by fewer than N of the backups.
  int copies = 1;
  bool full_checksums = false;
  bool quiet = false;        // -q, --quiet: only the result lines on standard output
  bool null_output = false;  // -0, --null: paths ended by NUL bytes, nothing else (implies quiet)
  bool no_window = false;    // --no-window: never show the window for the search
  bool verify = false;       // --verify DIR: read DIR again and find damage (directory_a holds DIR)
  bool json = false;         // --json: JSON Lines on standard output, nothing else (implies quiet)
  bool exit_code = false;    // --exit-code: exit 1 when a file of A has no copy
  // --exclude, --exclude-from, --exclude-junk; --exclude-b: the patterns
  // of each side, checked.
  ExclusionPatterns exclusions;
  bool list_backups = false;  // --backups: list the backups the catalogue knows
  std::string forget;         // --forget PATH: remove that backup's rows (non-empty: PATH)
  bool help = false;
  bool version = false;
  std::string error;  // non-empty: the command line cannot be used, and why (exit 2)
};

// The rule of the command line; arguments include the program's own name.
// GNU-style options come before the directories (short ones may be put
// together, "--" ends them); an unknown option is an error. Two or more
// remaining arguments give Directory A and one or more backups; one that
// is empty, or longer than kMaxPathText bytes, is an error, never cut to
// another folder. A last one "FULL" in any letter case turns full
// checksums on, as --full does, unless a "--" after a directory put it
// among the directories; "FULL" anywhere else is an error. --copies takes
// a whole number from 1 to the number of backups.
// An option that takes a value takes the next argument, or the text after
// '=' ("--exclude=*.tmp"); an unusable pattern, or a pattern file that
// cannot be read, is an error.
CommandLine ReadCommandLine(const std::vector<std::string>& arguments);

// --verify DIR: reads DIR again and reports damage; returns the exit code.
// Never shows the window. SIGINT and SIGTERM stop it cleanly (exit 130).
// With json, the items that could not be read and a summary end the
// output as JSON Lines.
int RunVerify(const std::string& directory, bool json = false);

// Standard streams unbuffered; a command-line start already has its
// terminal.
void SetUpConsole();

// Frees the results, and closes the catalogue and the database library once
// no worker uses them any more (workers get a short time to end; if one
// does not, the catalogue is left to the process's end rather than closed
// under a running statement).
void ShutDown();

// The whole program: start line, command line, the dialog (or, without a
// display, the same search on the headless window), shutdown. Returns the
// exit code.
int WinMain(int argc, char** argv);

}  // namespace varnotel
