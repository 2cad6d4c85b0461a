#include "window/window_ops.h"

namespace varnotel {

namespace {

// A command-line start's one search: the window port's one owner of
// process state. Both flags are atomics, any thread: set once each (by the
// dialog's initialisation or a verify, and by the comparison).
struct SingleSearchState {
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
};
SingleSearchState single_search;

}  // namespace

bool SingleSearch() { return single_search.running.load(); }
void MarkSingleSearch() { single_search.running = true; }
bool SingleSearchEnded() { return single_search.ended.load(); }
void MarkSingleSearchEnded() { single_search.ended = true; }

void ResetWindowPortForTest() {
  single_search.running = false;
  single_search.ended = false;
}

std::string LimitPathText(const std::string& text) {
  return text.size() > kMaxPathText ? text.substr(0, kMaxPathText) : text;
}

void AppendToLogBoxText(std::string* box_text, const std::string& line) {
  if (box_text->size() > kLogBoxTrimThreshold) box_text->erase(0, box_text->size() / 2);
  box_text->append(line);
}

}  // namespace varnotel
