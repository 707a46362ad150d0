#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <gtest/gtest.h>

#include "Sonalith/Shared/Environment.hpp"

#include <QApplication>

#include <cstdlib>

#include "Parlune/App/AppDelegate.hpp"

namespace parlune::testing {
namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "parlune_app_delegate_tests";
  static char* argv[] = {name, nullptr};
  static QApplication instance(argc, argv);
  return instance;
}

struct DelegateRig {
  ControllerRig rig;
  std::unique_ptr<AppDelegate> delegate;
  void make() {
    app();
    // The rig's make() fills the dependencies; the delegate builds the controller from them.
    rig.deps.settings = rig.settings.get();
    rig.deps.scheduler = &rig.scheduler;
    rig.deps.workspace = &rig.workspace;
    rig.deps.keyboardTap = &rig.tap;
    rig.deps.grants = [this] { return rig.grants; };
    rig.deps.loginItems = std::make_unique<MemoryLoginItems>();
    rig.deps.dataFolder = rig.dir.path();
    rig.deps.hudPanel = [this] { return std::make_unique<RecordingPanel>(rig.hud); };
    rig.deps.downloadCardPanel = [this] { return std::make_unique<RecordingCard>(rig.card); };
    rig.deps.applyTheme = [](AppTheme) {};
    delegate = std::make_unique<AppDelegate>(std::move(rig.deps), std::make_unique<UnconfiguredUpdater>());
  }
};

TEST(AppDelegateTest, StartsBeforeAndAfterOnboarding) {
  for (bool onboarded : {false, true}) {
    SCOPED_TRACE(onboarded);
    DelegateRig d;
    d.rig.settings->set(settingKeys::onboardingCompleted, onboarded);
    d.rig.grants = {false, true};
    d.make();
    d.delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(d.delegate->started());
    EXPECT_EQ(d.rig.speech->prepares, onboarded ? 1 : 0) << "no download before onboarding";
    EXPECT_EQ(d.delegate->controller().permissions().requestCount() > 0, onboarded)
        << "no permission request before onboarding";
    EXPECT_TRUE(d.delegate->controller().hotkeyAvailable());
    EXPECT_EQ(d.delegate->onboarding().isVisible(), !onboarded) << "the first-run guide opens only before onboarding";
  }
}

TEST(AppDelegateTest, ClosingTheWelcomeWindowCompletesTheFirstRun) {
  DelegateRig d;
  d.make();
  d.delegate->applicationDidFinishLaunching();
  d.delegate->onboarding().close();
  EXPECT_TRUE(d.rig.settings->get(settingKeys::onboardingCompleted));
  EXPECT_EQ(d.rig.speech->prepares, 1);
}

TEST(AppDelegateTest, TestHostOnlyAppliesTheTheme) {
  DelegateRig d;
  d.make();
  {
    sonalith::Environment::ScopedOverride env(std::map<std::string, std::string, std::less<>>{{"PARLUNE_TEST_HOST", "1"}});
    d.delegate->applicationDidFinishLaunching();
  }
  EXPECT_FALSE(d.delegate->started());
  EXPECT_EQ(d.rig.tap.startCount(), 0);
  EXPECT_EQ(d.rig.speech->prepares, 0);
}

}  // namespace
}  // namespace parlune::testing
