// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/SettingsTabPresenters.hpp"

#include "Parlune/MainWindow/Settings/GeneralSettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/ModelsSettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/PrivacySettingsPresenter.hpp"
#include "Parlune/MainWindow/Settings/ShortcutSettingsPresenter.hpp"

namespace parlune {

// Each call builds a new presenter owned by `parent` through Qt's object tree. Only the General
// tab takes the workspace; the others take just the controller.
QObject* makeSettingsTabPresenter(SettingsTab tab, SettingsTabContext context, QObject* parent) {
  switch (tab) {
    case SettingsTab::general: return new GeneralSettingsPresenter(context.controller, context.workspace, parent);
    case SettingsTab::shortcut: return new ShortcutSettingsPresenter(context.controller, parent);
    case SettingsTab::models: return new ModelsSettingsPresenter(context.controller, parent);
    case SettingsTab::privacy: return new PrivacySettingsPresenter(context.controller, parent);
    // About has no presenter, so the switch falls through to the nullptr below, as does any value
    // outside the enum.
    case SettingsTab::about: break;
  }
  return nullptr;
}

}  // namespace parlune
