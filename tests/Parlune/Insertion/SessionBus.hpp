#pragma once

#include <QDeadlineTimer>
#include <QProcess>

#include <string>

namespace parlune::testing {

// A private D-Bus session bus for as long as the object lives; services on it (the accessibility
// bus among them) are started on demand by the bus itself.
class SessionBus {
 public:
  ~SessionBus() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(10000)) process_.kill();
    }
  }

  bool start() {
    process_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!process_.waitForStarted(30000)) return false;
    QDeadlineTimer deadline(60000);
    while (!process_.canReadLine() && !deadline.hasExpired() && process_.state() == QProcess::Running)
      process_.waitForReadyRead(100);
    if (!process_.canReadLine()) return false;
    address_ = QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    return !address_.empty();
  }

  const std::string& address() const { return address_; }

 private:
  QProcess process_;
  std::string address_;
};

}  // namespace parlune::testing
