// The dialog's window port: what the workers report reaches the window
// thread in batches, and what they ask of the window is answered there.
#include "dialog/main_dialog.h"
#include "platform/worker.h"
#include "dialog/dialog_parts.h"

#include <QThread>
#include <QTimer>

#include "window/control_ids.h"
#include "platform/mutex.h"

namespace varnotel {

bool HaveDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// ---------------------------------------------------------------------------
// Window operations

bool DialogWindowOps::RunOnWindowThread(const std::function<void()>& work) {
  if (closing_) return false;
  if (QThread::currentThread() == dialog_->thread()) {
    work();
    return true;
  }
  // The call is queued to the window thread and the worker waits on its own
  // condition, which closing releases: a worker never waits on a window
  // that is gone. Once closing, the queued call no longer touches work.
  auto call = std::make_shared<PendingCall>();
  QMetaObject::invokeMethod(
      dialog_,
      [this, call, &work] {
        {
          MutexLock lock(&pending_mutex_);
          if (closing_) return;
          call->running = true;
        }
        work();
        MutexLock lock(&pending_mutex_);
        call->ran = true;
        call->done = true;
        pending_done_.SignalAll();
      },
      Qt::QueuedConnection);
  // A call already running (a box waiting for its answer) is waited for
  // even when the dialog closes meanwhile: it still uses the caller's data.
  MutexLock lock(&pending_mutex_);
  while (!call->done && !(closing_ && !call->running)) pending_done_.Wait(&pending_mutex_);
  return call->ran;
}

void DialogWindowOps::MarkClosing() {
  MutexLock lock(&pending_mutex_);
  closing_ = true;
  pending_done_.SignalAll();
}

void DialogWindowOps::PostUpdate(const std::function<void()>& record) {
  // A worker of a search that a newer one has ended writes nothing more
  // into the window: its counters are gone from the moment of the new GO.
  if (closing_ || StopRequested()) return;
  bool post = false;
  {
    MutexLock lock(&updates_mutex_);
    record();
    post = !flush_posted_;
    flush_posted_ = true;
  }
  if (QThread::currentThread() == dialog_->thread()) {
    FlushUpdates();
  } else if (post) {
    // At most one repaint per interval however fast the workers write.
    QMetaObject::invokeMethod(
        dialog_, [this] { QTimer::singleShot(kUpdateIntervalMs, dialog_, [this] { FlushUpdates(); }); },
        Qt::QueuedConnection);
  }
}

void DialogWindowOps::FlushUpdates() {
  bool reset = false;
  std::map<int, std::string> fields;
  std::vector<std::string> lines;
  {
    MutexLock lock(&updates_mutex_);
    reset = reset_pending_;
    reset_pending_ = false;
    fields.swap(field_updates_);
    lines.swap(log_updates_);
    flush_posted_ = false;
  }
  if (closing_) return;
  if (reset) dialog_->ClearStatusFields();
  for (const auto& [id, text] : fields)
    dialog_->SetField(id, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (!lines.empty()) dialog_->AppendLog(lines);
}


void DialogWindowOps::SetProgressTitle(const std::string& phase) {
  PostUpdate([&]() REQUIRES(updates_mutex_) { field_updates_[kTitleUpdate] = phase; });
}

void DialogWindowOps::SetSearchSubject(const std::string& subject) {
  PostUpdate([&]() REQUIRES(updates_mutex_) { field_updates_[kSubjectUpdate] = subject; });
}

void DialogWindowOps::SearchEnded(const SearchEnd& end) {
  if (closing_) return;
  // Posted, not waited for: the search is over, and the window may be
  // showing a box of it.
  QMetaObject::invokeMethod(
      dialog_,
      [this, end] {
        if (!closing_) dialog_->NoteSearchEnded(end);
      },
      Qt::QueuedConnection);
}

void DialogWindowOps::SetFieldText(int control_id, const std::string& text) {
  PostUpdate([&]() REQUIRES(updates_mutex_) { field_updates_[control_id] = text; });
}

void DialogWindowOps::AppendLogBox(const std::string& line) {
  PostUpdate([&]() REQUIRES(updates_mutex_) { log_updates_.push_back(line); });
}

void DialogWindowOps::ResetStatusFields() {
  PostUpdate([&]() REQUIRES(updates_mutex_) {
    reset_pending_ = true;
    log_updates_.clear();
    for (int id : kScanStatusFields)
      field_updates_.erase(id);
  });
}

void DialogWindowOps::ClearResults() {
  RunOnWindowThread([&] { dialog_->ClearResultsList(); });
}

void DialogWindowOps::ShowResultRows(std::vector<ResultLine> rows) {
  RunOnWindowThread([&] { dialog_->FillResults(std::move(rows)); });
}

bool DialogWindowOps::IsFullChecksumsChecked() {
  bool checked = false;
  RunOnWindowThread([&] {
    auto* box = static_cast<QCheckBox*>(dialog_->Control(IDC_FULL_CHECKSUMS));
    checked = box->isChecked();
  });
  return checked;
}

std::string DialogWindowOps::GetDirectoryText(int control_id) {
  std::string text;
  RunOnWindowThread([&] {
    if (PathEdit* edit = dialog_->Path(control_id)) text = edit->Bytes();
  });
  return text;
}

std::vector<std::string> DialogWindowOps::GetExclusionPatterns(Side side) {
  std::vector<std::string> patterns;
  RunOnWindowThread([&] { patterns = dialog_->Exclusions()[SideIndex(side)]; });
  return patterns;
}

void DialogWindowOps::RequestClose() {
  RunOnWindowThread([&] { dialog_->reject(); });
}

void DialogWindowOps::RefreshLayout() {
  RunOnWindowThread([&] {
    dialog_->ApplyLayout();
    dialog_->update();
  });
}

// ---------------------------------------------------------------------------
// The dialog

}  // namespace varnotel
