#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LaunchEnvironment.hpp"
#include "tests/support/TestHubServer.hpp"

namespace parlune::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

// Without a display the application says it needs an X11 session and exits 1, rather than
// aborting inside Qt.
TEST(AppLaunch, WithoutAnXDisplayExitsWithAPlainMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> platform;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no DISPLAY", std::nullopt, std::nullopt, "DISPLAY is not set"},
      {"no DISPLAY, xcb asked for", std::nullopt, "xcb", "DISPLAY is not set"},
      {"display not reachable", ":65530", std::nullopt, "the X display \":65530\" cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHubServer hub;
    LaunchEnvironment launch(hub.baseURL());
    if (c.display) launch.set("DISPLAY", *c.display);
    else launch.unset("DISPLAY");
    if (c.platform) launch.set("QT_QPA_PLATFORM", *c.platform);
    else launch.unset("QT_QPA_PLATFORM");
    const auto output = launch.home() / "output.txt";
    const pid_t pid = launch.spawn(PARLUNE_EXECUTABLE, {}, output);
    const auto code = waitForExit(pid, seconds(60));
    if (!code) terminate(pid);
    ASSERT_TRUE(code) << "still running without a display";
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(readFile(output), "Parlune needs an X11 session, but " + c.why +
                                    ". Start Parlune from an X11 desktop session.\n");
  }
}

}  // namespace
}  // namespace parlune::testing
