/*
 * Maps each sidebar section to its title and symbol name, and each settings tab to its lower-case
 * name, with a reverse lookup from name to tab. Each switch covers every enumerator; the empty
 * view after it is reached only for a value outside the enum.
 */
#include "Parlune/MainWindow/MainSection.hpp"

namespace parlune {

std::string_view mainSectionTitle(MainSection section) {
  switch (section) {
    case MainSection::home: return "Home";
    case MainSection::history: return "History";
    case MainSection::dictionary: return "Dictionary";
    case MainSection::snippets: return "Snippets";
    case MainSection::settings: return "Settings";
  }
  return {};
}

std::string_view mainSectionSymbol(MainSection section) {
  switch (section) {
    case MainSection::home: return "house";
    case MainSection::history: return "clock.arrow.circlepath";
    case MainSection::dictionary: return "character.book.closed";
    case MainSection::snippets: return "text.bubble";
    case MainSection::settings: return "gearshape";
  }
  return {};
}

std::string_view settingsTabName(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::general: return "general";
    case SettingsTab::shortcut: return "shortcut";
    case SettingsTab::models: return "models";
    case SettingsTab::privacy: return "privacy";
    case SettingsTab::about: return "about";
  }
  return {};
}

// Linear search over all tabs with an exact, case-sensitive comparison: "privacy" gives the
// privacy tab, while "Privacy" or any unknown text gives nullopt.
std::optional<SettingsTab> settingsTab(std::string_view name) {
  for (SettingsTab tab : kAllSettingsTabs) {
    if (settingsTabName(tab) == name) return tab;
  }
  return std::nullopt;
}

}  // namespace parlune
