#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "Sonalith/Catalog/Repo.hpp"
#include "tests/Parlune/App/CrashedInstance.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/LaunchEnvironment.hpp"
#include "tests/support/TestHubServer.hpp"
#include "tests/support/XvfbServer.hpp"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// Whether a mapped top-level window with this title is on the display (no window manager runs,
// so top-level windows are the root's children).
bool windowShown(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool found = false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      char* name = nullptr;
      if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
          XFetchName(d, children[i], &name) && name)
        found = title == name;
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return found;
}

// The application starts (offscreen, so without a tray) in a profile of its own, keeps running,
// and quits cleanly with exit status 0 when asked to terminate. Only an onboarded profile fetches
// the speech model, and it fetches it from the loopback hub. A hub that never answers the speech
// model's listing, or (once the speech model is ready) the voice-activity detector's, does not hold
// the quit up.
TEST(AppLaunch, StartsInItsOwnProfileAndQuitsCleanlyOnTerminate) {
  const std::string vadListing = std::string(sonalith::Repo::vad.remotePath()) + "/tree/main";
  const struct {
    bool onboarded;
    std::string stalledListing;
    bool servesSpeechModel;
  } cases[] = {{false, "", false}, {true, "", false}, {true, "tree/main", false}, {true, vadListing, true}};
  for (const auto& c : cases) {
    const bool onboarded = c.onboarded;
    SCOPED_TRACE(::testing::Message() << "onboarded " << onboarded << ", stalled listing " << c.stalledListing);
    TestHubServer hub;
    if (c.servesSpeechModel)
      hub.setFolder(std::string(sonalith::Repo::parakeetV3.remotePath()),
                    testDataDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml");
    if (!c.stalledListing.empty()) hub.addFaults(c.stalledListing, {TestHubServer::Fault::slowFirstByte()});
    LaunchEnvironment launch(hub.baseURL());
    if (onboarded) launch.writeSettings(R"({"onboardingCompleted": true})");
    const pid_t pid = launch.spawn(PARLUNE_EXECUTABLE);
    if (onboarded) {
      EXPECT_TRUE(c.stalledListing.empty() ? hub.waitForRequests(1)
                                           : hub.waitForRequestsFor(c.stalledListing, 1, 120))
          << "the model download goes to the test's hub";
    } else {
      std::this_thread::sleep_for(milliseconds(1500));
      EXPECT_TRUE(hub.requests().empty()) << "nothing is downloaded before onboarding";
    }
    // The settings file appears once the delegate runs, after the signal handlers are in place;
    // on a loaded machine that can take longer than the wait above.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(launch.settingsFile()); }))
        << "the settings live in the test's profile";
    ASSERT_FALSE(waitForExit(pid, milliseconds(0))) << "application exited early";
    EXPECT_EQ(terminate(pid), 0);
    hub.releaseStalls();
  }
}

// One Parlune per session: a second launch hands a reopen to the running one and exits 0 before
// it builds anything (no second tray, keyboard tap or store writer); the running one opens its
// window. Leftovers of a crashed instance do not stand in the way.
TEST(AppLaunch, SecondLaunchReopensTheRunningOneAndExits) {
  const std::string window = "Parlune";
  const std::string launched = "no system tray on this desktop";
  for (bool crashedBefore : {false, true}) {
    SCOPED_TRACE(crashedBefore);
    XvfbServer x;
    TestHubServer hub;
    LaunchEnvironment launch(hub.baseURL());
    launch.set("DISPLAY", x.display());
    launch.set("QT_QPA_PLATFORM", "xcb");
    launch.unset("DBUS_SESSION_BUS_ADDRESS");
    launch.unset("AT_SPI_BUS_ADDRESS");
    // Onboarded: the launch opens the main window; the reopen must leave it the only one.
    launch.writeSettings(R"({"onboardingCompleted": true})");
    if (crashedBefore) leaveCrashedInstance(launch.runtimeDir() / "Parlune");

    const auto firstOutput = launch.home() / "first.txt";
    const pid_t first = launch.spawn(PARLUNE_EXECUTABLE, {}, firstOutput);
    ASSERT_TRUE(waitFor([&] { return readFile(firstOutput).find(launched) != std::string::npos; }))
        << "the first launch never finished: " << readFile(firstOutput);
    EXPECT_TRUE(waitFor([&] { return windowShown(x.display(), window); })) << "an onboarded launch opens the main window";

    const auto secondOutput = launch.home() / "second.txt";
    const pid_t second = launch.spawn(PARLUNE_EXECUTABLE, {}, secondOutput);
    const auto code = waitForExit(second, seconds(60));
    if (!code) terminate(second);
    ASSERT_TRUE(code) << "the second launch keeps running beside the first";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(readFile(secondOutput).find(launched), std::string::npos) << "the second launch started itself";

    EXPECT_TRUE(windowShown(x.display(), window)) << "the running one lost its window";
    EXPECT_FALSE(waitForExit(first, milliseconds(0))) << "the first launch ended";
    EXPECT_EQ(terminate(first), 0);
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
