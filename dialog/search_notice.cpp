/*
 * Words the result of an ended search as a summary and a body, and hands them to the desktop's
 * notification service over the session bus. Send subscribes to the service's signals before it
 * makes its call, and the reply, which arrives later, brings the id that goes into shown_. Both
 * slots work from that set, so a click on another program's notification does not raise this
 * window.
 */
#include "dialog/search_notice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace varnotel {
namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";

QString Name(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Rounds to whole seconds before choosing the units, so 59,500 ms counts as 60 s and reads "1 min
// 0 s". From an hour on the seconds are dropped: 3,725,000 ms reads "1 h 2 min".
QString Duration(uint32_t milliseconds) {
  const uint32_t seconds = (milliseconds + 500) / 1000;
  if (seconds < 60) return QString("%1 s").arg(seconds);
  if (seconds < 3600) return QString("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
  return QString("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

}  // namespace

NoticeText SearchNoticeText(const SearchEnd& end) {
  const QString a = Name(end.folder_a);
  // One arg call fills all three places in a single pass, so a "%2" inside a folder name stays as
  // it is.
  const QString took = QString("The check of %1 against %2 took %3.").arg(a, Name(end.folder_b), Duration(end.milliseconds));
  // Tested before the count, because a count of zero proves nothing when some items were not read.
  if (!end.complete)
    return {"Varnotel: the check of " + a + " is incomplete",
            took + " Some items could not be read; the list may lack files. Click to see what was found."};
  if (end.missing == 0) return {"Varnotel: the files of " + a + " are all backed up", took};
  const QString files = end.missing == 1 ? QString("1 file of %1 is").arg(a)
                                         : QString("%1 files of %2 are").arg(end.missing).arg(a);
  return {"Varnotel: " + files + " in no backup", took + " Click to see the list."};
}

SearchNotice::SearchNotice(QWidget* window) : QObject(window), window_(window) {}

void SearchNotice::Send(const NoticeText& text) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  if (!listening_) {
    // A failed subscription leaves listening_ false, so the next Send tries again.
    listening_ = bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(ActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(NotificationClosed(uint, uint)));
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  const QVariantMap hints{{"desktop-entry", QString("varnotel")}};
  call << QString("Varnotel") << uint{0} << QString("varnotel") << text.summary << text.body
       << QStringList{"default", "Show the list"} << hints << int{-1};
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
    const QDBusPendingReply<uint> reply = *done;
    if (!reply.isError()) shown_.insert(reply.value());
    done->deleteLater();
  });
}

void SearchNotice::ActionInvoked(uint id, const QString& action) {
  if (!shown_.contains(id) || action != QLatin1String("default")) return;
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void SearchNotice::NotificationClosed(uint id, uint) { shown_.remove(id); }

}  // namespace varnotel
