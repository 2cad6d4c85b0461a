#include "log/unread.h"

#include <array>

#include "log/log.h"
#include "platform/mutex.h"

namespace varnotel {

namespace {

// The record of the running search: what it could not read, and whether
// it is incomplete. The owner of this file's state; any thread notes into
// it, under its mutex (a leaf lock).
struct SearchRecord {
  std::atomic<bool> incomplete{false};
  Mutex mutex;
  std::array<UnreadItems, 2> unread GUARDED_BY(mutex);
  bool keep_every_item GUARDED_BY(mutex) = false;  // set once at start-up
  std::vector<UnreadItem> every_item GUARDED_BY(mutex);
};
SearchRecord record;

}  // namespace

bool SearchIncomplete() { return record.incomplete.load(); }
void MarkSearchIncomplete() { record.incomplete = true; }
void ClearSearchIncomplete() { record.incomplete = false; }

void NoteUnreadItem(Side side, const std::string& path, const std::string& reason) {
  MutexLock lock(&record.mutex);
  UnreadItems& items = record.unread[SideIndex(side)];
  ++items.count;
  if (items.first.size() < kUnreadPathsKept) items.first.push_back(EscapeName(path) + " (" + reason + ")");
  if (record.keep_every_item) record.every_item.push_back({side, path, reason});
}

void KeepEveryUnreadItem() {
  MutexLock lock(&record.mutex);
  record.keep_every_item = true;
}

std::vector<UnreadItem> EveryUnreadItem() {
  MutexLock lock(&record.mutex);
  return record.every_item;
}

UnreadItems UnreadItemsOf(Side side) {
  MutexLock lock(&record.mutex);
  return record.unread[SideIndex(side)];
}

void ResetUnreadItems() {
  MutexLock lock(&record.mutex);
  record.unread = {};
  record.every_item.clear();
  record.incomplete = false;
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
