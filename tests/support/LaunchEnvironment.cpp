/*
 * Builds the environment for a launched binary and starts it. The constructor creates the
 * temporary folders and records variable changes, entries() merges those changes over the test's
 * own environ, and spawn() forks and execs a program with that merged list. The free functions
 * find a program on PATH and reap children by polling waitpid until an exit or a deadline;
 * terminate escalates from SIGTERM to SIGKILL.
 */
#include "tests/support/LaunchEnvironment.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace parlune::testing {

LaunchEnvironment::LaunchEnvironment(const std::string& hubURL) {
  // create_directories leaves the mode to the umask, so the runtime folder is set to 0700 just
  // after.
  for (const auto& folder : {configHome(), dataHome(), cacheHome(), runtimeDir()})
    std::filesystem::create_directories(folder);
  ::chmod(runtimeDir().c_str(), 0700);
  set("HOME", home().string());
  set("XDG_CONFIG_HOME", configHome().string());
  set("XDG_DATA_HOME", dataHome().string());
  set("XDG_CACHE_HOME", cacheHome().string());
  set("XDG_RUNTIME_DIR", runtimeDir().string());
  set("REGISTRY_URL", hubURL);
  // Removed rather than left alone, so a value inherited from the test process never reaches the
  // child.
  unset("MODEL_REGISTRY_URL");
  set("QT_QPA_PLATFORM", "offscreen");
}

void LaunchEnvironment::writeSettings(const std::string& json) const {
  std::filesystem::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile()) << json;
}

std::vector<std::string> LaunchEnvironment::entries() const {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // A name listed in changes_, set or unset, drops the inherited entry: set ones are appended
    // below, and unset ones simply vanish.
    if (!changes_.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes_)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

pid_t LaunchEnvironment::spawn(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::filesystem::path>& output) const {
  // Everything the child needs is prepared here: between fork and exec only plain calls run.
  const std::vector<std::string> env = entries();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int outputFd = -1;
  if (output) {
    // O_CLOEXEC keeps this descriptor out of the exec'd program; the dup2 copies on stdout and
    // stderr do not carry the flag.
    outputFd = ::open(output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (outputFd < 0) throw std::runtime_error("cannot create " + output->string());
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come, so the child quits
    // at once.
    if (::getppid() != parent) ::_exit(127);
    if (outputFd >= 0) {
      ::dup2(outputFd, STDOUT_FILENO);
      ::dup2(outputFd, STDERR_FILENO);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (outputFd >= 0) ::close(outputFd);
  return pid;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element stands for the current folder, and the first executable candidate in
    // PATH order wins.
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A child ended by SIGTERM (15) yields 143. While it still runs, waitpid returns 0 and the
    // loop polls again.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (auto code = waitForExit(pid, std::chrono::seconds(30))) return *code;
  ::kill(pid, SIGKILL);
  // -1 when even SIGKILL has not been reaped after a further 30 seconds.
  return waitForExit(pid, std::chrono::seconds(30)).value_or(-1);
}

}  // namespace parlune::testing
