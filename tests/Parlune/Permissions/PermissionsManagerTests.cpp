/*
 * Tests a permissions manager that reads the microphone and accessibility grants through a reader
 * the test supplies and reports each change through two Qt signals and an onChange hook.
 * PermissionsRig writes every announcement, in order, into one list and counts the reads, so a
 * test can check both what was said and how often the grants were read. Time passes only when the
 * ManualScheduler advances, which places each poll to the millisecond. PermissionLines collects
 * the Permissions log lines for as long as it lives.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Parlune/Permissions/PermissionsManager.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;

// A manager over grants the test sets, with everything it announces in one list.
struct PermissionsRig {
  Grants grants;
  // Counts calls of the reader. The manager reads once when it is built, so a fresh rig already
  // holds 1: a single request later makes it 2.
  int reads = 0;
  ManualScheduler scheduler;
  std::vector<std::string> heard;
  std::unique_ptr<PermissionsManager> manager;

  // `initial` is what the manager reads at creation. A test then changes `grants` so that the next
  // read sees new values.
  explicit PermissionsRig(Grants initial = {}) : grants(initial) {
    manager = std::make_unique<PermissionsManager>(
        [this] {
          ++reads;
          return grants;
        },
        scheduler);
    QObject::connect(manager.get(), &PermissionsManager::microphoneGrantedChanged, [this] {
      // Also notes accessibility at the moment of the microphone signal. In "both lost" it still
      // reads on, which shows that accessibility is stored after the microphone is announced.
      heard.push_back(std::string("microphone ") + (manager->microphoneGranted() ? "on" : "off") +
                      (manager->accessibilityGranted() ? " (accessibility on)" : ""));
    });
    QObject::connect(manager.get(), &PermissionsManager::accessibilityGrantedChanged, [this] {
      heard.push_back(std::string("accessibility ") + (manager->accessibilityGranted() ? "on" : "off"));
    });
    manager->onChange = [this] { heard.push_back("onChange"); };
  }
};

// Lines of the permissions category written while it lives.
struct PermissionLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  PermissionLines() {
    // The sink may be called from other threads, hence the mutex. The destructor clears the sink
    // so that it no longer points into a destroyed object.
    Logger::setSinkForTesting([this](const Logger::Record& r) {
      std::lock_guard lock(mutex);
      if (r.category == "Permissions") lines.push_back(r.message);
    });
  }
  ~PermissionLines() { Logger::setSinkForTesting({}); }
};

TEST(PermissionsManager, TheGrantsAreReadAtCreationWithoutACallback) {
  int calls = 0;
  ManualScheduler scheduler;
  PermissionsManager manager([] { return Grants{true, false}; }, scheduler);
  manager.onChange = [&] { ++calls; };
  EXPECT_TRUE(manager.microphoneGranted());
  EXPECT_FALSE(manager.accessibilityGranted());
  // A refresh compares the fresh read with what was read at creation; identical grants run no
  // callback.
  manager.refresh();
  EXPECT_EQ(calls, 0) << "nothing changed since creation";
}

TEST(PermissionsManager, ARefreshAnnouncesEachChangedFlagAndRunsOnChangeOnce) {
  struct Case {
    const char* name;
    Grants before, after;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {true, true}, {true, true}, {}},
      {"microphone granted", {false, false}, {true, false}, {"microphone on", "onChange"}},
      {"accessibility lost", {true, true}, {true, false}, {"accessibility off", "onChange"}},
      // The microphone is stored and announced first, before accessibility is stored.
      {"both granted", {false, false}, {true, true}, {"microphone on", "accessibility on", "onChange"}},
      {"both lost", {true, true}, {false, false}, {"microphone off (accessibility on)", "accessibility off", "onChange"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rig, so the `before` grants are read at creation without being
    // announced.
    PermissionsRig rig(c.before);
    rig.grants = c.after;
    rig.manager->refresh();
    EXPECT_EQ(rig.heard, c.heard);
    EXPECT_EQ(rig.manager->microphoneGranted(), c.after.microphone);
    EXPECT_EQ(rig.manager->accessibilityGranted(), c.after.accessibility);
  }
}

TEST(PermissionsManager, MonitoringNoticesAChangeWithinASecondWithOneLoop) {
  PermissionsRig rig;
  rig.manager->startMonitoring();
  rig.manager->startMonitoring();
  // Discards the read made at creation so that only polls are counted.
  rig.reads = 0;
  rig.scheduler.advance(999ms);
  EXPECT_EQ(rig.reads, 0) << "the first poll comes a second after the start";
  rig.grants = {true, true};
  rig.scheduler.advance(1ms);
  // One read at the first second: if two loops ran, there would be 2.
  EXPECT_EQ(rig.reads, 1) << "a second start replaced the first loop";
  EXPECT_EQ(rig.heard, (std::vector<std::string>{"microphone on", "accessibility on", "onChange"}));
  rig.scheduler.advance(5s);
  // Five more seconds give one poll a second, so 1 + 5 = 6.
  EXPECT_EQ(rig.reads, 6);
  EXPECT_EQ(rig.heard.size(), 3u) << "unchanged polls announce nothing";

  rig.manager.reset();
  // Nothing may stay queued once the manager is gone, or the scheduler would later run a task for
  // a destroyed object.
  EXPECT_EQ(rig.scheduler.pendingCount(), 0u) << "polling ends with the manager";
}

TEST(PermissionsManager, RequestsReadTheGrantsAgainAndLogEachMissingPaneOnce) {
  PermissionLines log;
  PermissionsRig rig;
  rig.grants = {true, false};
  // The request reads again. Grants are now {true, false}, so only the microphone is announced.
  rig.manager->requestMicrophone();
  EXPECT_EQ(rig.heard, (std::vector<std::string>{"microphone on", "onChange"}));
  rig.manager->requestMicrophone();
  rig.manager->requestAccessibility();
  rig.manager->requestAccessibility();
  EXPECT_EQ(rig.manager->requestCount(), 4);
  {
    std::lock_guard lock(log.mutex);
    // Four requests are counted but only two lines are logged. The accessibility pane is logged
    // because accessibility is still off.
    ASSERT_EQ(log.lines.size(), 2u) << "one line per pane, however often it is asked for";
    EXPECT_NE(log.lines[0].find("Privacy_Microphone"), std::string::npos);
    EXPECT_NE(log.lines[1].find("Privacy_Accessibility"), std::string::npos);
  }

  // Trusted already: the request only reads again, and there is no pane to speak of.
  PermissionsRig trusted({true, true});
  trusted.manager->requestAccessibility();
  EXPECT_EQ(trusted.reads, 2);
  EXPECT_TRUE(trusted.heard.empty());
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
}  // namespace parlune
