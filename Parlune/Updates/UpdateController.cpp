/*
 * Tracks the updater's progress for the update footer. start() routes the backend's three delegate
 * functions to the private handlers foundUpdate, willInstallOnQuit and finishedCycle, which then
 * drive the state. checkForUpdates marks a cycle as asked for by the user, so that finishedCycle
 * turns its outcome into a CheckResult; background cycles only log. Changes to the state or the
 * result call onChanged. The alive_ pointer is captured weakly in every callback and scheduled
 * task, so reports that arrive after destruction do nothing.
 */
#include "Parlune/Updates/UpdateController.hpp"

#include <QCoreApplication>

namespace parlune {

UpdateController::UpdateController(std::unique_ptr<Updater> updater, Scheduler& scheduler)
    : backend_(std::move(updater)), scheduler_(scheduler) {}

// Cancels any pending clearing of an up-to-date result; that task also checks alive_, which is
// destroyed with the controller.
UpdateController::~UpdateController() { clearResult_.cancel(); }

std::string UpdateController::currentVersion() {
  // Read once per process and cached; if no application object exists at the first call, the empty
  // string stays for the rest of the run.
  static const std::string version =
      QCoreApplication::instance() ? QCoreApplication::applicationVersion().toStdString() : std::string();
  return version;
}

void UpdateController::start() {
  // Without a backend, started_ and isAvailable_ stay false, so checkForUpdates stays a no-op.
  if (!backend_) return;
  // Once the controller is gone, lock() fails and late reports are dropped; in that case
  // willInstallUpdateOnQuit answers false.
  std::weak_ptr<char> weak = alive_;
  backend_->didFindValidUpdate = [this, weak](const std::string& version) {
    if (weak.lock()) foundUpdate(version);
  };
  backend_->willInstallUpdateOnQuit = [this, weak](const std::string& version, std::function<void()> install) {
    return weak.lock() ? willInstallOnQuit(version, std::move(install)) : false;
  };
  backend_->didFinishUpdateCycle = [this, weak](const std::optional<Updater::Error>& error) {
    if (weak.lock()) finishedCycle(error);
  };
  // A start error leaves started_ and isAvailable_ false. UnconfiguredUpdater, for example,
  // returns notConfigured, which is logged only at info level.
  if (auto error = backend_->start()) {
    // Without a feed the package manager updates the application; nothing failed.
    if (error->domain == Updater::errorDomain && error->code == Updater::notConfigured)
      logger_.info("Updater not started: " + error->description);
    else
      logger_.error("Updater failed to start: " + error->description);
    return;
  }
  started_ = true;
  isAvailable_ = true;
  if (onChanged) onChanged();
}

void UpdateController::checkForUpdates() {
  // Refuses a check before start, while a cycle is shown (checking, downloading or
  // readyToInstall), or while the backend runs its own session, so two cycles never overlap.
  if (!started_ || state_.kind != State::Kind::idle || backend_->sessionInProgress()) return;
  userInitiated_ = true;
  // Drops the previous result and its timeout, so the footer shows only the outcome of this check.
  clearResult_.cancel();
  lastCheckResult_.reset();
  setState({State::Kind::checking, {}});
  backend_->checkForUpdatesInBackground();
}

void UpdateController::foundUpdate(const std::string& version) { setState({State::Kind::downloading, version}); }

bool UpdateController::willInstallOnQuit(const std::string& version, std::function<void()> install) {
  logger_.info("Parlune " + version + " is ready to install");
  installNow_ = std::move(install);
  setState({State::Kind::readyToInstall, version});
  // The finishing cycle reports no result here; finishedCycle also returns early in
  // readyToInstall.
  userInitiated_ = false;
  return true;
}

void UpdateController::finishedCycle(const std::optional<Updater::Error>& error) {
  // The flag is read and cleared first, so every cycle end resets it, including the readyToInstall
  // case that returns next and keeps the pending install shown.
  const bool wasUserInitiated = userInitiated_;
  userInitiated_ = false;
  if (state_.kind == State::Kind::readyToInstall) return;
  setState({State::Kind::idle, {}});
  if (!error) return;
  // noUpdateFound is the ordinary "nothing new" answer, shown as up to date only when the user
  // asked.
  if (error->domain == Updater::errorDomain && error->code == Updater::noUpdateFound) {
    if (wasUserInitiated) setResult(CheckResult{CheckResult::Kind::upToDate, {}});
    return;
  }
  logger_.error("Update check failed: " + error->description);
  if (!wasUserInitiated) return;
  // Other errors are always logged but shown only for user checks; a cancelled installation counts
  // as up to date, not as failed.
  if (error->domain == Updater::errorDomain && error->code == Updater::installationCancelled)
    setResult(CheckResult{CheckResult::Kind::upToDate, {}});
  else
    setResult(CheckResult{CheckResult::Kind::failed, error->description});
}

void UpdateController::setResult(std::optional<CheckResult> result) {
  clearResult_.cancel();
  const bool upToDate = result && result->kind == CheckResult::Kind::upToDate;
  // Repeating the same result sends no onChanged, but the expiry timer restarts anyway.
  if (result != lastCheckResult_) {
    lastCheckResult_ = std::move(result);
    if (onChanged) onChanged();
  }
  // Only upToDate expires, clearing after resultLifetime (6 s); a failure stays until the next
  // check.
  if (!upToDate) return;
  clearResult_ = scheduler_.schedule(resultLifetime, [this, weak = std::weak_ptr<char>(alive_)] {
    if (!weak.lock()) return;
    lastCheckResult_.reset();
    if (onChanged) onChanged();
  });
}

void UpdateController::setState(State state) {
  // Equal kind and version mean no notification.
  if (state == state_) return;
  state_ = std::move(state);
  if (onChanged) onChanged();
}

}  // namespace parlune
