#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace parlune {

class Settings;

// A set of modifier keys, stored as a signed 64-bit raw value. Bits outside the five
// members are kept but name no key.
struct HotkeyModifiers {
  int64_t rawValue = 0;

  constexpr HotkeyModifiers() = default;
  constexpr explicit HotkeyModifiers(int64_t raw) : rawValue(raw) {}

  static const HotkeyModifiers fn;
  static const HotkeyModifiers control;
  static const HotkeyModifiers option;
  static const HotkeyModifiers shift;
  static const HotkeyModifiers command;
  // The fixed order every list and text walks: fn, control, option, shift, command.
  static const std::array<HotkeyModifiers, 5> ordered;

  constexpr bool contains(HotkeyModifiers m) const { return (rawValue & m.rawValue) == m.rawValue; }
  constexpr bool intersects(HotkeyModifiers m) const { return (rawValue & m.rawValue) != 0; }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr HotkeyModifiers operator|(HotkeyModifiers m) const { return HotkeyModifiers(rawValue | m.rawValue); }
  constexpr HotkeyModifiers operator&(HotkeyModifiers m) const { return HotkeyModifiers(rawValue & m.rawValue); }
  constexpr bool operator==(const HotkeyModifiers&) const = default;

  // The members whose event-flag bit is set in `flags`.
  static HotkeyModifiers heldIn(uint64_t flags);
  // This single member's event-flag bit (0 for a set that is not one member).
  uint64_t eventFlag() const;
};


// The dictation hotkey: modifier keys only, each optionally pinned to its left-hand or
// right-hand key. A plain value; everything but saved(), save() and openKeyboardSettings()
// is a pure function of it. On this desktop option is Alt and command is Super.
class Hotkey {
 public:
  using Modifiers = HotkeyModifiers;

  enum class Side { left, right };
  static std::string_view rawValue(Side side) { return side == Side::left ? "left" : "right"; }
  static std::optional<Side> sideFromRawValue(std::string_view raw);

  // One key as a cap draws it: the key's one name ("Ctrl") and, under it, the side a sided
  // hotkey asks for ("left", "right"; empty otherwise).
  struct Keycap {
    std::string symbol;
    std::string name;
    Modifiers modifier;
    std::optional<Side> side;

    bool isPressed(uint64_t flags) const;
    bool operator==(const Keycap&) const = default;
  };

  Modifiers modifiers;
  Modifiers leftOnly;
  Modifiers rightOnly;

  constexpr Hotkey() : modifiers(3) {}
  constexpr Hotkey(Modifiers m, Modifiers left = {}, Modifiers right = {})
      : modifiers(m), leftOnly(left), rightOnly(right) {}
  bool operator==(const Hotkey&) const = default;

  // Control and option on either side.
  static constexpr Hotkey defaultValue() { return Hotkey(); }

  // The stored hotkey, or the default when it is missing, unreadable, has a problem or names
  // no key. Never fails; the stored data is left as it is.
  static Hotkey saved(const Settings& settings);
  static Hotkey saved();
  // Stores the value as UTF-8 JSON data (settingKeys::dictationHotkey).
  void save(Settings& settings) const;
  void save() const;

  // {"modifiers": m, "leftOnly": l, "rightOnly": r}; fromJson throws on anything else.
  nlohmann::ordered_json toJson() const;
  static Hotkey fromJson(const nlohmann::json& json);

  std::optional<std::string> problem() const;
  // Compact form for hints and menus: "Ctrl+Alt", "Right Super".
  std::string symbols() const;
  // Long form for sentences: "Ctrl + Alt", "the right Super key".
  std::string spokenName() const;
  // One cap per key: the key's label ("Ctrl") and its name ("left control").
  std::vector<Keycap> keycaps() const;

  // The hotkey that the keys held in `flags` form, or nothing when no modifier is held.
  static std::optional<Hotkey> fromRawFlags(uint64_t flags);
  // The hotkey's keys are all down, but with more keys or on the wrong side.
  bool isPartOfOtherShortcut(uint64_t flags) const;

  // Whether the system gives the fn key an action of its own. Always yes here: the keyboard
  // handles fn itself and never reports it to the desktop.
  static bool systemUsesFunctionKey();
  // Opens the desktop's keyboard settings when a known settings program is installed.
  static void openKeyboardSettings();

 private:
  std::vector<Modifiers> orderedKeys() const;
};

inline constexpr HotkeyModifiers HotkeyModifiers::fn{16};
inline constexpr HotkeyModifiers HotkeyModifiers::control{1};
inline constexpr HotkeyModifiers HotkeyModifiers::option{2};
inline constexpr HotkeyModifiers HotkeyModifiers::shift{4};
inline constexpr HotkeyModifiers HotkeyModifiers::command{8};
inline constexpr std::array<HotkeyModifiers, 5> HotkeyModifiers::ordered = {
    HotkeyModifiers{16}, HotkeyModifiers{1}, HotkeyModifiers{2}, HotkeyModifiers{4}, HotkeyModifiers{8}};

}  // namespace parlune

template <>
struct std::hash<parlune::Hotkey> {
  size_t operator()(const parlune::Hotkey& h) const noexcept {
    size_t seed = std::hash<int64_t>{}(h.modifiers.rawValue);
    for (int64_t v : {h.leftOnly.rawValue, h.rightOnly.rawValue})
      seed ^= std::hash<int64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};
