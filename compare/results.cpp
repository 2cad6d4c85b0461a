/*
 * Keeps the files of A that a search lists, sorts them, writes them to standard output and hands
 * them to the window. Each row is a small entry that points into one text buffer and a table of
 * folders, so sorting and removing move entries and never text. SortResults first turns the texts
 * into integer ranks, then sorts indexes by them. ShowResults does its sorting and printing under
 * ShownResults.mutex, copies what the window needs, and calls the window after the lock is
 * released. Rows and holdings are tied by the row's key, so they have to change under the same
 * lock, as in RecordCopiedInto.
 */
#include "compare/results.h"

#include <algorithm>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "catalogue/tree_scans.h"
#include "compare/json_lines.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "scan/exclusions.h"
#include "scan/tree_scan.h"
#include "window/window_ops.h"
#include "platform/mutex.h"

namespace varnotel {

ShownResultSet ShownResults;

namespace {

// The length is passed on explicitly because the kNull form puts NUL bytes inside the text, where
// a C string function would stop. An empty text writes nothing.
void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Places in byte order, for when no collation is set.
std::vector<uint32_t> ByteRanks(const std::vector<std::string_view>& texts, const std::vector<uint32_t>& groups) {
  std::vector<uint32_t> ranks(texts.size());
  ForEachTextGroup(texts.size(), groups, [&](std::span<const uint32_t> members) {
    const std::vector<uint32_t> places =
        PlacesInOrder(members.size(), [&](uint32_t a, uint32_t b) { return texts[members[a]] < texts[members[b]]; });
    // PlacesInOrder numbers the members by their position in the group, so members leads back to
    // the text: members {1, 3} with places {1, 0} give ranks[1] = 1 and ranks[3] = 0. Ranks from
    // different groups cannot be compared.
    for (size_t i = 0; i < members.size(); ++i) ranks[members[i]] = places[i];
  });
  return ranks;
}

// Each text's place in the list's order, among those of its group: the
// window's collation, else the bytes.
std::vector<uint32_t> RankTexts(const std::vector<std::string_view>& texts, const std::vector<uint32_t>& groups)
    REQUIRES(ShownResults.mutex) {
  return ShownResults.text_ranking ? ShownResults.text_ranking(texts, groups) : ByteRanks(texts, groups);
}

}  // namespace

void ForEachTextGroup(size_t count, const std::vector<uint32_t>& groups,
                      const std::function<void(std::span<const uint32_t> members)>& rank) {
  std::vector<uint32_t> members(count);
  // No groups means one group of everything. With no texts at all rank is not called, so it never
  // gets an empty span on either path.
  if (groups.empty()) {
    std::iota(members.begin(), members.end(), 0u);
    if (count > 0) rank(members);
    return;
  }
  // Counted into place, group by group, each in the order of the texts.
  const uint32_t group_count = count == 0 ? 0 : *std::max_element(groups.begin(), groups.end()) + 1;
  // A counting sort. The counts go in one slot late, so that the running sum leaves in starts[g]
  // where group g begins and in starts[g + 1] where it ends. Groups {1, 0, 1} count to {0, 1, 2}
  // and sum to {0, 1, 3}; members becomes {1, 0, 2}, and rank gets {1}, then {0, 2}. The table is
  // as long as the highest group number, so the numbers should stay small.
  std::vector<size_t> starts(static_cast<size_t>(group_count) + 1, 0);
  for (size_t i = 0; i < count; ++i) ++starts[groups[i] + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  // A copy that moves on as members are placed; starts itself must stay whole for cutting the
  // spans below.
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  for (size_t i = 0; i < count; ++i) members[next[groups[i]]++] = static_cast<uint32_t>(i);
  const std::span<const uint32_t> all(members);
  // A group number that no text uses has equal bounds and is passed over.
  for (uint32_t group = 0; group < group_count; ++group)
    if (starts[group + 1] > starts[group]) rank(all.subspan(starts[group], starts[group + 1] - starts[group]));
}

int64_t ResultRow::key() const { return rows_.rows_[index_].key; }

std::string_view ResultRow::dirpath() const { return rows_.directories_[rows_.rows_[index_].directory]; }

// The view is taken of texts_ before substr, so nothing is copied. An Append that makes texts_
// grow leaves such a view dangling.
std::string_view ResultRow::filename() const {
  const ResultRows::Entry& entry = rows_.rows_[index_];
  return std::string_view(rows_.texts_).substr(entry.text, entry.name_length);
}

// The size follows the name with nothing between: with text 10, name_length 5 and size_length 3,
// the name is bytes 10 to 14 and the size bytes 15 to 17.
std::string_view ResultRow::size() const {
  const ResultRows::Entry& entry = rows_.rows_[index_];
  return std::string_view(rows_.texts_).substr(entry.text + entry.name_length, entry.size_length);
}

int64_t ResultRow::TimeNs() const { return rows_.rows_[index_].time_ns; }

std::string ResultRow::FullPath() const { return JoinPath(dirpath(), filename()); }

void ResultRows::Append(const Texts& row) {
  auto place = directory_places_.find(row.dirpath);
  if (place == directory_places_.end()) {
    const std::string& directory = directories_.emplace_back(row.dirpath);
    // The map's key is a view, so it must be made from the string now in directories_, not from
    // row.dirpath, whose bytes are the caller's. The deque does not move its strings as it grows;
    // a vector would, and short strings keep their bytes inside the object.
    place = directory_places_.emplace(directory, static_cast<uint32_t>(directories_.size() - 1)).first;
  }
  Entry entry{};
  entry.key = row.key;
  // A mtimens that is not empty decides alone, even if it yields no number and the time becomes 0.
  // Otherwise seconds are scaled: mtime "1700000000" becomes 1700000000000000000.
  entry.time_ns = !row.mtimens.empty() ? IntegerCell(row.mtimens).value_or(0)
                                        : IntegerCell(row.mtime).value_or(0) * 1000000000;
  // Taken before the appends below, while the buffer's end is still where this name will begin.
  entry.text = texts_.size();
  entry.directory = place->second;
  entry.name_length = static_cast<uint32_t>(row.filename.size());
  entry.size_length = static_cast<uint32_t>(row.size.size());
  texts_.append(row.filename);
  texts_.append(row.size);
  rows_.push_back(entry);
}

void ResultRows::Reorder(const std::vector<size_t>& order) {
  std::vector<Entry> ordered;
  ordered.reserve(rows_.size());
  // Offsets and folder places do not depend on a row's index, so texts_ and directories_ stay as
  // they are. An index left out of order would lose its row, and one given twice would double it.
  for (size_t from : order) ordered.push_back(rows_[from]);
  rows_ = std::move(ordered);
}

void ResultRows::RemoveRows(const std::function<bool(const ResultRow&)>& drop) {
  // Row i is looked at before anything is written at i.
  size_t kept = 0;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (!drop(ResultRow(*this, i))) rows_[kept++] = rows_[i];
  // Cuts off the leftover entries at the end. The removed rows' text and folders stay stored,
  // which keeps the offsets and places of the other rows right.
  rows_.resize(kept);
}

// With copies at 2, three backups and n at 1: "1 file of A is held by fewer than 2 of the 3
// backups".
std::string BackupHoldings::FoundText(size_t n) const {
  const std::string files = std::to_string(n) + (n == 1 ? " file of A is" : " files of A are");
  const std::string all = std::to_string(backups.size()) + " backups";
  if (copies <= 1) return files + " in none of the " + all;
  return files + " held by fewer than " + std::to_string(copies) + " of the " + all;
}

namespace {

// The backups of holdings that hold the file of key, by place.
const std::vector<uint32_t>& HoldersOf(const BackupHoldings& holdings, int64_t key) {
  // Lets a reference be returned for a file no backup holds. The static vector outlives the call,
  // and find, unlike operator[], adds nothing to the map.
  static const std::vector<uint32_t> kNone;
  auto it = holdings.holders.find(key);
  return it == holdings.holders.end() ? kNone : it->second;
}

}  // namespace

std::string BackupHoldings::CopiesLine(size_t i, int64_t key) const {
  const std::vector<uint32_t>& holding = HoldersOf(*this, key);
  std::string line = "COPIES " + std::to_string(i) + ": " + std::to_string(holding.size()) + " of " +
                     std::to_string(backups.size());
  for (size_t k = 0; k < holding.size(); ++k)
    line += (k == 0 ? ": \"" : ", \"") + EscapeName(backups[holding[k]]) + "\"";
  // Each backup that is not mounted adds a part of its own after the holders, whether or not it is
  // among them. This reads unsettled[b] directly, so unsettled needs a list for every such backup,
  // sorted for the binary search.
  for (size_t b = 0; b < backups.size(); ++b) {
    if (!NotMounted(b)) continue;
    const std::string name = "\"" + EscapeName(backups[b]) + "\"";
    line += std::binary_search(unsettled[b].begin(), unsettled[b].end(), key)
                ? " | cannot be settled while " + name + " is not mounted; as scanned on " +
                      ScanTimeText(not_mounted_since[b])
                : " | " + name + " " + NotMountedText(b);
  }
  return line + "\n";
}

size_t BackupHoldings::HeldCount(int64_t key) const { return HoldersOf(*this, key).size(); }

std::string BackupHoldings::HoldersText(int64_t key) const {
  const std::vector<uint32_t>& holding = HoldersOf(*this, key);
  std::string text;
  for (size_t b = 0; b < backups.size(); ++b) {
    const bool holds = std::find(holding.begin(), holding.end(), b) != holding.end();
    const bool unsettled_here = NotMounted(b) && b < unsettled.size() &&
                                std::binary_search(unsettled[b].begin(), unsettled[b].end(), key);
    // A known copy goes before an unsettled one, and "no copy" is said only when neither applies.
    // The line break comes before each line but the first, so the text does not end in one.
    text += (text.empty() ? "" : "\n") + EscapeName(backups[b]) + ": " +
            (holds ? "holds a copy" : unsettled_here ? "cannot be settled while it is not mounted" : "no copy");
    if (NotMounted(b)) text += " (" + NotMountedText(b) + ")";
  }
  return text;
}

bool BackupHoldings::AnyNotMounted() const {
  for (size_t b = 0; b < backups.size(); ++b)
    if (NotMounted(b)) return true;
  return false;
}

std::string BackupHoldings::NotMountedText(size_t backup) const {
  return NotMounted(backup) ? "not mounted; as scanned on " + ScanTimeText(not_mounted_since[backup]) : std::string();
}

std::string BackupHoldings::SummaryText(size_t backup) const {
  // A backup beyond the end of held is shown with 0 files.
  std::string text = EscapeName(backups[backup]) + ": holds " +
                     GroupedCount(backup < held.size() ? held[backup] : 0) + " of " + GroupedCount(files_of_a) +
                     " files of A";
  if (!NotMounted(backup)) return text;
  text += " (" + NotMountedText(backup);
  if (backup < unsettled.size() && !unsettled[backup].empty())
    text += "; " + GroupedCount(static_cast<int64_t>(unsettled[backup].size())) +
            " cannot be settled while it is not mounted";
  return text + ")";
}

namespace {

// A file of A without a copy, as --json gives it; with several backups,
// those that hold it.
std::string MissingJsonLine(const ResultRow& row, const std::string& full, const BackupHoldings& holdings) {
  JsonObject object;
  object.Text("type", "missing")
      .Path("path", full)
      .Number("size", IntegerCell(row.size()).value_or(0))
      .Text("mtime", IsoTimeNs(row.TimeNs()));
  // A plain search of one mounted backup gives only type, path, size and mtime; the members about
  // backups appear only for a marked list.
  if (holdings.Marked()) {
    const int64_t key = row.key();
    std::vector<JsonObject> held;
    for (uint32_t place : HoldersOf(holdings, key)) held.push_back(JsonObject().Path("path", holdings.backups[place]));
    object.Number("copies", static_cast<int64_t>(held.size())).Array("backups", held);
    std::vector<JsonObject> unsettled;
    for (size_t b = 0; b < holdings.backups.size(); ++b) {
      const std::vector<int64_t>& keys = holdings.unsettled[b];
      if (holdings.NotMounted(b) && std::binary_search(keys.begin(), keys.end(), key))
        unsettled.push_back(JsonObject().Path("path", holdings.backups[b]));
    }
    // Given even when the array is empty, as long as some backup is not mounted: the member's
    // presence depends on the search, not on this file.
    if (holdings.AnyNotMounted()) object.Array("cannot_settle", unsettled);
  }
  return object.Line();
}

}  // namespace

void SortResults(ResultRows* rows, int column, bool descending) {
  // Each row's places are worked out once, by its index; the indexes are
  // sorted, then the rows. Each folder is ranked once, not once a row.
  struct Key {
    uint32_t directory;
    uint32_t name;
    int64_t size;
    size_t held;
  };
  const size_t n = rows->RowCount();
  std::vector<std::string_view> texts;
  texts.reserve(rows->DirectoryCount());
  for (uint32_t place = 0; place < rows->DirectoryCount(); ++place) texts.push_back(rows->Directory(place));
  const std::vector<uint32_t> folder_ranks = RankTexts(texts, {});
  std::vector<uint32_t> directories(n);
  // Rows get their folder's rank, not its place, and the rank also serves as the group for names.
  // Folders that the collation holds alike share a rank, so their names must be ranked together to
  // be comparable in the sort below.
  for (size_t i = 0; i < n; ++i) directories[i] = folder_ranks[rows->DirectoryOf(i)];
  // Names are told apart by their place only where the folders are alike,
  // unless the list goes by name: then among all.
  texts.clear();
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) texts.push_back(rows->RowAt(i).filename());
  const std::vector<uint32_t> names = RankTexts(texts, column == 1 ? std::vector<uint32_t>() : directories);
  texts = {};
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const ResultRow row = rows->RowAt(i);
    keys[i] = {directories[i], names[i], IntegerCell(row.size()).value_or(0),
               column == 3 ? ShownResults.holdings.HeldCount(row.key()) : 0};
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Descending order swaps the two sides rather than negating the result; a negated test would put
  // equal rows each before the other, which std::sort does not allow. The swap reverses the
  // tie-breaks too.
  std::sort(order.begin(), order.end(), [&](size_t first, size_t second) {
    const size_t i = descending ? second : first;
    const size_t k = descending ? first : second;
    const Key& a = keys[i];
    const Key& b = keys[k];
    if (column == 2 && a.size != b.size) return a.size < b.size;
    if (column == 3 && a.held != b.held) return a.held < b.held;
    if (column == 1 && a.name != b.name) return a.name < b.name;
    if (a.directory != b.directory) return a.directory < b.directory;
    if (a.name != b.name) return a.name < b.name;
    // Different texts may share a rank under a collation, so the bytes decide last. std::sort does
    // not keep equal elements in order, and without this their order could vary. The rows are
    // still unmoved here, so i and k are valid indexes.
    const ResultRow x = rows->RowAt(i);
    const ResultRow y = rows->RowAt(k);
    return std::make_pair(x.dirpath(), x.filename()) < std::make_pair(y.dirpath(), y.filename());
  });
  rows->Reorder(order);
}

void ShowResults(int column) {
  std::vector<ResultLine> lines;
  // Loaded once, so that the test for filling the list and the call at the end see the same window
  // even if another thread changes it.
  WindowOps* window = ShownResults.window.load();
  bool fill_list = false;
  {
    MutexLock lock(&ShownResults.mutex);
    if (!ShownResults.rows) return;
    const size_t n = ShownResults.rows->RowCount();
    const int last_column = ShownResults.holdings.Marked() ? 3 : 2;
    if (column >= 0 && column <= last_column && n > 1) {
      // Must come before sort_column is overwritten, since it compares with the old column.
      // Choosing 2 while sorted by 0 gives ascending by size, choosing 2 again gives descending,
      // and a third time ascending.
      ShownResults.sort_descending = column == ShownResults.sort_column && !ShownResults.sort_descending;
      ShownResults.sort_column = column;
    }
    // A list without the copies column, after one with it, goes by path.
    if (ShownResults.sort_column > last_column) {
      ShownResults.sort_column = 0;
      ShownResults.sort_descending = false;
    }
    // Sorted even for column -1, as the rows may be new or the text order may have changed since
    // the last time.
    if (n > 1) SortResults(ShownResults.rows.get(), ShownResults.sort_column, ShownResults.sort_descending);
    const ResultForm form = ShownResults.output.load();
    std::string out;
    if (form == ResultForm::kLines && n > 0)
      out = ShownResults.holdings.Several()
                ? "\n" + ShownResults.holdings.FoundText(n) + ":\n\n"
                : "\nFound " + std::to_string(n) + " files in A not anywhere in B:\n\n";
    // A single search's window closes as it ends: its list is never seen.
    fill_list = window != nullptr && !SingleSearch();
    std::vector<std::shared_ptr<const std::string>> folders;
    if (fill_list) {
      lines.reserve(n);
      // One slot per folder place, filled by the first row of that folder, so all lines of a
      // folder share one string.
      folders.resize(ShownResults.rows->DirectoryCount());
    }
    for (size_t i = 0; i < n; ++i) {
      const ResultRow row = ShownResults.rows->RowAt(i);
      const std::string full = row.FullPath();
      if (form == ResultForm::kNull) {
        out += full;
        // Appended as a single char; the string literal "\0" would add nothing, being read as an
        // empty C string.
        out += '\0';
      } else if (form == ResultForm::kJson) {
        out += MissingJsonLine(row, full, ShownResults.holdings);
      } else {
        out += "FILEFOUND " + std::to_string(i) + ": \"" + EscapeName(full) + "\"\n";
        if (ShownResults.holdings.Marked()) out += ShownResults.holdings.CopiesLine(i, row.key());
      }
      // Written out whenever it passes 65536 bytes, so the buffer does not grow with the list. The
      // WriteOut after the loop sends the rest.
      if (out.size() > (1u << 16)) {
        WriteOut(out);
        out.clear();
      }
      if (!fill_list) continue;
      std::shared_ptr<const std::string>& folder = folders[ShownResults.rows->DirectoryOf(i)];
      if (!folder) folder = std::make_shared<const std::string>(row.dirpath());
      // The line owns its name and size, because the row's views may be invalid once the mutex is
      // released and the window reads them.
      ResultLine line{folder, std::string(row.filename()), std::string(row.size())};
      if (ShownResults.holdings.Marked()) {
        const int64_t key = row.key();
        line.held = static_cast<int>(ShownResults.holdings.HeldCount(key));
        line.backups = static_cast<int>(ShownResults.holdings.backups.size());
        line.holders = ShownResults.holdings.HoldersText(key);
      }
      lines.push_back(std::move(line));
    }
    WriteOut(out);
  }
  // What the sort and the lines freed stays in this thread's heap, which
  // the window's items are not made from: given back first.
  if (fill_list) {
    HandBackFreedMemory();  // 6 ms for a list of a million files
    window->ShowResultRows(std::move(lines));
  }
}

namespace {

// Removes the rows of the files at paths from ShownResults.rows.
void RemovePaths(const std::set<std::string>& gone) REQUIRES(ShownResults.mutex) {
  ShownResults.rows->RemoveRows([&gone](const ResultRow& row) { return gone.count(row.FullPath()) > 0; });
}

}  // namespace

void RemoveResultRows(const std::vector<std::string>& paths) {
  MutexLock lock(&ShownResults.mutex);
  if (!ShownResults.rows) return;
  // The set makes each row one lookup, and repeated paths count once. Paths that match no row have
  // no effect.
  RemovePaths(std::set<std::string>(paths.begin(), paths.end()));
}

CopiedRows RecordCopiedInto(const std::vector<std::string>& paths, size_t backup) {
  MutexLock lock(&ShownResults.mutex);
  CopiedRows copied_rows;
  if (!ShownResults.rows) return copied_rows;
  const std::set<std::string> copied(paths.begin(), paths.end());
  // A copies value below 1 is taken as 1.
  const size_t wanted = static_cast<size_t>(std::max(1, ShownResults.holdings.copies));
  std::set<std::string> gone;
  for (size_t i = 0; i < ShownResults.rows->RowCount(); ++i) {
    const ResultRow row = ShownResults.rows->RowAt(i);
    std::string full = row.FullPath();
    if (copied.count(full) == 0) continue;
    // operator[] is meant here: a file that no backup held has no entry yet and gets an empty list
    // to add to.
    std::vector<uint32_t>& holders = ShownResults.holdings.holders[row.key()];
    // Recording the same copy twice must not count twice, or the row could leave the list too
    // early.
    if (std::find(holders.begin(), holders.end(), backup) == holders.end()) {
      holders.push_back(static_cast<uint32_t>(backup));
      // Kept in order of place, as CopiesLine and the JSON array name the backups in the order
      // stored here.
      std::sort(holders.begin(), holders.end());
    }
    // With copies at 2 and holders {0}, a copy into backup 2 gives {0, 2}, and the row leaves;
    // with copies at 3 it stays and is reported as held by 2.
    if (holders.size() < wanted) {
      copied_rows.held[full] = holders.size();
    } else {
      // Inserted before the move on the next line, which leaves full without a dependable value.
      gone.insert(full);
      copied_rows.left.push_back(std::move(full));
    }
  }
  // Done after the loop, since removing rows shifts the indexes it walks by. The holders of the
  // removed files stay in holdings.
  RemovePaths(gone);
  return copied_rows;
}

void ResetResultsForTest() {
  // The window pointer is atomic and not guarded by the mutex, so it is cleared without the lock.
  ShownResults.window = nullptr;
  MutexLock lock(&ShownResults.mutex);
  ShownResults.rows.reset();
  ShownResults.sort_column = 0;
  ShownResults.sort_descending = false;
  ShownResults.text_ranking = nullptr;
  ShownResults.last_outcome = {};
  ShownResults.holdings = {};
}

}  // namespace varnotel
