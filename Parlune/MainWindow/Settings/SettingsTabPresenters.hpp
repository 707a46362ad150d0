#pragma once

#include "Parlune/MainWindow/MainSection.hpp"

class QObject;

namespace platform {
class Workspace;
}

namespace parlune {

class DictationController;

// What every settings tab is built over; both must outlive the tab.
struct SettingsTabContext {
  DictationController& controller;
  platform::Workspace& workspace;
};

// The presenter that qrc:/Parlune/MainWindow/Settings/<Name>Settings.qml draws as `presenter`,
// made anew on every visit of the tab; nullptr for the tabs without one (About).
QObject* makeSettingsTabPresenter(SettingsTab tab, SettingsTabContext context, QObject* parent);

}  // namespace parlune
