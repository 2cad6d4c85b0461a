#include "platform/platform.h"
#include "platform/mutex.h"

#include <cstdio>
#include <memory>

namespace varnotel {
namespace {
Mutex handler_mutex;
std::shared_ptr<MessageBoxHandler> box_handler GUARDED_BY(handler_mutex);
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
  MutexLock lock(&handler_mutex);
  box_handler = handler ? std::make_shared<MessageBoxHandler>(std::move(handler)) : nullptr;
}

void ShowMessageBox(const std::string& caption, const std::string& text) {
  std::shared_ptr<MessageBoxHandler> handler;
  {
    MutexLock lock(&handler_mutex);
    handler = box_handler;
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
