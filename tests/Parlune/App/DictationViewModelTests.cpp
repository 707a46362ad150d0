/*
 * Checks that the dictation view model emits each property's change signal exactly when the value
 * changes, however the change arrives: a model setter, a controller setter, a callback from a
 * scripted component, the launch-at-login service or the update controller. SignalLog puts a
 * QSignalSpy on every signal the model class declares. Each case runs one action and compares the
 * set of signals fired with the expected set, and any signal that fires twice counts as a failure.
 * The cases share one model and run in order. The test ends by destroying the model first, to
 * check that listeners installed before it still receive callbacks.
 */
#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QSignalSpy>

#include <map>
#include <set>
#include <string>

#include "Parlune/App/DictationViewModel.hpp"
#include "Parlune/Updates/UpdateController.hpp"

namespace parlune::testing {
namespace {

// Does nothing by itself; the test drives update cycles by calling the callbacks the update
// controller installs on it.
struct ScriptedUpdater final : Updater {
  std::optional<Error> start() override { return std::nullopt; }
  bool sessionInProgress() const override { return false; }
  void checkForUpdatesInBackground() override {}
};

// Status changes only when no failure is set, and the failure text is returned either way, so a
// refused change leaves the status as it was.
struct SwitchableLoginItems final : LaunchAtLogin::Service {
  LaunchAtLogin::Status current = LaunchAtLogin::Status::notRegistered;
  std::optional<std::string> failure;
  LaunchAtLogin::Status status() const override { return current; }
  std::optional<std::string> registerApp() override {
    if (!failure) current = LaunchAtLogin::Status::enabled;
    return failure;
  }
  std::optional<std::string> unregisterApp() override {
    if (!failure) current = LaunchAtLogin::Status::notRegistered;
    return failure;
  }
};

// One spy per signal of the model, by name.
class SignalLog {
 public:
  explicit SignalLog(QObject& object) {
    // Reads the model class's own meta-object and starts at methodOffset, so inherited signals
    // such as QObject's destroyed are not spied.
    const QMetaObject& meta = DictationViewModel::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
      const QMetaMethod method = meta.method(i);
      // Keyed by name, so an overloaded signal keeps only the first overload's spy, because
      // emplace skips a key that already exists.
      if (method.methodType() == QMetaMethod::Signal)
        spies_.emplace(method.name().toStdString(), std::make_unique<QSignalSpy>(&object, method));
    }
  }
  // The signals that fired since the last call; each must have fired once.
  std::set<std::string> take() {
    std::set<std::string> fired;
    for (auto& [name, spy] : spies_) {
      // A signal emitted twice in one step is reported as a failure, but its name still goes into
      // the set only once.
      if (spy->count() > 1) ADD_FAILURE() << name << " fired " << spy->count() << " times";
      if (spy->count() > 0) fired.insert(name);
      // Clearing resets the count, so the next take sees only emissions that happen after this
      // call.
      spy->clear();
    }
    return fired;
  }

