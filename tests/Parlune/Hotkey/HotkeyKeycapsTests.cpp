/*
 * Checks keycapList, which turns a hotkey and the held modifier flags into one map per key,
 * holding symbol, side name and pressed, for the views to draw.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include <string>
#include <vector>

#include "Parlune/Hotkey/HotkeyKeycaps.hpp"
#include "tests/Parlune/Hotkey/KeyFlags.hpp"

namespace parlune {
namespace {

using namespace testflags;
using M = Hotkey::Modifiers;

// Reads the pressed value of each cap in list order.
std::vector<bool> lit(const QVariantList& caps) {
  std::vector<bool> out;
  for (const auto& cap : caps) out.push_back(cap.toMap().value("pressed").toBool());
  return out;
}

// The caps the views draw: one per key in display order, lit by the held keys' side bits where
// the hotkey names a side and by either key where it does not.
TEST(HotkeyKeycaps, CapsLightForTheHeldKeysOnTheirSide) {
  // Here the second Hotkey argument names the keys wanted on the left and the third those wanted
  // on the right. A cap without a side lights for either side's bit, and a sided cap only for its
  // own. The plain command flag without a side bit lights nothing.
  struct Case {
    const char* name;
    Hotkey hotkey;
    uint64_t flags;
    std::vector<bool> pressed;
  };
  const std::vector<Case> cases = {
      {"nothing held", Hotkey(M::control | M::option), 0, {false, false}},
      {"either control, left held", Hotkey(M::control | M::option), lCtrl, {true, false}},
      {"either control, right held", Hotkey(M::control | M::option), rCtrl, {true, false}},
      {"both held", Hotkey(M::control | M::option), lCtrl | rOpt, {true, true}},
      {"right control wanted, left held", Hotkey(M::control, {}, M::control), lCtrl, {false}},
      {"right control wanted, right held", Hotkey(M::control, {}, M::control), rCtrl, {true}},
      {"left alt wanted, right held", Hotkey(M::option | M::shift, M::option), rOpt | lShift, {false, true}},
      {"other keys only", Hotkey(M::command), lShift | lOpt, {false}},
      {"no side bits, only the plain flag", Hotkey(M::command, {}, M::command),
       platform::modifierFlags::command, {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(lit(keycapList(c.hotkey, c.flags)), c.pressed) << c.name;
}

TEST(HotkeyKeycaps, EachCapCarriesItsSymbolAndName) {
  // Command wanted on the right shows as Super named right and lights from rCmd; control has no
  // side, so its name is empty.
  const auto caps = keycapList(Hotkey(M::control | M::command, {}, M::command), rCmd);
  ASSERT_EQ(caps.size(), 2);
  EXPECT_EQ(caps[0].toMap(), (QVariantMap{{"symbol", "Ctrl"}, {"name", ""}, {"pressed", false}}));
  EXPECT_EQ(caps[1].toMap(), (QVariantMap{{"symbol", "Super"}, {"name", "right"}, {"pressed", true}}));
}

}  // namespace
}  // namespace parlune
