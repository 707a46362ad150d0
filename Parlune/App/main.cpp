// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/App/AppDelegate.hpp"
#include "Parlune/App/SingleInstance.hpp"
#include "Parlune/App/X11Session.hpp"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>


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
  // Said plainly before Qt would abort on a missing display.
  if (auto problem = parlune::x11SessionProblem()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlune");
  QApplication::setOrganizationName("Parlune");
  QApplication::setApplicationVersion(PARLUNE_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);

  // A second copy would start a second tray, a second keyboard tap and a second writer of every
  // store: it hands a reopen to the running one instead.
  parlune::SingleInstance instance;
  switch (instance.claim()) {
    case parlune::SingleInstance::Claim::handedOver: return 0;
    case parlune::SingleInstance::Claim::notAnswering:
      std::fprintf(stderr, "Parlune is already running but does not answer; quit it and start Parlune again.\n");
      return 1;
    case parlune::SingleInstance::Claim::primary:
    case parlune::SingleInstance::Claim::unguarded: break;
  }
  quitOnSignals(app);

  parlune::AppDelegate delegate(parlune::liveDependencies(), parlune::installedUpdater());
  instance.onMessage = [&delegate](const std::string& message) {
    if (message == parlune::SingleInstance::reopenMessage) delegate.reopen();
  };
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
  return app.exec();
}
