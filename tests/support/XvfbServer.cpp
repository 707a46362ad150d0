/*
 * Starts an Xvfb child that reports its self-chosen display number through a pipe, and stops it on
 * destruction. stop sends SIGTERM, waits up to 10 s, then sends SIGKILL and waits again;
 * waitForExit polls waitpid every 5 ms, so the child is also reaped.
 */
#include "tests/support/XvfbServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/LaunchEnvironment.hpp"

namespace parlune::testing {
namespace {

bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped, which counts as exited.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void stop(pid_t pid) {
  // A pid_ of -1 means there is no child to stop.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitForExit(pid, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
    waitForExit(pid, std::chrono::seconds(10));
  }
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
  const std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) throw std::runtime_error("Xvfb is not installed (Debian package xvfb; run scripts/setup)");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // A test process that dies without its destructors must not leave a server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    // The write end's descriptor number becomes Xvfb's -displayfd argument; the descriptor stays
    // open across exec.
    const std::string fd = std::to_string(fds[1]);
    // Xvfb's own output goes to /dev/null so it does not mix into the test's.
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once Xvfb exits, ending the loop early
  // instead of waiting out the deadline.
  pid_ = pid;
  // Xvfb writes the display number and a newline once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each poll waits only for the time left, so all reads share one 60 s deadline; EINTR retries,
    // while a timeout, error or end of file stops reading.
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    stop(pid_);
    pid_ = -1;
    throw std::runtime_error("Xvfb did not start (no display number within 60 s)");
  }
  // For example, "1\n" read back gives the display ":1".
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { stop(pid_); }

}  // namespace parlune::testing
