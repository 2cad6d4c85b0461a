// The window operations without a window: fields, log box and results list
// kept in memory. Used by the command-line run until a dialog exists, and by
// tests, which read back what the workers wrote.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "window/window_ops.h"
#include "platform/mutex.h"

namespace varnotel {

class HeadlessWindow : public WindowOps {
 public:
  void SetFieldText(int control_id, const std::string& text) override;
  void AppendLogBox(const std::string& line) override;
  void ResetStatusFields() override;
  void ClearResults() override;
  void ShowResultRows(std::vector<ResultLine> rows) override;
  bool IsFullChecksumsChecked() override;
  std::string GetDirectoryText(int control_id) override;
  std::vector<std::string> GetExclusionPatterns(Side side) override;
  void RequestClose() override;
  void RefreshLayout() override {}

  // Set-up and inspection, any thread.
  void SetDirectoryText(int control_id, const std::string& text);
  void SetFullChecksums(bool checked);
  void SetExclusionPatterns(Side side, const std::vector<std::string>& patterns);
  std::string FieldText(int control_id);
  std::string LogBoxText();
  std::vector<ResultLine> Results();

 private:
  Mutex mutex_;
  std::map<int, std::string> fields_ GUARDED_BY(mutex_);
  std::string log_box_ GUARDED_BY(mutex_);
  std::vector<ResultLine> results_ GUARDED_BY(mutex_);
  bool full_checksums_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> exclusion_patterns_[2] GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace varnotel
