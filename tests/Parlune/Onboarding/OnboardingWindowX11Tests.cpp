// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QQuickWindow>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Parlune/Onboarding/OnboardingWindowController.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"

#include <X11/Xutil.h>

namespace parlune::testing {
namespace {

[[maybe_unused]] const auto* const xApplication =
    ::testing::AddGlobalTestEnvironment(new XApplication("parlune_onboarding_window_x11_tests"));

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The guide has no minimise button and a fixed size: it asks the window manager for neither
// minimising nor maximising nor resizing, only for moving and closing, and at a size it cannot
// change; openbox then offers neither maximising nor resizing. (Openbox lists minimising for
// every window, whatever the window asks.)
TEST(OnboardingWindowUnderOpenbox, AsksForNeitherMinimiseNorMaximise) {
  ASSERT_FALSE(XApplication::display.empty()) << "no X server";
  WindowManager wm(XApplication::display);
  XFocusProbe probe(XApplication::display);
  GuideRig g;
  g.make(true);
  OnboardingWindowController guide(g.controller());
  guide.show();
  const Window window = guide.window()->winId();
  ASSERT_TRUE(probe.waitViewable(window));
  Display* x = probe.connection();

  // The Motif hints: flags, functions, decorations.
  constexpr unsigned long functionsGiven = 1, decorationsGiven = 2;
  constexpr unsigned long move = 4, minimise = 8, maximise = 16, close = 32;
  constexpr unsigned long minimiseButton = 32, maximiseButton = 64;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom motif = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  ASSERT_EQ(XGetWindowProperty(x, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  std::vector<unsigned long> hints;
  for (unsigned long i = 0; i < count && format == 32; ++i) hints.push_back(reinterpret_cast<unsigned long*>(data)[i]);
  if (data) XFree(data);
  ASSERT_GE(hints.size(), 3u) << "the window gives Motif hints";
  ASSERT_TRUE(hints[0] & functionsGiven);
  EXPECT_EQ(hints[1] & (minimise | maximise), 0u) << "functions " << hints[1];
  EXPECT_EQ(hints[1] & (move | close), move | close) << "functions " << hints[1];
  if (hints[0] & decorationsGiven) {
    EXPECT_EQ(hints[2] & (minimiseButton | maximiseButton), 0u) << "decorations " << hints[2];
  }

  XSizeHints size{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, window, &size, &supplied));
  ASSERT_TRUE((size.flags & PMinSize) && (size.flags & PMaxSize));
  EXPECT_EQ(size.min_width, 560);
  EXPECT_EQ(size.min_height, 480);
  EXPECT_EQ(size.max_width, size.min_width);
  EXPECT_EQ(size.max_height, size.min_height);

  std::vector<std::string> actions;
  ASSERT_TRUE(processEventsUntil([&] {
    actions = probe.atomNames(window, "_NET_WM_ALLOWED_ACTIONS");
    return has(actions, "_NET_WM_ACTION_CLOSE");
  })) << "the window manager lists what it offers";
  EXPECT_TRUE(has(actions, "_NET_WM_ACTION_MOVE"));
  for (const char* withheld : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
    EXPECT_FALSE(has(actions, withheld)) << withheld;
}

}  // namespace
}  // namespace parlune::testing
