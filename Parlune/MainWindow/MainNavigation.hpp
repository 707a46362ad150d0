#pragma once

#include <QObject>

#include "Parlune/MainWindow/MainSection.hpp"

namespace parlune {

// Which section and which settings tab the main window shows. Lives as long as the window
// controller, so a reopened window shows what the closed one did; main thread only. Writing the
// value a field already holds notifies nobody.
class MainNavigation : public QObject {
  Q_OBJECT
  // The raw enum values, for the views.
  Q_PROPERTY(int section READ sectionIndex WRITE setSectionIndex NOTIFY sectionChanged)
  Q_PROPERTY(int settingsTab READ settingsTabIndex WRITE setSettingsTabIndex NOTIFY settingsTabChanged)

 public:
  explicit MainNavigation(QObject* parent = nullptr);

  MainSection section() const { return section_; }
  void setSection(MainSection section);
  SettingsTab settingsTab() const { return settingsTab_; }
  void setSettingsTab(SettingsTab tab);

  int sectionIndex() const { return static_cast<int>(section_); }
  void setSectionIndex(int index);
  int settingsTabIndex() const { return static_cast<int>(settingsTab_); }
  void setSettingsTabIndex(int index);

  // Ctrl+, : the settings on the tab last chosen there.
  Q_INVOKABLE void showSettings() { setSection(MainSection::settings); }
  // The history page's "Privacy Settings…": the privacy tab, then the settings section.
  Q_INVOKABLE void showPrivacySettings();

 signals:
  void sectionChanged();
  void settingsTabChanged();

 private:
  MainSection section_ = MainSection::home;
  SettingsTab settingsTab_ = SettingsTab::general;
};

}  // namespace parlune
