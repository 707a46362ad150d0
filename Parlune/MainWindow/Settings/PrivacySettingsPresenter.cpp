// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/PrivacySettingsPresenter.hpp"

#include <QPointer>

namespace parlune {

// The properties read the controller on each call and nothing is cached, so every source only
// emits changed to make the view read again.
PrivacySettingsPresenter::PrivacySettingsPresenter(DictationController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  // The controller keeps this closure after the presenter is gone, so it checks the guarded
  // pointer first.
  controller_.addObserver([self = QPointer<PrivacySettingsPresenter>(this)] {
    if (self) emit self->changed();
  });
  auto* permissions = &controller_.permissions();
  connect(permissions, &PermissionsManager::microphoneGrantedChanged, this, &PrivacySettingsPresenter::changed);
  connect(permissions, &PermissionsManager::accessibilityGrantedChanged, this, &PrivacySettingsPresenter::changed);
  auto* history = &controller_.history();
  connect(history, &DictationHistory::isEnabledChanged, this, &PrivacySettingsPresenter::changed);
  connect(history, &DictationHistory::entriesChanged, this, &PrivacySettingsPresenter::changed);
  connect(&controller_.stats(), &DictationStats::daysChanged, this, &PrivacySettingsPresenter::changed);
}

bool PrivacySettingsPresenter::microphoneGranted() const { return controller_.permissions().microphoneGranted(); }
bool PrivacySettingsPresenter::accessibilityGranted() const { return controller_.permissions().accessibilityGranted(); }

// Puts the current hotkey's symbols into the sentence, so the text follows a change of hotkey.
QString PrivacySettingsPresenter::permissionsFooter() const {
  return QStringLiteral("The microphone hears you only while you dictate. Accessibility lets Parlune notice ") +
         QString::fromStdString(controller_.hotkey().symbols()) +
         QStringLiteral(" in any app and paste where your cursor is.");
}

bool PrivacySettingsPresenter::historyEnabled() const { return controller_.history().isEnabled(); }
// Reset is offered only once at least one dictation has been counted.
bool PrivacySettingsPresenter::canResetStats() const { return controller_.stats().totalDictations() > 0; }

// With three saved entries this reads "All 3 saved dictations will be deleted."
QString PrivacySettingsPresenter::historyOffMessage() const {
  return QStringLiteral("All %1 saved dictations will be deleted.").arg(controller_.history().entries().size());
}

void PrivacySettingsPresenter::requestMicrophone() { controller_.permissions().requestMicrophone(); }
void PrivacySettingsPresenter::requestAccessibility() { controller_.permissions().requestAccessibility(); }

// Turning history on takes effect at once; turning it off asks for confirmation when entries exist
// and goes straight through when the history is empty.
void PrivacySettingsPresenter::setHistoryEnabled(bool enabled) {
  auto& history = controller_.history();
  if (enabled) {
    history.setIsEnabled(true);
  } else if (!history.entries().empty()) {
    confirmingHistoryOff_ = true;
  } else {
    turnHistoryOff();
  }
  // The switch shows the history's value, also after a click it did not take.
  emit changed();
}

// Does nothing unless a confirmation is pending, so a late or repeated confirm deletes nothing.
void PrivacySettingsPresenter::confirmHistoryOff() {
  if (!confirmingHistoryOff_) return;
  confirmingHistoryOff_ = false;
  turnHistoryOff();
  emit changed();
}

// A failed switch-off shows the history's deletion error in the alert.
void PrivacySettingsPresenter::turnHistoryOff() {
  auto& history = controller_.history();
  if (!history.setIsEnabled(false)) alert(kHistoryFailed, history.deletionError());
}

// Ignored when there is nothing to reset or a confirmation is already open.
void PrivacySettingsPresenter::askStatsReset() {
  if (!canResetStats() || confirmingStatsReset_) return;
  confirmingStatsReset_ = true;
  emit changed();
}

void PrivacySettingsPresenter::confirmStatsReset() {
  if (!confirmingStatsReset_) return;
  confirmingStatsReset_ = false;
  auto& stats = controller_.stats();
  // A failed reset shows the stats' deletion error in the alert.
  if (!stats.reset()) alert(kStatsFailed, stats.deletionError());
  emit changed();
}

// Closes whichever confirmation is open, and emits only if one was.
void PrivacySettingsPresenter::dismissConfirmation() {
  if (!confirmingHistoryOff_ && !confirmingStatsReset_) return;
  confirmingHistoryOff_ = confirmingStatsReset_ = false;
  emit changed();
}

// A non-empty alert title is what marks an alert as showing.
void PrivacySettingsPresenter::alert(const char* title, const std::string& description) {
  alertTitle_ = QString::fromUtf8(title);
  alertMessage_ = QString::fromStdString(description);
  emit changed();
}

void PrivacySettingsPresenter::dismissAlert() {
  // Emits only when an alert was showing, since an empty title means there is none.
  if (alertTitle_.isEmpty()) return;
  alertTitle_.clear();
  alertMessage_.clear();
  emit changed();
}

}  // namespace parlune
