// Start-up, command line and shutdown of Varnotel.
#pragma once

#include <string>
#include <vector>

namespace varnotel {

// The command line as the dialog's initialisation reads it. Written once
// before the dialog exists.
extern std::string PathBufferA;  // empty: the command line named no directories
extern std::string PathBufferB;
extern bool FullChecksumsRequested;

struct CommandLine {
  bool console = false;  // two directories were given: one search, results on the console
  std::string directory_a;
  std::string directory_b;
  bool full_checksums = false;
  std::string error;  // non-empty: the command line cannot be used, and why
};

// The rule of the command line; arguments include the program's own name.
// Three or more arguments give the two directories; one longer than
// kMaxPathText bytes is an error, never cut to another folder. Exactly four with a last argument "FULL" in any letter case turn
// full checksums on.
CommandLine ReadCommandLine(const std::vector<std::string>& arguments);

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
