#include "log/unread.h"

#include <array>

#include "log/log.h"
#include "platform/mutex.h"

namespace varnotel {

std::atomic<bool> SearchIncomplete{false};

namespace {

// Protected by unread_mutex.
Mutex unread_mutex;
std::array<UnreadItems, 2> unread GUARDED_BY(unread_mutex);
bool keep_every_item GUARDED_BY(unread_mutex) = false;
std::vector<UnreadItem> every_item GUARDED_BY(unread_mutex);

}  // namespace

void NoteUnreadItem(Side side, const std::string& path, const std::string& reason) {
  MutexLock lock(&unread_mutex);
  UnreadItems& items = unread[SideIndex(side)];
  ++items.count;
  if (items.first.size() < kUnreadPathsKept) items.first.push_back(EscapeName(path) + " (" + reason + ")");
  if (keep_every_item) every_item.push_back({side, path, reason});
}

void KeepEveryUnreadItem() {
  MutexLock lock(&unread_mutex);
  keep_every_item = true;
}

std::vector<UnreadItem> EveryUnreadItem() {
  MutexLock lock(&unread_mutex);
  return every_item;
}

UnreadItems UnreadItemsOf(Side side) {
  MutexLock lock(&unread_mutex);
  return unread[SideIndex(side)];
}

void ResetUnreadItems() {
  MutexLock lock(&unread_mutex);
  unread = {};
  every_item.clear();
  SearchIncomplete = false;
}

std::string UnreadSummary() {
  std::string summary;
  for (Side side : kBothSides) {
    const UnreadItems items = UnreadItemsOf(side);
    if (items.count == 0) continue;
    summary += std::to_string(items.count) + (items.count == 1 ? " item" : " items") + " of Directory " +
               SideLetter(side) + " could not be read; the list is incomplete" +
               (side == Side::kB ? " (a copy may be among them)" : "") + ":\r\n";
    for (const std::string& path : items.first) summary += "  " + path + "\r\n";
    if (items.count > static_cast<int>(items.first.size()))
      summary += "  and " + std::to_string(items.count - static_cast<int>(items.first.size())) + " more\r\n";
  }
  return summary;
}

}  // namespace varnotel
