/*
 * Runs Xvfb with -displayfd 1, so the server writes the display number it chose as one line on its
 * standard output. start() reads that line into display_, and the destructor stops the server.
 * display() stays empty until start() succeeds.
 */
#pragma once

#include <QDeadlineTimer>
#include <QProcess>

#include <string>

namespace parlune::testing {

// A private X server on a display number it picks itself (-displayfd), for as long as the object lives.
class XvfbServer {
 public:
  ~XvfbServer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      // Asks Xvfb to end first, and kills it only if it has not exited within 10 s.
      if (!process_.waitForFinished(10000)) process_.kill();
    }
  }

  bool start() {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
    if (!process_.waitForStarted(30000)) return false;
    QDeadlineTimer deadline(60000);
    // Polls in 100 ms steps until a whole line has arrived, 60 s have passed or Xvfb has exited.
    while (!process_.canReadLine() && !deadline.hasExpired() && process_.state() == QProcess::Running)
      process_.waitForReadyRead(100);
    if (!process_.canReadLine()) return false;
    // A line "42\n" becomes ":42"; an empty line leaves just ":", so start() returns false.
    display_ = ":" + QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    return display_.size() > 1;
  }

  const std::string& display() const { return display_; }

 private:
  QProcess process_;
  std::string display_;
};

}  // namespace parlune::testing
