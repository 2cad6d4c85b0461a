// A stand-in for the desktop's notification service in Varnotel's dialog
// tests: it owns org.freedesktop.Notifications on the session bus and
// writes each notification it gets (summary, a tab, the body, a tab, the
// actions joined by ',') as a line to the file named on its command line.
// With --click it then answers each one as a user's click would, with
// ActionInvoked(id, "default"). It creates "<file>.ready" once the name
// is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  Notifications(QString out, bool click) : out_(std::move(out)), click_(click) {}

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
    Q_UNUSED(app_name);
    Q_UNUSED(replaces_id);
    Q_UNUSED(app_icon);
    Q_UNUSED(hints);
    Q_UNUSED(expire_timeout);
    const uint id = ++last_id_;
    QFile file(out_);
    if (file.open(QIODevice::Append)) file.write((summary + "\t" + body + "\t" + actions.join(',') + "\n").toUtf8());
    if (click_) QTimer::singleShot(100, this, [this, id] { emit ActionInvoked(id, "default"); });
    return id;
  }
  QStringList GetCapabilities() { return {"actions", "body"}; }
  void CloseNotification(uint id) { emit NotificationClosed(id, 3); }

 signals:
  void ActionInvoked(uint id, const QString& action_key);
  void NotificationClosed(uint id, uint reason);

 private:
  QString out_;
  bool click_;
  uint last_id_ = 41;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc < 2) return 2;
  const bool click = argc > 2 && QString(argv[2]) == "--click";
  Notifications service(QString::fromLocal8Bit(argv[1]), click);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/Notifications", &service,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService("org.freedesktop.Notifications"))
    return 1;
  QFile ready(QString::fromLocal8Bit(argv[1]) + ".ready");
  ready.open(QIODevice::WriteOnly);
  ready.close();
  return application.exec();
}

#include "fake_notifications.moc"
