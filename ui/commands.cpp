/*
 * Carries out GO, Clear DB and the close through the WindowOps interface, handing the long work to
 * DoScanDir and DoClearCatalogue between a pair of log lines that show when each call began and
 * returned.
 */
#include "ui/commands.h"

#include <fcntl.h>

#include "log/log.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "scan/scan_worker.h"
#include "ui/settings.h"

namespace varnotel {

void WriteProbe(WindowOps* dialog) {
  std::string folder;
  int rc = LocalDataFolder(&folder);
  if (rc != 0) {
    ShowMessageBox("here", "ERROR could not open dir, Error:" + std::to_string(rc) + "\r\n");
    return;
  }
  std::string path = folder + "/New Doc.txt";
  const UniqueFd file(Sys().openat(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file.valid()) {
    ShowMessageBox("here", "could not write local file");
    return;
  }
  static const char kProbeText[] = "hello from Varnotel";
  // sizeof counts the terminating zero, hence the minus one: 19 of the array's 20 bytes are
  // written, and O_APPEND adds them after those of earlier runs.
  WriteFileBytes(file.get(), kProbeText, sizeof kProbeText - 1);
  LogPrintf(dialog, "Wrote to %s\n", path.c_str());
}

void OnGo(WindowOps* dialog) {
  WriteProbe(dialog);
  LogPrintf(nullptr, "INN IDC_GO\n");
  dialog->ClearResults();
  DoScanDir(dialog);
  LogPrintf(nullptr, "OUT IDC_GO\n");
}

void OnClearDb(WindowOps* dialog) {
  LogPrintf(nullptr, "INN IDC_CLEAR_DB\n");
  DoClearCatalogue(dialog);
  LogPrintf(nullptr, "OUT IDC_CLEAR_DB\n");
}

void CloseSequence(WindowOps* dialog) {
  SetLogClosing();
  WriteSettings(dialog);
}

}  // namespace varnotel