 private:
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

// Each property announces a change exactly when its value changed, whichever road the change
// took: a write through the model, a setter of the controller or a report of a component.
TEST(DictationViewModelTest, SignalsOnlyChangedValues) {
  using Event = HotkeyMonitor::Event;
  ControllerRig rig;
  auto loginItems = std::make_unique<SwitchableLoginItems>();
  auto* login = loginItems.get();
  rig.deps.loginItems = std::move(loginItems);
  DictationController& controller = rig.make();
  auto updater = std::make_unique<ScriptedUpdater>();
  auto* backend = updater.get();
  // Built on the rig's manual scheduler, so the result-expiry case can move time forward by hand.
  UpdateController updates(std::move(updater), rig.scheduler);
  // Set before the model: must still be called.
  int earlierLogin = 0, earlierUpdates = 0;
  // These listeners are installed before the model exists; the model must chain to them rather
  // than overwrite them, which is checked after the cases.
  controller.launchAtLogin().onChanged = [&] { ++earlierLogin; };
  updates.onChanged = [&] { ++earlierUpdates; };

  auto model = std::make_unique<DictationViewModel>(controller, updates);
  DictationViewModel& vm = *model;
  // The spies attach after construction, so anything emitted while the model was being built is
  // not logged.
  SignalLog log(vm);

  struct Case {
    const char* what;
    std::function<void()> act;
    std::set<std::string> fired;
  } cases[] = {
      {"hands-free set to what it is", [&] { vm.setHandsFreeEnabled(true); }, {}},
      {"hands-free off", [&] { vm.setHandsFreeEnabled(false); }, {"handsFreeEnabledChanged"}},
      {"silence stop set to what it is", [&] { vm.setHandsFreeSilenceStop(10); }, {}},
      {"silence stop through the controller", [&] { controller.setHandsFreeSilenceStop(4); },
       {"handsFreeSilenceStopChanged"}},
      {"the same hotkey again", [&] { controller.setHotkey(controller.hotkey()); }, {}},
      {"another hotkey", [&] { controller.setHotkey(Hotkey(Hotkey::Modifiers::command)); }, {"hotkeyChanged"}},
      {"a press becomes a dictation", [&] { rig.events({Event::pressed, Event::activated}); }, {"statusChanged"}},
      {"cancelled", [&] { rig.events({Event::cancelled}); }, {"statusChanged"}},
      {"the speech model starts downloading",
       [&] {
         rig.speech->current = ModelState::downloading();
         rig.speech->onStateChanged();
       },
       {"speechModelStateChanged"}},
      {"first progress",
       [&] {
         // Already downloading, so moving to 0.25 changes only the progress, not the state.
         rig.speech->current = ModelState::downloading(0.25);
         rig.speech->onStateChanged();
       },
       {"downloadProgressChanged"}},
      {"the same progress again", [&] { rig.speech->onStateChanged(); }, {}},
      {"the download fails",
       [&] {
         // Failing changes the state and clears the progress, so both signals fire; the checks
         // below expect the progress to be invalid.
         rig.speech->current = ModelState::failed("disk full");
         rig.speech->onStateChanged();
       },
       {"speechModelStateChanged", "downloadProgressChanged"}},
      {"a second microphone",
       [&] {
         rig.devices->devices.push_back({8, "uid-8", "Headset"});
         rig.devices->onChanged();
       },
       {"inputDevicesChanged"}},
      {"the default moves to it",
       [&] {
         // Only the default changes; the device list is the same, so its signal must stay quiet.
         rig.devices->defaultDevice = dictation::InputDevice{8, "uid-8", "Headset"};
         rig.devices->onChanged();
       },
       {"defaultInputDeviceChanged"}},
      {"a device chosen", [&] { vm.setSelectedDeviceUID("uid-7"); }, {"selectedDeviceUIDChanged"}},
      {"the same device chosen again", [&] { vm.setSelectedDeviceUID("uid-7"); }, {}},
      {"launch at login on", [&] { vm.setLaunchAtLogin(true); }, {"launchAtLoginChanged"}},
      {"turning it off is refused",
       [&] {
         // The failure is set before the call, so switching off is refused: the value stays on and
         // only the error signal fires.
         login->failure = "read-only folder";
         vm.setLaunchAtLogin(false);
       },
       {"launchAtLoginErrorChanged"}},
      {"the updater starts", [&] { updates.start(); }, {"updatesAvailableChanged"}},
      {"a check", [&] { updates.checkForUpdates(); }, {"updateStateChanged"}},
      {"nothing found",
       [&] { backend->didFinishUpdateCycle(Updater::Error{Updater::errorDomain, Updater::noUpdateFound, "none"}); },
       {"updateStateChanged", "lastCheckResultChanged"}},
      {"the result expires", [&] { rig.scheduler.advance(UpdateController::resultLifetime); },
       {"lastCheckResultChanged"}},
      {"an update is ready", [&] { backend->willInstallUpdateOnQuit("2.0", [] {}); },
       {"updateStateChanged", "canInstallNowChanged"}},
  };
  // Each expectation depends on the state the earlier cases left behind, so reordering the cases
  // changes what is expected.
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(log.take(), c.fired) << c.what;
  }

  // The final values reflect the whole sequence: idle after the cancel, the failed download and
  // the ready update.
  EXPECT_EQ(vm.status(), "idle");
  EXPECT_EQ(vm.hotkeySymbols(), QString::fromStdString(Hotkey(Hotkey::Modifiers::command).symbols()));
  EXPECT_EQ(vm.speechModelState(), "failed");
  EXPECT_EQ(vm.speechModelMessage(), "disk full");
  // The failure cleared the progress, so the property is an invalid QVariant, not zero.
  EXPECT_FALSE(vm.downloadProgress().isValid());
  EXPECT_EQ(vm.inputDevices().size(), 2);
  EXPECT_EQ(vm.defaultInputDevice().toMap().value("uid").toString(), "uid-8");
  EXPECT_EQ(rig.devices->selected, std::optional<std::string>("uid-7"));
  EXPECT_TRUE(vm.launchAtLogin());
  EXPECT_EQ(vm.launchAtLoginError(), "read-only folder");
  EXPECT_EQ(vm.updateState(), "readyToInstall");
  EXPECT_EQ(vm.updateVersion(), "2.0");

  EXPECT_GT(earlierLogin, 0) << "the login item's earlier listener was replaced";
  EXPECT_GT(earlierUpdates, 0) << "the updater's earlier listener was replaced";

  // Gone before the controller: the components' callbacks still reach the earlier listeners.
  model.reset();
  const int loginBefore = earlierLogin;
  // A controller change after the model is gone must not reach into the destroyed model.
  controller.setHandsFreeEnabled(true);
  controller.launchAtLogin().onChanged();
  // The earlier listener runs exactly once per callback, with no model in between.
  EXPECT_EQ(earlierLogin, loginBefore + 1);
}

}  // namespace
}  // namespace parlune::testing
