/*
 * Tests HotkeyRecorderView, which turns modifier flag changes into a captured hotkey, using
 * synthetic keyboard events. The fixture sends flagsChanged events built from the one-side flag
 * sets in KeyFlags.hpp. It also sends keyDown events carrying whatever flags the view reports as
 * held. Results are observed through the callback given at construction, which appends each
 * finished value to a vector: a hotkey, or nothing on cancel. The cases cover how a press's peak
 * becomes the capture, when Use Shortcut is allowed, how problems and messages block it, and which
 * keycaps are shown.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Parlune/Hotkey/HotkeyRecorderView.hpp"
#include "tests/Parlune/Hotkey/KeyFlags.hpp"

namespace parlune {
namespace {

using namespace testflags;
using M = Hotkey::Modifiers;
using platform::KeyboardEventType;

constexpr int64_t kEsc = platform::keyCodes::escape;
constexpr int64_t kReturn = platform::keyCodes::returnKey;
// A key code that is neither a modifier nor Escape or Return, used to test keys the recorder must
// swallow.
constexpr int64_t kA = platform::keyCodes::otherBase + 38;

class HotkeyRecorderTest : public ::testing::Test {
 protected:
  void flags(std::initializer_list<uint64_t> sequence) {
    for (uint64_t f : sequence) view.handle({KeyboardEventType::flagsChanged, f, 0});
  }
  // Sends the key with the modifiers the view currently considers held, as a real key press would
  // arrive. Returns whether the view swallowed it.
  bool down(int64_t code) { return view.handle({KeyboardEventType::keyDown, view.heldFlags(), code}); }

  std::vector<std::optional<Hotkey>> finished;
  HotkeyRecorderView view{Hotkey(), [this](std::optional<Hotkey> h) { finished.push_back(h); }};
};

// The capture is the combination with the most keys held during one press, and it survives
// releasing them. Among equal sizes the later one wins. In the second case, Ctrl+Alt and then
// Ctrl+Shift are both two-key peaks, so Ctrl+Shift is captured.
TEST_F(HotkeyRecorderTest, PressCapturesItsLargestLatestCombination) {
  struct Case {
    const char* name;
    std::vector<uint64_t> flags;
    Hotkey captured;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"peak survives releasing keys one by one", {lCmd, lCmd | lShift, lCmd, 0}, Hotkey(M::command | M::shift), true},
      {"equal size: the later wins", {lCtrl, lCtrl | lOpt, lCtrl, lCtrl | lShift, 0}, Hotkey(M::control | M::shift), true},
      {"left control alone", {lCtrl, 0}, Hotkey(M::control, M::control), false},
      {"shift alone", {lShift, 0}, Hotkey(M::shift, M::shift), false},
      {"right command alone", {rCmd, 0}, Hotkey(M::command, {}, M::command), true},
      {"sides as held at the peak", {lCtrl, lCtrl | rOpt, 0}, Hotkey(M::control | M::option, M::control, M::option), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view per case keeps one case's capture from carrying into the next; no callback is
    // needed because nothing is finished.
    HotkeyRecorderView v(Hotkey(), {});
    for (uint64_t f : c.flags) v.handle({KeyboardEventType::flagsChanged, f, 0});
    EXPECT_EQ(v.captured(), c.captured);
    // After the final 0 flags no press is in progress, so no peak remains; only the capture does.
    EXPECT_FALSE(v.peak());
    // Usability follows the capture's own problem: left Ctrl alone and Shift alone have one, so
    // they cannot be used.
    EXPECT_EQ(v.canUseShortcut(), c.usable);
    EXPECT_EQ(v.problem(), c.captured.problem());
  }
}

// useShortcut does nothing while any key is held. After release it finishes with the capture.
// Holding keys again blocks it even though a valid capture still exists.
TEST_F(HotkeyRecorderTest, UseShortcutReturnsTheCapturedHotkeyOnlyWhenAllowed) {
  flags({rCmd});
  EXPECT_EQ(view.shown(), Hotkey(M::command, {}, M::command));
  view.useShortcut();
  EXPECT_TRUE(finished.empty()) << "nothing captured while the key is still down";
  flags({0});
  view.useShortcut();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], Hotkey(M::command, {}, M::command));

  flags({lCtrl | lOpt});
  EXPECT_FALSE(view.canUseShortcut()) << "keys held, even with a valid capture";
  EXPECT_TRUE(view.captured());
}

// A capture's fault is about a press that is over: the next press clears it while held.
TEST_F(HotkeyRecorderTest, CapturedProblemClearsWhileTheNextPressIsHeld) {
  flags({lShift, 0});
  ASSERT_EQ(view.problem(), "Shift on its own is used for typing capitals. Add another key.");
  // On a second press the problem reflects the combination now shown. Shift followed by Shift+Ctrl
  // shows Ctrl+Shift, which has no problem, so the earlier Shift fault is cleared.
  flags({lShift, lShift | lCtrl});
  EXPECT_EQ(view.shown(), Hotkey(M::control | M::shift));
  EXPECT_EQ(view.problem(), std::nullopt) << "a valid Ctrl+Shift is held";
  EXPECT_FALSE(view.canUseShortcut()) << "still held";
  flags({0});
  EXPECT_EQ(view.problem(), std::nullopt);
  EXPECT_TRUE(view.canUseShortcut());
  flags({lShift});
  EXPECT_EQ(view.problem(), std::nullopt) << "Shift held alone: nothing is captured of this press yet";
  flags({0});
  EXPECT_EQ(view.problem(), "Shift on its own is used for typing capitals. Add another key.");
}

// A non-modifier key pressed during a press is swallowed and sets a message, and nothing is
// captured while keys are held. After release the peak (left Super) is captured, but the message
// stays as the problem and blocks Use Shortcut until a new press clears it.
TEST_F(HotkeyRecorderTest, NonModifierKeyIsSwallowedAndBlocksUntilTheNextPress) {
  flags({lCmd});
  EXPECT_TRUE(down(kA));
  EXPECT_EQ(view.message(), "Only modifier keys can be used. Try holding just Ctrl, Alt, Shift or Super.");
  EXPECT_FALSE(view.captured());
  flags({0});
  EXPECT_EQ(view.captured(), Hotkey(M::command, M::command)) << "the peak is still captured";
  EXPECT_EQ(view.problem(), "Only modifier keys can be used. Try holding just Ctrl, Alt, Shift or Super.");
  EXPECT_FALSE(view.canUseShortcut());
  flags({rCmd, 0});
  EXPECT_FALSE(view.message());
  EXPECT_TRUE(view.canUseShortcut());
}

// With nothing held, Escape and Return are not swallowed and set no message. Return after a valid
// capture also passes through. Escape while Ctrl is held is swallowed and sets a message that
// outlives the release. Any other key is swallowed even with nothing held.
TEST_F(HotkeyRecorderTest, EscapeAndReturnPassOnlyWithNothingHeld) {
  EXPECT_FALSE(down(kEsc));
  EXPECT_FALSE(down(kReturn));
  EXPECT_FALSE(view.message());
  flags({rCmd, 0});
  EXPECT_FALSE(down(kReturn));
  EXPECT_TRUE(view.canUseShortcut()) << "Return goes on to Use Shortcut";
  flags({lCtrl});
  EXPECT_TRUE(down(kEsc));
  EXPECT_TRUE(view.message());
  flags({0});
  EXPECT_EQ(view.captured(), Hotkey(M::control, M::control)) << "the press's peak, still blocked by the message";
  EXPECT_TRUE(view.message());
  EXPECT_TRUE(down(kA)) << "any other key is swallowed even with nothing held";
}

// Both buttons report through the same callback in call order: reset finishes with the default
// hotkey, cancel with nothing.
TEST_F(HotkeyRecorderTest, ButtonsAndTexts) {
  view.resetToDefault();
  view.cancel();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0], Hotkey::defaultValue());
  EXPECT_EQ(finished[1], std::nullopt);
  EXPECT_EQ(view.resetTitle(), QString::fromUtf8("Reset to Ctrl+Alt"));
  EXPECT_EQ(view.hint(), QString::fromUtf8("Use modifier keys only: Ctrl, Alt, Shift or Super. Currently Ctrl+Alt."));
}

// Nothing is held or captured at first, so there are no caps. While keys are held, there is one
// cap per held key, named by its side and drawn pressed. Releasing left Ctrl leaves only the right
// Alt cap. After full release, the captured pair is shown again, unpressed.
TEST_F(HotkeyRecorderTest, ShownCapsAreDrawnPressedWhileHeld) {
  EXPECT_TRUE(view.shownKeycaps().isEmpty());
  flags({lCtrl, lCtrl | rOpt});
  auto caps = view.shownKeycaps();
  ASSERT_EQ(caps.size(), 2);
  EXPECT_EQ(caps[0].toMap()["symbol"].toString(), "Ctrl");
  EXPECT_EQ(caps[0].toMap()["name"].toString(), "left");
  EXPECT_TRUE(caps[0].toMap()["pressed"].toBool());
  EXPECT_EQ(caps[1].toMap()["symbol"].toString(), "Alt");
  EXPECT_EQ(caps[1].toMap()["name"].toString(), "right");
  flags({rOpt});
  caps = view.shownKeycaps();
  ASSERT_EQ(caps.size(), 1) << "shown follows what is held, not the peak";
  flags({0});
  caps = view.shownKeycaps();
  ASSERT_EQ(caps.size(), 2);
  EXPECT_FALSE(caps[0].toMap()["pressed"].toBool());
}

}  // namespace
}  // namespace parlune
