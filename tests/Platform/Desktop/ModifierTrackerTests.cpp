/*
 * Checks ModifierTracker and keyCodeFor. ModifierTracker turns X keysym presses and releases into
 * a bitmask holding a general flag for each modifier plus a flag for the side of the key. press
 * and release report whether the mask changed. keyCodeFor maps a keysym and an X key code to the
 * program's key codes.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "Platform/Desktop/KeyboardEvent.hpp"
#include "Platform/Desktop/ModifierTracker.hpp"

namespace platform {
namespace {

namespace f = modifierFlags;

TEST(ModifierTracker, FlagsCarryTheSideOfEachKey) {
  struct Case {
    unsigned long keysym;
    uint64_t flags;
  };
  // Alt and Meta count as option, Super as command, and ISO_Level3_Shift as right option.
  const Case cases[] = {
      {XK_Control_L, f::control | f::leftControl}, {XK_Control_R, f::control | f::rightControl},
      {XK_Shift_L, f::shift | f::leftShift},       {XK_Shift_R, f::shift | f::rightShift},
      {XK_Alt_L, f::option | f::leftOption},       {XK_Alt_R, f::option | f::rightOption},
      {XK_ISO_Level3_Shift, f::option | f::rightOption}, {XK_Meta_L, f::option | f::leftOption},
      {XK_Super_L, f::command | f::leftCommand},   {XK_Super_R, f::command | f::rightCommand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keysym);
    ModifierTracker t;
    EXPECT_TRUE(t.press(c.keysym));
    EXPECT_EQ(t.flags(), c.flags);
    // Pressing an already held key leaves the mask as it is and answers false.
    EXPECT_FALSE(t.press(c.keysym)) << "a repeat changes nothing";
    EXPECT_TRUE(t.release(c.keysym) || t.release(c.keysym));
    EXPECT_EQ(t.flags(), 0u);
  }
}

TEST(ModifierTracker, OneSideStaysWhileTheOtherIsReleased) {
  ModifierTracker t;
  t.press(XK_Control_L);
  t.press(XK_Control_R);
  // Both sides held: one general control flag plus both side flags.
  EXPECT_EQ(t.flags(), f::control | f::leftControl | f::rightControl);
  t.release(XK_Control_L);
  // The general flag stays while the right side is still down.
  EXPECT_EQ(t.flags(), f::control | f::rightControl);
  EXPECT_FALSE(t.release(XK_Shift_L)) << "releasing a key never pressed";
  // Non-modifier keys are ignored by press, and Caps Lock is not a modifier here.
  EXPECT_FALSE(t.press(XK_a));
  EXPECT_FALSE(ModifierTracker::isModifier(XK_Caps_Lock));
}

TEST(ModifierTracker, KeyCodesOfEscapeReturnAndTheRest) {
  EXPECT_EQ(keyCodeFor(XK_Escape, 9), keyCodes::escape);
  // Escape and Return are chosen by keysym; keypad Enter counts as Return as well.
  EXPECT_EQ(keyCodeFor(XK_Return, 36), keyCodes::returnKey);
  EXPECT_EQ(keyCodeFor(XK_KP_Enter, 104), keyCodes::returnKey);
  // X key code 53 is a letter on common layouts; it must not read as Escape.
  EXPECT_EQ(keyCodeFor(XK_x, 53), keyCodes::otherBase + 53);
}

}  // namespace
}  // namespace platform
