/*
 * Keeps what a window would show in memory behind one mutex, so that workers can write while
 * another thread reads. Getters return copies, so no reference into the guarded data outlives the
 * lock. Once closed_ is set, the WindowOps overrides drop writes and read as empty or false, while
 * the set-up and inspection methods still reach the kept contents.
 */
#include "window/headless_window.h"

#include <chrono>

#include "window/control_ids.h"

namespace varnotel {

void HeadlessWindow::SetFieldText(int control_id, const std::string& text) {
  MutexLock lock(&mutex_);
  if (!closed_) fields_[control_id] = text;
}

void HeadlessWindow::AppendLogBox(const std::string& line) {
  MutexLock lock(&mutex_);
  if (!closed_) AppendToLogBoxText(&log_box_, line);
}

void HeadlessWindow::ResetStatusFields() {
  MutexLock lock(&mutex_);
  if (closed_) return;
  log_box_.clear();
  // Directory texts share fields_ with the counters, so clearing the whole map here would lose
  // both paths.
  for (int id : kScanStatusFields)
    fields_[id].clear();
}

void HeadlessWindow::ClearResults() {
  MutexLock lock(&mutex_);
  if (!closed_) results_.clear();
}

void HeadlessWindow::ShowResultRows(std::vector<ResultLine> rows) {
  MutexLock lock(&mutex_);
  if (!closed_) results_ = std::move(rows);
}

bool HeadlessWindow::IsFullChecksumsChecked() {
  MutexLock lock(&mutex_);
  return !closed_ && full_checksums_;
}

std::string HeadlessWindow::GetDirectoryText(int control_id) {
  MutexLock lock(&mutex_);
  // Cut here too, since SetFieldText stores text of any length under any id. The lookup adds an
  // empty entry for an unset id, so even this read changes the map.
  return closed_ ? std::string() : LimitPathText(fields_[control_id]);
}

std::vector<std::string> HeadlessWindow::GetExclusionPatterns(Side side) {
  MutexLock lock(&mutex_);
  return closed_ ? std::vector<std::string>() : exclusion_patterns_[SideIndex(side)];
}

void HeadlessWindow::RequestClose() {
  MutexLock lock(&mutex_);
  // Nothing sets this back: a closed object stays closed.
  closed_ = true;
}

void HeadlessWindow::SetDirectoryText(int control_id, const std::string& text) {
  MutexLock lock(&mutex_);
  fields_[control_id] = LimitPathText(text);
}

void HeadlessWindow::SetFullChecksums(bool checked) {
  MutexLock lock(&mutex_);
  full_checksums_ = checked;
}

void HeadlessWindow::SetExclusionPatterns(Side side, const std::vector<std::string>& patterns) {
  MutexLock lock(&mutex_);
  exclusion_patterns_[SideIndex(side)] = patterns;
}

std::string HeadlessWindow::FieldText(int control_id) {
  MutexLock lock(&mutex_);
  return fields_[control_id];
}

std::string HeadlessWindow::LogBoxText() {
  MutexLock lock(&mutex_);
  return log_box_;
}

std::vector<ResultLine> HeadlessWindow::Results() {
  MutexLock lock(&mutex_);
  return results_;
}

}  // namespace varnotel
