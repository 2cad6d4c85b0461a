// A headless window that also keeps every field write in order, so tests
// can check the texts and the moments the workers wrote them.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "window/headless_window.h"

namespace varnotel::test {

class RecordingWindow : public HeadlessWindow {
 public:
  void SetFieldText(int control_id, const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(journal_mutex_);
      writes_.emplace_back(control_id, text);
    }
    HeadlessWindow::SetFieldText(control_id, text);
  }
  void AppendLogBox(const std::string& line) override {
    {
      std::lock_guard<std::mutex> lock(journal_mutex_);
      log_lines_.push_back(line);
    }
    HeadlessWindow::AppendLogBox(line);
  }
  std::vector<std::pair<int, std::string>> Writes() {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    return writes_;
  }
  // Every line appended to the log box, also those trimmed away since.
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    return log_lines_;
  }
  std::string AllLog() {
    std::string all;
    for (const std::string& line : LogLines()) all += line;
    return all;
  }

 private:
  std::mutex journal_mutex_;
  std::vector<std::pair<int, std::string>> writes_;
  std::vector<std::string> log_lines_;
};

}  // namespace varnotel::test
