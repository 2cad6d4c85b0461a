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
#include "platform/system_calls.h"
#include "scan/exclusions.h"
#include "scan/tree_scan.h"
#include "window/window_ops.h"
#include "platform/mutex.h"

namespace varnotel {

ShownResultSet ShownResults;

namespace {

void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Places in byte order, for when no collation is set.
std::vector<uint32_t> ByteRanks(const std::vector<std::string_view>& texts) {
  std::vector<std::string_view> distinct(texts);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<uint32_t> ranks;
  ranks.reserve(texts.size());
  for (std::string_view text : texts)
    ranks.push_back(static_cast<uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), text) - distinct.begin()));
  return ranks;
}

std::vector<uint32_t> RankColumn(const CArrayArraysStrings& rows, size_t field) REQUIRES(ShownResults.mutex) {
  std::vector<std::string_view> texts;
  texts.reserve(rows.RowCount());
  for (size_t i = 0; i < rows.RowCount(); ++i) texts.push_back(rows.Cell(i, field));
  return ShownResults.text_ranking ? ShownResults.text_ranking(texts) : ByteRanks(texts);
}

}  // namespace

std::string ResultRow::FullPath() const { return JoinPath(dirpath(), filename()); }

int64_t ResultRow::TimeNs() const {
  if (row_.size() > 7 && !row_[7].empty()) return IntegerCell(row_[7]).value_or(0);
  return row_.size() > 6 ? IntegerCell(row_[6]).value_or(0) * 1000000000 : 0;
}

std::string BackupHoldings::FoundText(size_t n) const {
  const std::string files = std::to_string(n) + (n == 1 ? " file of A is" : " files of A are");
  const std::string all = std::to_string(backups.size()) + " backups";
  if (copies <= 1) return files + " in none of the " + all;
  return files + " held by fewer than " + std::to_string(copies) + " of the " + all;
}

namespace {

// The backups of holdings that hold the file of key, by place.
const std::vector<uint32_t>& HoldersOf(const BackupHoldings& holdings, int64_t key) {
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
  if (holdings.Marked()) {
    const int64_t key = IntegerCell(row.key()).value_or(0);
    std::vector<JsonObject> held;
    for (uint32_t place : HoldersOf(holdings, key)) held.push_back(JsonObject().Path("path", holdings.backups[place]));
    object.Number("copies", static_cast<int64_t>(held.size())).Array("backups", held);
    std::vector<JsonObject> unsettled;
    for (size_t b = 0; b < holdings.backups.size(); ++b) {
      const std::vector<int64_t>& keys = holdings.unsettled[b];
      if (holdings.NotMounted(b) && std::binary_search(keys.begin(), keys.end(), key))
        unsettled.push_back(JsonObject().Path("path", holdings.backups[b]));
    }
    if (holdings.AnyNotMounted()) object.Array("cannot_settle", unsettled);
  }
  return object.Line();
}

}  // namespace

void SortResults(CArrayArraysStrings* rows, int column, bool descending) {
  // Each row's places are worked out once, by its index; the indexes are
  // sorted, then the rows.
  struct Key {
    uint32_t directory;
    uint32_t name;
    int64_t size;
    size_t held;
  };
  const size_t n = rows->RowCount();
  const std::vector<uint32_t> directories = RankColumn(*rows, 1);
  const std::vector<uint32_t> names = RankColumn(*rows, 2);
  std::vector<Key> keys(n);
  for (size_t i = 0; i < n; ++i)
    keys[i] = {directories[i], names[i], IntegerCell(rows->Cell(i, 3)).value_or(0),
               column == 3 ? ShownResults.holdings.HeldCount(IntegerCell(rows->Cell(i, 0)).value_or(0)) : 0};
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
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
    const ResultRow x(rows->RowAt(i)), y(rows->RowAt(k));
    return std::tie(x.dirpath(), x.filename()) < std::tie(y.dirpath(), y.filename());
  });
  rows->Reorder(order);
}

