#include "window/window_ops.h"

namespace varnotel {

std::atomic<bool> SingleSearch{false};
std::atomic<bool> SingleSearchEnded{false};

void ResetWindowPortForTest() {
  SingleSearch = false;
  SingleSearchEnded = false;
}

std::string LimitPathText(const std::string& text) {
  return text.size() > kMaxPathText ? text.substr(0, kMaxPathText) : text;
}

void AppendToLogBoxText(std::string* box_text, const std::string& line) {
  if (box_text->size() > kLogBoxTrimThreshold) box_text->erase(0, box_text->size() / 2);
  box_text->append(line);
}

}  // namespace varnotel
