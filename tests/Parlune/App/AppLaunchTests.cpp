#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/LaunchEnvironment.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The application starts (offscreen, so without a tray) in a profile of its own, keeps running,
// and quits cleanly with exit status 0 when asked to terminate. Only an onboarded profile fetches
// the speech model, and it fetches it from the loopback hub.
TEST(AppLaunch, StartsInItsOwnProfileAndQuitsCleanlyOnTerminate) {
  for (bool onboarded : {false, true}) {
    SCOPED_TRACE(onboarded);
    TestHubServer hub;
    LaunchEnvironment launch(hub.baseURL());
    if (onboarded) launch.writeSettings(R"({"onboardingCompleted": true})");
    const pid_t pid = launch.spawn(PARLUNE_EXECUTABLE);
    if (onboarded) {
      EXPECT_TRUE(hub.waitForRequests(1)) << "the model download goes to the test's hub";
    } else {
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_TRUE(hub.requests().empty()) << "nothing is downloaded before onboarding";
    }
    ASSERT_FALSE(waitForExit(pid, milliseconds(0))) << "application exited early";
    EXPECT_TRUE(std::filesystem::exists(launch.settingsFile())) << "the settings live in the test's profile";
    EXPECT_EQ(terminate(pid), 0);
  }
}

}  // namespace
}  // namespace parlune::testing
