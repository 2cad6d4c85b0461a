#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <sqlite3.h>

#include "catalogue/catalogue.h"
#include "catalogue/row_set.h"
#include "compare/results.h"
#include "compare/unmatched.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/worker.h"
#include "scan/scan_worker.h"
#include "ui/qt/main_dialog.h"

namespace varnotel {

std::string PathBufferA;
std::string PathBufferB;
bool FullChecksumsRequested = false;

namespace {

const char kUsage[] =
    "Usage: varnotel                  open the window\n"
    "       varnotel DIR_A DIR_B [FULL]  list the files of DIR_A that have no copy anywhere in DIR_B\n"
    "       varnotel --help | --version\n"
    "\n"
    "FULL (any letter case) compares checksums of every file whose size occurs on the other side.\n"
    "Results are printed as FILEFOUND lines. The catalogue and the debug log live in\n"
    "$XDG_DATA_HOME/Varnotel (else ~/.local/share/Varnotel); the two directories of the\n"
    "last session are kept in ./Zirizozovi.ini.\n";

// Exit code of a command line that cannot be used.
constexpr int kExitUsage = 2;

// Exit code of a command-line search whose result is incomplete.
constexpr int kExitIncomplete = 3;

// How long shutdown waits for workers to reach a safe point.
constexpr int kShutdownWaitMs = 500;

}  // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (arguments.size() < 3) return line;
  line.console = true;
  for (size_t i = 1; i <= 2; ++i) {
    if (arguments[i].size() > kMaxPathText)
      line.error = "varnotel: the directory argument " + std::to_string(i) + " is too long (" +
                   std::to_string(arguments[i].size()) + " bytes; at most " + std::to_string(kMaxPathText) + ")";
  }
  line.directory_a = arguments[1];
  line.directory_b = arguments[2];
  line.full_checksums = arguments.size() == 4 && strcasecmp(arguments[3].c_str(), "FULL") == 0;
  return line;
}

void SetUpConsole() { SetUpConsoleStreams(); }

void ShutDown() {
  {
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    FreeRowSet(ResultRows);
  }
  if (!StopAndWaitForAllWorkers(kShutdownWaitMs)) return;
  CloseCatalogue();
  sqlite3_shutdown();
}

int WinMain(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::fputs("Varnotel 1.0.4.0\n", stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  LogPrintf(nullptr, "INN WinMain() Varnotel started !\n");
  std::vector<std::string> arguments(argv, argv + argc);
  CommandLine line = ReadCommandLine(arguments);
  if (!line.error.empty()) {
    std::fputs((line.error + "\n").c_str(), stderr);
    return kExitUsage;
  }
  if (line.console) {
    SetUpConsole();
    PathBufferA = line.directory_a;
    PathBufferB = line.directory_b;
    FullChecksumsRequested = line.full_checksums;
  }
  SetCompareWorker(CompareWorker);
  if (PathBufferA.empty() && !HaveDisplay()) {
    std::fputs("varnotel: no display available; start it on a desktop, or give two directories: "
               "varnotel DIR_A DIR_B [FULL]\n",
               stderr);
    return kExitUsage;
  }
  if (RunDialog(argc, argv, PathBufferA, PathBufferB, FullChecksumsRequested) == kWindowSystemFailed) {
    std::fputs("Fatal Error: window system initialization failed", stdout);
    LogPrintf(nullptr, "\nERR WinMain() Varnotel Fatal Error: window system initialization failed !\n");
    return -1;
  }
  ShutDown();
  LogPrintf(nullptr, "OUT WinMain() Varnotel finished Okay !\n");
  // A search that met errors it could not get round must not read as a
  // clean result to a script.
  if (SingleSearch && SearchRefused) return kExitIncomplete;  // the reason is on standard error
  if (SingleSearch && SearchIncomplete) {
    std::fputs("varnotel: the search met errors (see above); its result is incomplete\n", stderr);
    return kExitIncomplete;
  }
  return 0;
}

}  // namespace varnotel
