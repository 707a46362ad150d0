#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/WindowManager.hpp"
#include "tests/support/XApplication.hpp"
#include "tests/support/XFocusProbe.hpp"
#include "tests/support/XKeyboard.hpp"
#include "tests/support/XTestPointer.hpp"

namespace parlune::testing {

// A window holding the X input focus on the program's X server, optionally under openbox, with
// XTest keys and clicks and a probe of the focus: what a floating panel is shown over, as it is
// over the application being dictated into.
class FocusedDesktopTest : public ::testing::Test {
 protected:
  void startDesktop(bool withWindowManager, FocusedWindow::Geometry geometry) {
    const std::string& display = XApplication::display;
    ASSERT_FALSE(display.empty()) << "no X server";
    if (withWindowManager) wm = std::make_unique<WindowManager>(display);
    target = std::make_unique<FocusedWindow>(display, geometry);
    probe = std::make_unique<XFocusProbe>(display);
    keyboard = std::make_unique<XTestKeyboard>(display);
    pointer = std::make_unique<XTestPointer>(display);
    ASSERT_EQ(probe->inputFocus(), target->window());
    activeBefore = probe->activeWindow();
    if (withWindowManager) {
      ASSERT_EQ(activeBefore, target->window());
    }
  }

  bool typedKeyArrives(KeySym key) {
    keyboard->press(key);
    keyboard->release(key);
    return target->waitForPress(key);
  }

  void expectFocusUntouched() {
    EXPECT_EQ(probe->inputFocus(), target->window());
    EXPECT_EQ(probe->activeWindow(), activeBefore);
  }

  std::unique_ptr<WindowManager> wm;
  std::unique_ptr<FocusedWindow> target;
  std::unique_ptr<XFocusProbe> probe;
  std::unique_ptr<XTestKeyboard> keyboard;
  std::unique_ptr<XTestPointer> pointer;
  std::optional<Window> activeBefore;
};

}  // namespace parlune::testing
