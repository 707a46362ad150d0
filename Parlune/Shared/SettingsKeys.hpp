#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlune {

// Bytes, stored as {"$data": "<base64>"} so that they never read back as text.
struct SettingsData {
  std::string bytes;
  bool operator==(const SettingsData&) const = default;
};

// Optional settings have no default: absent reads as nothing.
struct NoSettingDefault {};

template <class T>
struct SettingDefault {
  using type = T;
};
template <>
struct SettingDefault<std::string> {
  using type = std::string_view;
};
template <class T>
struct SettingDefault<std::optional<T>> {
  using type = NoSettingDefault;
};

// One setting: its name in the file, its type, and what it reads as while it is absent or
// stored with another type.
template <class T>
struct Key {
  using Value = T;
  std::string_view name;
  typename SettingDefault<T>::type fallback{};
};

// Settings named "<prefix><member>", one per member of a set (a destination, ...).
template <class T>
struct KeyFamily {
  using Value = T;
  std::string_view prefix;
  typename SettingDefault<T>::type fallback{};
};

// Every setting of the application. The names are those of users' files and never change.
namespace settingKeys {

// "system", "light" or "dark".
inline constexpr Key<std::string> appTheme{"appTheme", "system"};
// "bottom", "top" or "notch".
inline constexpr Key<std::string> hudPosition{"hudPosition", "bottom"};
// UTF-8 JSON {"modifiers", "leftOnly", "rightOnly"}; absent: the built-in hotkey.
inline constexpr Key<std::optional<SettingsData>> dictationHotkey{"dictationHotkey"};
inline constexpr Key<bool> handsFreeEnabled{"handsFreeEnabled", true};
// Seconds of silence that end a hands-free dictation; below 1, silence never does.
inline constexpr Key<int64_t> handsFreeSilenceStop{"handsFreeSilenceStop", 10};
inline constexpr Key<bool> historyEnabled{"historyEnabled", false};
inline constexpr Key<bool> onboardingCompleted{"onboardingCompleted", false};
inline constexpr Key<int64_t> launchHintsShown{"launchHintsShown", 0};
// The main window's frame, "x y width height", kept across launches.
inline constexpr Key<std::optional<std::string>> mainWindowFrame{"mainWindowFrame"};
// Absent: the system's default input.
inline constexpr Key<std::optional<std::string>> selectedInputDeviceUID{"selectedInputDeviceUID"};
// The statistics were filled from the history once.
inline constexpr Key<bool> statsImportedHistory{"statsImportedHistory", false};
inline constexpr Key<bool> soundCuesEnabled{"soundCuesEnabled", false};
// A sound-cue theme's raw value ("bell", "classic", ...); any other text reads as bell.
inline constexpr Key<std::string> soundCueTheme{"soundCueTheme", "bell"};
inline constexpr Key<bool> cleanupEnabled{"cleanupEnabled", true};
// "dictationModel" or "appleIntelligence".
inline constexpr Key<std::string> cleanupEngine{"cleanupEngine", "dictationModel"};
// The one-time cleanup migration has run (the engine was reset to the local model once).
inline constexpr Key<bool> tesselorMadeDefault{"tesselorMadeDefault", false};
// Cleanup settings of earlier versions; that migration removes them, nothing reads them.
inline constexpr Key<std::optional<std::string>> retiredClaudeModel{"claudeModel"};
inline constexpr Key<std::optional<std::string>> retiredKelvraMiniStyling{"kelvraMiniStyling"};
inline constexpr Key<std::optional<std::string>> retiredKelvraMiniMadeDefault{"kelvraMiniMadeDefault"};
// "tone.<destination>": "formal" or "casual"; absent: the destination's usual tone.
inline constexpr KeyFamily<std::optional<std::string>> tone{"tone."};

}  // namespace settingKeys
}  // namespace parlune
