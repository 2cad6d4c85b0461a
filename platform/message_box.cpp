/*
 * Passes a message to the installed handler, or writes it to stderr when there is none.
 */
#include "platform/platform.h"
#include "platform/mutex.h"
#include "platform/process_state.h"

#include <cstdio>
#include <memory>

namespace varnotel {
void SetMessageBoxHandler(MessageBoxHandler handler) {
  MutexLock lock(&ProcessState().handler_mutex);
  // An empty handler is stored as null, which brings back the stderr output.
  ProcessState().box_handler = handler ? std::make_shared<MessageBoxHandler>(std::move(handler)) : nullptr;
}

void ShowMessageBox(const std::string& caption, const std::string& text) {
  std::shared_ptr<MessageBoxHandler> handler;
  {
    MutexLock lock(&ProcessState().handler_mutex);
    // The shared copy keeps the handler alive if another thread replaces it, and lets it run
    // unlocked.
    handler = ProcessState().box_handler;
  }
  if (handler) {
    (*handler)(caption, text);
    return;
  }
  std::string line = "[" + caption + "] " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace varnotel
