/*
 * Tests the Hotkey value type. It covers reading and writing through Settings as a JSON object of
 * three integer members, the problem text that rules a combination out, and the display forms:
 * symbols, spoken name and keycaps. It also covers building a hotkey from raw modifier flags and
 * checking held flags against one. A stored value that fails to parse, or names a hotkey with a
 * problem, falls back to the default. The Fn test also runs a HotkeyRecorderView to show that an
 * Fn capture is refused with the Fn reason.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Hotkey/Hotkey.hpp"
#include "Parlune/Hotkey/HotkeyRecorderView.hpp"
#include "tests/Parlune/Hotkey/KeyFlags.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using namespace testflags;
using M = Hotkey::Modifiers;

// Single-modifier bits. The JSON cases below show control as 1, option 2, shift 4, command 8 and
// fn 16; for example, Ctrl+Shift is stored as 5.
const M ctrl = M::control, opt = M::option, shift = M::shift, cmd = M::command, fnKey = M::fn;

TEST(Hotkey, StoredValueFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> data;  // nothing: key absent
    Hotkey expected;
  };
  const Hotkey def = Hotkey::defaultValue();
  // Malformed data, wrong member types and fractions fall back to the default. So do hotkeys that
  // have a problem: Shift alone, left Ctrl alone, no keys, Fn. Member order does not matter and
  // extra members are ignored. For example, modifiers 10 with leftOnly 2 and rightOnly 8 reads as
  // left Alt plus right Super.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, def},
      {"not JSON", "ctrl+alt", def},
      {"not an object", "[3,0,0]", def},
      {"member missing", R"({"modifiers":3,"leftOnly":0})", def},
      {"member not an integer", R"({"modifiers":"3","leftOnly":0,"rightOnly":0})", def},
      {"member a fraction", R"({"modifiers":3.5,"leftOnly":0,"rightOnly":0})", def},
      {"shift alone", R"({"modifiers":4,"leftOnly":0,"rightOnly":0})", def},
      {"left control alone", R"({"modifiers":1,"leftOnly":1,"rightOnly":0})", def},
      {"no keys", R"({"modifiers":0,"leftOnly":0,"rightOnly":0})", def},
      {"fn is never seen here", R"({"modifiers":16,"leftOnly":0,"rightOnly":0})", def},
      {"right control alone", R"({"modifiers":1,"leftOnly":0,"rightOnly":1})", Hotkey(ctrl, {}, ctrl)},
      {"command either side", R"({"rightOnly":0,"modifiers":8,"leftOnly":0})", Hotkey(cmd)},
      {"sides kept", R"({"modifiers":10,"leftOnly":2,"rightOnly":8})", Hotkey(opt | cmd, opt, cmd)},
      {"extra member ignored", R"({"modifiers":5,"leftOnly":0,"rightOnly":0,"x":1})", Hotkey(ctrl | shift)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary directory per case means nothing stored by an earlier case can be read back.
    testing::TempDir dir;
    Settings settings(dir / "settings.json");
    if (c.data) settings.set(settingKeys::dictationHotkey, SettingsData{*c.data});
    EXPECT_EQ(Hotkey::saved(settings), c.expected);
    if (c.data) {
      // Reading never rewrites the stored bytes, even when they are rejected.
      EXPECT_EQ(settings.get(settingKeys::dictationHotkey), SettingsData{*c.data}) << "stored data is left untouched";
    }
  }
}

// The same JSON stored as a plain string under the same key name is not read as data. The default
// results, although right Super alone would otherwise be accepted.
TEST(Hotkey, StoredAsTextInsteadOfDataIsIgnored) {
  testing::TempDir dir;
  Settings settings(dir / "settings.json");
  settings.set(Key<std::string>{settingKeys::dictationHotkey.name}, R"({"modifiers":8,"leftOnly":0,"rightOnly":8})");
  EXPECT_EQ(Hotkey::saved(settings), Hotkey::defaultValue());
}

// Members are written in a fixed order with no spaces. Left Ctrl plus right Super gives modifiers
// 9 (1 plus 8), leftOnly 1 and rightOnly 8. Reading back through a new Settings on the same file
// and through fromJson both give the same hotkey.
TEST(Hotkey, SaveWritesTheThreeMembersAsDataAndReadsBack) {
  testing::TempDir dir;
  Settings settings(dir / "settings.json");
  const Hotkey h(ctrl | cmd, ctrl, cmd);
  h.save(settings);
  const auto data = settings.get(settingKeys::dictationHotkey);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, R"({"modifiers":9,"leftOnly":1,"rightOnly":8})");
  EXPECT_EQ(Hotkey::saved(Settings(dir / "settings.json")), h);
  EXPECT_EQ(Hotkey::fromJson(nlohmann::json::parse(data->bytes)), h);
}

// Shift alone is refused whatever its side. A single Ctrl, Alt or Super restricted to the left
// gets the left-hand text. Either-side or right-only single keys and combinations pass. In the
// last case, a bit outside the named modifiers does not count as a second key, so it is still left
// Ctrl alone.
TEST(Hotkey, Problems) {
  const std::string leftTail = " key starts too many shortcuts on its own. Use the right-hand one or a combination.";
  const std::vector<std::pair<Hotkey, std::optional<std::string>>> cases = {
      {Hotkey(shift), "Shift on its own is used for typing capitals. Add another key."},
      {Hotkey(shift, shift), "Shift on its own is used for typing capitals. Add another key."},
      {Hotkey(ctrl, ctrl), "The left-hand Ctrl" + leftTail},
      {Hotkey(opt, opt), "The left-hand Alt" + leftTail},
      {Hotkey(cmd, cmd), "The left-hand Super" + leftTail},
      {Hotkey(ctrl), std::nullopt},
      {Hotkey(cmd, {}, cmd), std::nullopt},
      {Hotkey(ctrl | opt, ctrl | opt), std::nullopt},
      {Hotkey(shift | ctrl), std::nullopt},
      {Hotkey(M(64) | ctrl, ctrl), "The left-hand Ctrl" + leftTail},
  };
  for (const auto& [h, expected] : cases) {
    SCOPED_TRACE(h.symbols());
    EXPECT_EQ(h.problem(), expected);
  }
  // fn never reaches this desktop, alone or in a combination; the text says so.
  for (const Hotkey& h : {Hotkey(fnKey), Hotkey(fnKey | cmd)}) {
    ASSERT_TRUE(h.problem());
    EXPECT_NE(h.problem()->find("Fn key"), std::string::npos);
  }
}

// Symbols join keys with "+" and capitalised side prefixes. The spoken name joins with " + " and
// lower-case sides, and a single sided key reads as "the left Ctrl key". Each keycap carries its
// symbol, side name, modifier and side. An empty hotkey gives empty text and no caps, and the
// unnamed bit 32 is dropped, leaving Ctrl.
TEST(Hotkey, SymbolsSpokenNameAndKeycaps) {
  using Caps = std::vector<Hotkey::Keycap>;
  using S = Hotkey::Side;
  struct Case {
    Hotkey hotkey;
    std::string symbols;
    std::string spoken;
    Caps caps;
  };
  // Keys by this desktop's names: Ctrl, Alt, Shift, Super.
  const std::vector<Case> cases = {
      {Hotkey(ctrl | opt), "Ctrl+Alt", "Ctrl + Alt", {{"Ctrl", "", ctrl, {}}, {"Alt", "", opt, {}}}},
      {Hotkey(fnKey | cmd), "Fn+Super", "Fn + Super", {{"Fn", "", fnKey, {}}, {"Super", "", cmd, {}}}},
      {Hotkey(ctrl | opt, {}, ctrl | opt), "Right Ctrl+Right Alt", "right Ctrl + right Alt",
       {{"Ctrl", "right", ctrl, S::right}, {"Alt", "right", opt, S::right}}},
      {Hotkey(fnKey | opt, {}, opt), "Fn+Right Alt", "Fn + right Alt",
       {{"Fn", "", fnKey, {}}, {"Alt", "right", opt, S::right}}},
      {Hotkey(ctrl | cmd, ctrl, cmd), "Left Ctrl+Right Super", "left Ctrl + right Super",
       {{"Ctrl", "left", ctrl, S::left}, {"Super", "right", cmd, S::right}}},
      {Hotkey(cmd, {}, cmd), "Right Super", "the right Super key", {{"Super", "right", cmd, S::right}}},
      {Hotkey(ctrl, ctrl), "Left Ctrl", "the left Ctrl key", {{"Ctrl", "left", ctrl, S::left}}},
      {Hotkey(opt), "Alt", "Alt", {{"Alt", "", opt, {}}}},
      {Hotkey(fnKey), "Fn", "Fn", {{"Fn", "", fnKey, {}}}},
      {Hotkey(shift | cmd), "Shift+Super", "Shift + Super", {{"Shift", "", shift, {}}, {"Super", "", cmd, {}}}},
      // A key in both side sets counts as left.
      {Hotkey(ctrl | shift, ctrl | shift, shift), "Left Ctrl+Left Shift", "left Ctrl + left Shift",
       {{"Ctrl", "left", ctrl, S::left}, {"Shift", "left", shift, S::left}}},
      {Hotkey(M(0)), "", "", {}},
      {Hotkey(M(32 | 1)), "Ctrl", "Ctrl", {{"Ctrl", "", ctrl, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbols);
    EXPECT_EQ(c.hotkey.symbols(), c.symbols);
    EXPECT_EQ(c.hotkey.spokenName(), c.spoken);
    EXPECT_EQ(c.hotkey.keycaps(), c.caps);
  }
}

// A combination held entirely on the left comes back without sides. A single left key, or a mix of
// sides, keeps them, and Super held on both sides comes back right-only. No flags give nothing.
TEST(Hotkey, FromRawFlags) {
  const std::vector<std::pair<uint64_t, std::optional<Hotkey>>> cases = {
      {lCtrl | lOpt, Hotkey(ctrl | opt)},
      {lCtrl | rOpt, Hotkey(ctrl | opt, ctrl, opt)},
      {rCmd, Hotkey(cmd, {}, cmd)},
      {lCtrl, Hotkey(ctrl, ctrl)},
      {fn, Hotkey(fnKey)},
      {fn | lOpt, Hotkey(fnKey | opt)},
      {fn | rOpt, Hotkey(fnKey | opt, {}, opt)},
      {lCmd | rCmd, Hotkey(cmd, {}, cmd)},
      {0, std::nullopt},
      {platform::modifierFlags::leftControl, std::nullopt},  // a device bit alone names no key
  };
  for (const auto& [flags, expected] : cases) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(Hotkey::fromRawFlags(flags), expected);
  }
}

// Holding only keys the hotkey allows is false, and so is holding none of its keys (Ctrl+Alt
// against left Super). Holding one of its keys together with an extra key, or on a side it
// excludes, is true: right Super against left Super, or left Ctrl plus right Super against right
// Ctrl plus right Super.
TEST(Hotkey, PartOfOtherShortcut) {
  const Hotkey ctrlOpt(ctrl | opt);
  const Hotkey rightCmd(cmd, {}, cmd);
  const Hotkey leftCtrlRightCmd(ctrl | cmd, ctrl, cmd);
  const std::vector<std::tuple<Hotkey, uint64_t, bool>> cases = {
      {ctrlOpt, lCtrl, false},
      {ctrlOpt, lCtrl | lOpt, false},
      {ctrlOpt, rCtrl | lOpt, false},
      {ctrlOpt, lCtrl | lOpt | lCmd, true},
      {ctrlOpt, lCmd, false},
      {rightCmd, rCmd, false},
      {rightCmd, lCmd, true},
      {rightCmd, lCmd | rCmd, true},
      {rightCmd, rCmd | lShift, true},
      {leftCtrlRightCmd, lCtrl | rCmd, false},
      {leftCtrlRightCmd, rCtrl | rCmd, true},
  };
  for (const auto& [h, flags, expected] : cases) {
    SCOPED_TRACE(h.symbols() + " " + std::to_string(flags));
    EXPECT_EQ(h.isPartOfOtherShortcut(flags), expected);
  }
}

// A sided cap is pressed only by its side's flag, and an unsided cap by either side. The Fn cap
// matches the Fn flag despite its left side, since Fn carries no side bits.
TEST(Hotkey, KeycapPressed) {
  using S = Hotkey::Side;
  const Hotkey::Keycap rightCmd{"Super", "right", cmd, S::right};
  const Hotkey::Keycap anyCtrl{"Ctrl", "", ctrl, {}};
  const Hotkey::Keycap fnCap{"Fn", "", fnKey, S::left};
  EXPECT_TRUE(rightCmd.isPressed(rCmd));
  EXPECT_FALSE(rightCmd.isPressed(lCmd));
  EXPECT_TRUE(anyCtrl.isPressed(lCtrl));
  EXPECT_TRUE(anyCtrl.isPressed(rCtrl));
  EXPECT_FALSE(anyCtrl.isPressed(lOpt));
  EXPECT_TRUE(fnCap.isPressed(fn)) << "fn has no side bits, so its side is ignored";
}

// The keyboard keeps fn to itself on this desktop, so fn never reaches Parlune: every hotkey
// that needs it is refused with that reason, and the recorder shows the reason instead of a
// warning about what else fn does.
TEST(Hotkey, SystemUsesFunctionKeyHere) {
  // Every hotkey containing Fn gets the Fn reason. The recorder still captures a lone Fn press,
  // but shows that same reason instead of the Fn warning, and useShortcut finishes nothing.
  EXPECT_TRUE(Hotkey::systemUsesFunctionKey());
  for (const Hotkey& h : {Hotkey(fnKey), Hotkey(fnKey | ctrl), Hotkey(fnKey | cmd, {}, cmd)}) {
    SCOPED_TRACE(h.symbols());
    ASSERT_TRUE(h.problem());
    EXPECT_NE(h.problem()->find("Fn key is handled by the keyboard itself"), std::string::npos) << *h.problem();
  }
  std::vector<std::optional<Hotkey>> finished;
  HotkeyRecorderView view(Hotkey(), [&](std::optional<Hotkey> h) { finished.push_back(h); });
  view.handle({platform::KeyboardEventType::flagsChanged, fn, 0});
  view.handle({platform::KeyboardEventType::flagsChanged, 0, 0});
  EXPECT_EQ(view.captured(), Hotkey(fnKey));
  EXPECT_EQ(view.problem(), Hotkey(fnKey).problem());
  EXPECT_FALSE(view.showsFunctionKeyWarning());
  EXPECT_FALSE(view.canUseShortcut());
  view.useShortcut();
  EXPECT_TRUE(finished.empty());
}

}  // namespace
}  // namespace parlune
