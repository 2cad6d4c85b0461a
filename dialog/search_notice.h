// The word at the end of a long search: a desktop notification through
// org.freedesktop.Notifications on the session bus. Clicking it (its
// "default" action) brings the window to the front.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QWidget>

#include "window/window_ops.h"

namespace varnotel {

// What the notification of an ended search says: its summary ("Varnotel:
// 3 files of Pictures are in no backup", "... all backed up", "...
// incomplete") and its body.
struct NoticeText {
  QString summary;
  QString body;
};
NoticeText SearchNoticeText(const SearchEnd& end);

class SearchNotice : public QObject {
  Q_OBJECT
 public:
  // window: raised when a notification sent here is clicked.
  explicit SearchNotice(QWidget* window);

  // Sends the notification and returns at once; without a session bus or
  // a notification service nothing is shown and nothing is said. Window
  // thread.
  void Send(const NoticeText& text);

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  QWidget* window_;
  QSet<uint> shown_;  // ids of the notifications sent here and not closed yet
  bool listening_ = false;
};

}  // namespace varnotel
