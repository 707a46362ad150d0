#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace parlune {

// The sidebar's sections, in the order they are listed.
enum class MainSection { home, history, dictionary, snippets, settings };

inline constexpr std::array kAllMainSections{MainSection::home, MainSection::history,
                                             MainSection::dictionary, MainSection::snippets,
                                             MainSection::settings};

std::string_view mainSectionTitle(MainSection section);
// The system symbol name drawn beside the title.
std::string_view mainSectionSymbol(MainSection section);

// The settings page's tabs, in the order of the tab bar.
enum class SettingsTab { general, shortcut, models, privacy, about };

inline constexpr std::array kAllSettingsTabs{SettingsTab::general, SettingsTab::shortcut,
                                             SettingsTab::models, SettingsTab::privacy,
                                             SettingsTab::about};

// "general", "shortcut", ...: the case name.
std::string_view settingsTabName(SettingsTab tab);
// The tab named so, or nothing for any other text.
std::optional<SettingsTab> settingsTab(std::string_view name);

}  // namespace parlune