void ShowResults(int column) {
  std::vector<ResultLine> lines;
  {
    MutexLock lock(&ShownResults.mutex);
    if (!ShownResults.rows) return;
    const size_t n = ShownResults.rows->RowCount();
    const int last_column = ShownResults.holdings.Marked() ? 3 : 2;
    if (column >= 0 && column <= last_column && n > 1) {
      ShownResults.sort_descending = column == ShownResults.sort_column && !ShownResults.sort_descending;
      ShownResults.sort_column = column;
    }
    // A list without the copies column, after one with it, goes by path.
    if (ShownResults.sort_column > last_column) {
      ShownResults.sort_column = 0;
      ShownResults.sort_descending = false;
    }
    if (n > 1) SortResults(ShownResults.rows.get(), ShownResults.sort_column, ShownResults.sort_descending);
    const ResultForm form = ShownResults.output.load();
    std::string out;
    if (form == ResultForm::kLines && n > 0)
      out = ShownResults.holdings.Several()
                ? "\n" + ShownResults.holdings.FoundText(n) + ":\n\n"
                : "\nFound " + std::to_string(n) + " files in A not anywhere in B:\n\n";
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const ResultRow row(ShownResults.rows->RowAt(i));
      const std::string full = row.FullPath();
      if (form == ResultForm::kNull) {
        out += full;
        out += '\0';
      } else if (form == ResultForm::kJson) {
        out += MissingJsonLine(row, full, ShownResults.holdings);
      } else {
        out += "FILEFOUND " + std::to_string(i) + ": \"" + EscapeName(full) + "\"\n";
        if (ShownResults.holdings.Marked()) out += ShownResults.holdings.CopiesLine(i, IntegerCell(row.key()).value_or(0));
      }
      if (out.size() > (1u << 16)) {
        WriteOut(out);
        out.clear();
      }
      ResultLine line{row.dirpath(), row.filename(), row.size()};
      if (ShownResults.holdings.Marked()) {
        const int64_t key = IntegerCell(row.key()).value_or(0);
        line.held = static_cast<int>(ShownResults.holdings.HeldCount(key));
        line.backups = static_cast<int>(ShownResults.holdings.backups.size());
        line.holders = ShownResults.holdings.HoldersText(key);
      }
      lines.push_back(std::move(line));
    }
    WriteOut(out);
  }
  WindowOps* window = ShownResults.window.load();
  if (window != nullptr) window->ShowResultRows(std::move(lines));
}

void RemoveResultRows(const std::vector<std::string>& paths) {
  MutexLock lock(&ShownResults.mutex);
  if (!ShownResults.rows) return;
  std::set<std::string> gone(paths.begin(), paths.end());
  ShownResults.rows->RemoveRows([&gone](const Row& row) { return gone.count(ResultRow(row).FullPath()) > 0; });
}

CopiedRows RecordCopiedInto(const std::vector<std::string>& paths, size_t backup) {
  MutexLock lock(&ShownResults.mutex);
  CopiedRows copied_rows;
  if (!ShownResults.rows) return copied_rows;
  const std::set<std::string> copied(paths.begin(), paths.end());
  const size_t wanted = static_cast<size_t>(std::max(1, ShownResults.holdings.copies));
  std::set<std::string> gone;
  for (size_t i = 0; i < ShownResults.rows->RowCount(); ++i) {
    const ResultRow row(ShownResults.rows->RowAt(i));
    std::string full = row.FullPath();
    if (copied.count(full) == 0) continue;
    std::vector<uint32_t>& holders = ShownResults.holdings.holders[IntegerCell(row.key()).value_or(0)];
    if (std::find(holders.begin(), holders.end(), backup) == holders.end()) {
      holders.push_back(static_cast<uint32_t>(backup));
      std::sort(holders.begin(), holders.end());
    }
    if (holders.size() < wanted) {
      copied_rows.held[full] = holders.size();
    } else {
      gone.insert(full);
      copied_rows.left.push_back(std::move(full));
    }
  }
  ShownResults.rows->RemoveRows([&gone](const Row& row) { return gone.count(ResultRow(row).FullPath()) > 0; });
  return copied_rows;
}

void ResetResultsForTest() {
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
