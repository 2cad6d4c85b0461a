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
#include "ui/commands.h"
#include "ui/control_ids.h"
#include "ui/headless_window.h"

namespace varnotel {

std::string PathBufferA;
std::string PathBufferB;
bool FullChecksumsRequested = false;

namespace {

// How long shutdown waits for workers to reach a safe point.
constexpr int kShutdownWaitMs = 1500;

// Runs one search on the window operations without a window: the dialog's
// command-line start, then the wait for the comparison to close it.
int RunHeadless() {
  HeadlessWindow window;
  window.SetCloseHandler([&window] { CloseSequence(&window); });
  window.SetDirectoryText(IDC_PATH_A, PathBufferA);
  window.SetDirectoryText(IDC_PATH_B, PathBufferB);
  window.SetFullChecksums(FullChecksumsRequested);
  SingleSearch = true;
  OnGo(&window);
  window.WaitUntilClosed(-1);
  return 0;
}

}  // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (arguments.size() < 3) return line;
  line.console = true;
  line.directory_a = LimitPathText(arguments[1]);
  line.directory_b = LimitPathText(arguments[2]);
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
  LogPrintf(nullptr, "INN WinMain() Varnotel started !\n");
  std::vector<std::string> arguments(argv, argv + argc);
  CommandLine line = ReadCommandLine(arguments);
  if (line.console) {
    SetUpConsole();
    PathBufferA = line.directory_a;
    PathBufferB = line.directory_b;
    FullChecksumsRequested = line.full_checksums;
  }
  SetCompareWorker(CompareWorker);
  if (PathBufferA.empty()) {
    std::fputs("varnotel: no window can be opened here; give two directories: varnotel DIR_A DIR_B [FULL]\n",
               stderr);
    return 2;
  }
  RunHeadless();
  ShutDown();
  LogPrintf(nullptr, "OUT WinMain() Varnotel finished Okay !\n");
  return 0;
}

}  // namespace varnotel
