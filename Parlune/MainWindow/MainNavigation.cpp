/*
 * Holds the current main section and settings tab, and emits a change signal only when a setter
 * actually changes the value. The int setters used by the views drop any index outside the enum's
 * range instead of casting it.
 */
#include "Parlune/MainWindow/MainNavigation.hpp"

namespace parlune {

MainNavigation::MainNavigation(QObject* parent) : QObject(parent) {}

void MainNavigation::setSection(MainSection section) {
  if (section == section_) return;
  section_ = section;
  emit sectionChanged();
}

void MainNavigation::setSettingsTab(SettingsTab tab) {
  if (tab == settingsTab_) return;
  settingsTab_ = tab;
  emit settingsTabChanged();
}

void MainNavigation::setSectionIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kAllMainSections.size())) return;
  setSection(static_cast<MainSection>(index));
}

void MainNavigation::setSettingsTabIndex(int index) {
  if (index < 0 || index >= static_cast<int>(kAllSettingsTabs.size())) return;
  setSettingsTab(static_cast<SettingsTab>(index));
}

// The tab is set before the section, so a listener on the section change already reads the privacy
// tab.
void MainNavigation::showPrivacySettings() {
  setSettingsTab(SettingsTab::privacy);
  setSection(MainSection::settings);
}

}  // namespace parlune
