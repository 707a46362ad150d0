#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QPalette;

namespace parlune {

class Settings;

// The appearance of the application's windows: the desktop's, or forced light or dark.
enum class AppTheme { system, light, dark };

inline constexpr std::array<AppTheme, 3> allAppThemes = {AppTheme::system, AppTheme::light, AppTheme::dark};

std::string_view rawValue(AppTheme theme);
// Exactly the three raw strings; anything else gives no theme.
std::optional<AppTheme> appThemeFromRaw(std::string_view raw);
// The stored choice; unknown text reads as the setting's default.
AppTheme savedAppTheme(const Settings& settings);
void save(AppTheme theme, Settings& settings);
// Sets the application's palette: the desktop's own for system, a fixed light or dark one otherwise.
void apply(AppTheme theme);
// The fixed palette the dark theme sets.
QPalette darkPalette();

}  // namespace parlune
