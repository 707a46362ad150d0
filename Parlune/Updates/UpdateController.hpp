#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/Scheduler.hpp"

namespace parlune {

// The update machinery under the controller: it checks a feed, fetches and verifies an update
// and installs it at quit. Its three reports come back through the delegate functions.
class Updater {
 public:
  struct Error {
    std::string domain;
    int code = 0;
    std::string description;
  };
  static constexpr const char* errorDomain = "ParluneUpdaterErrorDomain";
  static constexpr int noUpdateFound = 1001;
  static constexpr int installationCancelled = 2001;
  // start()'s code when the installation names no feed: the normal case for a packaged install.
  static constexpr int notConfigured = 1;

  virtual ~Updater() = default;
  // An error when updates cannot run here.
  virtual std::optional<Error> start() = 0;
  virtual bool sessionInProgress() const = 0;
  virtual void checkForUpdatesInBackground() = 0;

  std::function<void(const std::string& version)> didFindValidUpdate;
  std::function<bool(const std::string& version, std::function<void()> installNow)> willInstallUpdateOnQuit;
  std::function<void(const std::optional<Error>&)> didFinishUpdateCycle;
};

// This installation has no update feed: the package manager updates the application.
class UnconfiguredUpdater final : public Updater {
 public:
  std::optional<Error> start() override {
    return Error{errorDomain, notConfigured, "Updates are not configured for this installation"};
  }
  bool sessionInProgress() const override { return false; }
  void checkForUpdatesInBackground() override {}
};

// The update footer's state: what the updater is doing and how the last check the user asked
// for ended. Main thread.
class UpdateController {
 public:
  struct State {
    enum class Kind { idle, checking, downloading, readyToInstall };
    Kind kind = Kind::idle;
    std::string version;
    bool operator==(const State&) const = default;
  };
  struct CheckResult {
    enum class Kind { upToDate, failed };
    Kind kind = Kind::upToDate;
    std::string message;
    bool operator==(const CheckResult&) const = default;
  };
  static constexpr auto resultLifetime = std::chrono::seconds(6);

  UpdateController(std::unique_ptr<Updater> updater, Scheduler& scheduler);
  ~UpdateController();

  void start();
  void checkForUpdates();

  const State& state() const { return state_; }
  const std::optional<CheckResult>& lastCheckResult() const { return lastCheckResult_; }
  bool isAvailable() const { return isAvailable_; }
  const std::function<void()>& installNow() const { return installNow_; }
  static std::string currentVersion();

  std::function<void()> onChanged;

 private:
  void foundUpdate(const std::string& version);
  bool willInstallOnQuit(const std::string& version, std::function<void()> install);
  void finishedCycle(const std::optional<Updater::Error>& error);
  void setResult(std::optional<CheckResult> result);
  void setState(State state);

  std::unique_ptr<Updater> backend_;
  Scheduler& scheduler_;
  State state_;
  std::optional<CheckResult> lastCheckResult_;
  bool isAvailable_ = false;
  bool started_ = false;
  std::function<void()> installNow_;
  bool userInitiated_ = false;
  Scheduler::Handle clearResult_;
  Logger logger_{"Updates"};
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
