// A stand-in for the desktop's file manager in Varnotel's dialog tests: it
// owns org.freedesktop.FileManager1 on the session bus and writes every URI
// that ShowItems receives, one a line, to the file named on its command
// line. It also creates "<file>.ready" once the name is owned.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QObject>
#include <QStringList>

class FileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManager(QString out) : out_(std::move(out)) {}

 public slots:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    Q_UNUSED(startup_id);
    QFile file(out_);
    if (!file.open(QIODevice::Append)) return;
    for (const QString& uri : uris) file.write(uri.toUtf8() + "\n");
  }

 private:
  QString out_;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc < 2) return 2;
  FileManager manager(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.FileManager1"))
    return 1;
  QFile ready(QString::fromLocal8Bit(argv[1]) + ".ready");
  ready.open(QIODevice::WriteOnly);
  ready.close();
  return application.exec();
}

#include "fake_file_manager.moc"
