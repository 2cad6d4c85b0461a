// What a search could not read: folders that could not be listed or
// entered, entries that could not be examined, files whose checksum was
// needed and could not be computed. Any of them makes the search's list
// incomplete, and the user is told which.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "window/side.h"

namespace varnotel {

// Most paths an UnreadItems keeps; the count goes on beyond them.
inline constexpr size_t kUnreadPathsKept = 5;

struct UnreadItems {
  int count = 0;
  std::vector<std::string> first;  // the first kUnreadPathsKept paths, with their reason
};

// Whether the running search could not be completed (catalogue failures,
// an item that could not be read): its result must not be taken as
// complete. Marked by any thread; cleared with the items as a search
// starts (ResetUnreadItems), or by a test.
bool SearchIncomplete();
void MarkSearchIncomplete();
void ClearSearchIncomplete();

// Notes one item of side that could not be read, with
// the reason. Any thread.
void NoteUnreadItem(Side side, const std::string& path, const std::string& reason);
UnreadItems UnreadItemsOf(Side side);

// One item that could not be read, its path as the bytes it has.
struct UnreadItem {
  Side side;
  std::string path;
  std::string reason;
};
// From now on every item is kept, not only the first of each side (the
// --json output names them all). Set once at start-up.
void KeepEveryUnreadItem();
// Every item noted since the last reset, in order; empty unless
// KeepEveryUnreadItem was called. Any thread.
std::vector<UnreadItem> EveryUnreadItem();
// Forgets every item and clears SearchIncomplete; at the start of each
// search. Any thread.
void ResetUnreadItems();

// The summary for the user, one block a side that has items: "N items of
// Directory A could not be read; the list is incomplete" and the first
// paths (escaped as in log lines). Empty when nothing was left unread.
std::string UnreadSummary();

}  // namespace varnotel
