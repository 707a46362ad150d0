#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "Parlune/App/TrayIcon.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT quit through the event loop, so shutdown runs the same way as
// the Quit item does.
void quitOnSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
    char c;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    app.quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onTerminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlune");
  QApplication::setOrganizationName("Parlune");
  QApplication::setQuitOnLastWindowClosed(false);
  quitOnSignals(app);

  QMenu menu;
  QAction* quit = menu.addAction(QObject::tr("Quit Parlune"));
  QObject::connect(quit, &QAction::triggered, &app, &QApplication::quit);

  QSystemTrayIcon tray(parlune::makeTrayIcon());
  tray.setToolTip("Parlune");
  tray.setContextMenu(&menu);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray.show();
  } else {
    std::fprintf(stderr, "Parlune: no system tray on this desktop; running without a tray icon\n");
  }
  return app.exec();
}
