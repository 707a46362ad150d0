#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

// The environment of an application binary that a test launches: the test's own environment with
// HOME and the XDG folders (config, data, cache, runtime) moved into a fresh temporary folder, the
// model hub pointed at a loopback server and the offscreen platform, so a launch never reads or
// writes the developer's profile and never downloads from outside.
class LaunchEnvironment {
 public:
  // `hubURL`: the base address of the test's TestHubServer.
  explicit LaunchEnvironment(const std::string& hubURL);

  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path configHome() const { return home() / "config"; }
  std::filesystem::path dataHome() const { return home() / "data"; }
  std::filesystem::path cacheHome() const { return home() / "cache"; }
  // 0700, as a session's runtime folder is.
  std::filesystem::path runtimeDir() const { return home() / "runtime"; }
  // The application's settings file under configHome().
  std::filesystem::path settingsFile() const { return configHome() / "Parlune" / "settings.json"; }
  void writeSettings(const std::string& json) const;

  void set(const std::string& name, const std::string& value) { changes_[name] = value; }
  void unset(const std::string& name) { changes_[name] = std::nullopt; }
  // Every variable set (a value) or removed (nothing) on top of the test's environment.
  const std::map<std::string, std::optional<std::string>>& changes() const { return changes_; }
  // The whole environment, "NAME=value" each.
  std::vector<std::string> entries() const;

  // Starts `program` under this environment; its standard output and error go to `output` when
  // given. The child gets SIGTERM when the test process dies.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args = {},
              const std::optional<std::filesystem::path>& output = std::nullopt) const;

 private:
  TempDir dir_{"parlune-launch"};
  std::map<std::string, std::optional<std::string>> changes_;
};

// The full path of `name` on PATH, or empty when it is not installed.
std::string findProgram(const std::string& name);

// The exit code of the child `pid` (128 + the signal when a signal ended it), or nothing while it
// still runs after `limit`.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds limit);
// Sends SIGTERM and waits; SIGKILL if it has not ended after a grace period. The exit code as above.
int terminate(pid_t pid);

}  // namespace parlune::testing
