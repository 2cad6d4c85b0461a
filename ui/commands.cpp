#include "ui/commands.h"

#include <cstdio>

#include "log/log.h"
#include "platform/platform.h"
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
  std::FILE* file = std::fopen(path.c_str(), "a+");
  if (file == nullptr) {
    ShowMessageBox("here", "could not write local file");
    return;
  }
  std::fputs("hello from Varnotel", file);
  std::fclose(file);
  LogPrintf(dialog, "Wrote to %s\n", path.c_str());
}

void OnGo(WindowOps* dialog) {
  WriteProbe(dialog);
  LogPrintf(nullptr, "INN IDC_GO\n");
  dialog->ClearResults();
  DoScanDir(dialog);
  LogPrintf(nullptr, "OUT IDC_GO\n");
}

void CloseSequence(WindowOps* dialog) {
  LogClosing = true;
  WriteSettings(dialog);
}

}  // namespace varnotel
