#include "compare/results.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/system_calls.h"
#include "scan/tree_scan.h"
#include "window/window_ops.h"

namespace varnotel {

std::atomic<WindowOps*> ResultsWindow{nullptr};
RowSetPtr ResultRows;
std::mutex ResultRowsMutex;
std::string ResultTreeA;
std::string ResultTreeB;
int SortColumn = -1;
bool SortDescending = false;

namespace {

int64_t LeadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

std::string ResultRow::FullPath() const { return JoinPath(dirpath(), filename()); }

int CompareRows(const Row& first, const Row& second, int key_field, bool numeric, bool reverse) {
  const Row& a = reverse ? second : first;
  const Row& b = reverse ? first : second;
  const std::string& x = a[static_cast<size_t>(key_field)];
  const std::string& y = b[static_cast<size_t>(key_field)];
  if (numeric) {
    int64_t p = LeadingNumber(x);
    int64_t q = LeadingNumber(y);
    return p < q ? -1 : (p > q ? 1 : 0);
  }
  int order = x.compare(y);  // unsigned bytes: no locale, no case folding
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

void SortResults(CArrayArraysStrings* rows, int key_field, bool numeric, bool descending) {
  rows->SortRows([=](const Row& a, const Row& b) { return CompareRows(a, b, key_field, numeric, descending) < 0; });
}

std::atomic<ResultForm> ResultOutput{ResultForm::kLines};

void ShowResults(int column) {
  std::vector<ResultLine> lines;
  {
    std::lock_guard<std::mutex> lock(ResultRowsMutex);
    if (!ResultRows || ResultRows->RowCount() == 0) return;
    const size_t n = ResultRows->RowCount();
    if (column >= 0 && column <= 2 && n > 1) {
      SortDescending = column == SortColumn && !SortDescending;
      SortColumn = column;
      SortResults(ResultRows.get(), column + 1, column == 2, SortDescending);
    }
    const ResultForm form = ResultOutput.load();
    std::string out = form == ResultForm::kLines ? "\nFound " + std::to_string(n) + " files in A not anywhere in B:\n\n"
                                                 : std::string();
    lines.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const ResultRow row(ResultRows->RowAt(i));
      const std::string full = row.FullPath();
      if (form == ResultForm::kNull) {
        out += full;
        out += '\0';
      } else {
        out += "FILEFOUND " + std::to_string(i) + ": \"" + EscapeName(full) + "\"\n";
      }
      if (out.size() > (1u << 16)) {
        WriteOut(out);
        out.clear();
      }
      lines.push_back({row.dirpath(), row.filename(), row.size()});
    }
    WriteOut(out);
  }
  WindowOps* window = ResultsWindow.load();
  if (window != nullptr) window->ShowResultRows(lines);
}

void RemoveResultRows(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(ResultRowsMutex);
  if (!ResultRows) return;
  std::set<std::string> gone(paths.begin(), paths.end());
  ResultRows->RemoveRows([&gone](const Row& row) { return gone.count(ResultRow(row).FullPath()) > 0; });
}

void ResetResultsForTest() {
  ResultsWindow = nullptr;
  std::lock_guard<std::mutex> lock(ResultRowsMutex);
  ResultRows.reset();
  SortColumn = -1;
  SortDescending = false;
}

}  // namespace varnotel
