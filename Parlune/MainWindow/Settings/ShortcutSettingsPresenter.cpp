// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/ShortcutSettingsPresenter.hpp"

#include <QPointer>

#include <algorithm>

#include "Parlune/Hotkey/HotkeyRecorderView.hpp"
#include "Parlune/MainWindow/Settings/GlobeKeyWarning.hpp"

namespace parlune {

// Zero reads "Never"; any other count is spelled out, e.g. 20 gives "After 20 seconds".
QString ShortcutSettingsPresenter::silenceTitle(int64_t seconds) {
  return seconds == 0 ? QStringLiteral("Never") : QStringLiteral("After %1 seconds").arg(seconds);
}

// Without an injected warning it makes its own, parented to the presenter so Qt deletes it with
// the presenter.
ShortcutSettingsPresenter::ShortcutSettingsPresenter(DictationController& controller, QObject* parent,
                                                     GlobeKeyWarning* warning)
    : QObject(parent), controller_(controller), warning_(warning ? warning : new GlobeKeyWarning({}, this)) {
  // The observer holds only a QPointer, so a notification arriving after the presenter is gone
  // does nothing.
  controller_.addObserver([self = QPointer<ShortcutSettingsPresenter>(this)] {
    if (self) emit self->changed();
  });
}

ShortcutSettingsPresenter::~ShortcutSettingsPresenter() {
  // Never leaves the monitor suspended, however the tab went.
  if (recorder_) recorder_->stopMonitoring();
  controller_.hotkeyMonitor().setIsSuspended(false);
}

QString ShortcutSettingsPresenter::hotkeySymbols() const { return QString::fromStdString(controller_.hotkey().symbols()); }
QObject* ShortcutSettingsPresenter::recorder() const { return recorder_.get(); }
QObject* ShortcutSettingsPresenter::globeWarning() const { return warning_; }

// Hidden while the recorder is open, and shown only when the hotkey's modifiers are exactly fn.
bool ShortcutSettingsPresenter::showsGlobeWarning() const {
  return !recorder_ && controller_.hotkey().modifiers == Hotkey::Modifiers::fn;
}

QString ShortcutSettingsPresenter::footer() const {
  return controller_.handsFreeEnabled()
             ? QStringLiteral("Hold the shortcut to talk and let go to paste, or tap it once to dictate hands-free. Esc cancels.")
             : QStringLiteral("Hold the shortcut to dictate, and let go to paste. Esc cancels.");
}

bool ShortcutSettingsPresenter::handsFreeEnabled() const { return controller_.handsFreeEnabled(); }

QStringList ShortcutSettingsPresenter::silenceTitles() const {
  QStringList titles;
  for (const auto seconds : silenceChoices) titles.append(silenceTitle(seconds));
  return titles;
}

// Looks the stored silence stop up among the choices: 10 seconds gives index 2, while a stored 15
// matches nothing and gives -1.
int ShortcutSettingsPresenter::silenceIndex() const {
  const auto it = std::find(silenceChoices.begin(), silenceChoices.end(), controller_.handsFreeSilenceStop());
  return it == silenceChoices.end() ? -1 : static_cast<int>(it - silenceChoices.begin());
}

// A second "Change…" while recording is ignored. The recorder's callback holds a QPointer, so an
// answer arriving after the presenter is gone is dropped.
void ShortcutSettingsPresenter::change() {
  if (recorder_) return;
  const QPointer<ShortcutSettingsPresenter> self(this);
  recorder_ = std::make_unique<HotkeyRecorderView>(controller_.hotkey(), [self](std::optional<Hotkey> hotkey) {
    if (self) self->finish(std::move(hotkey));
  });
  emit changed();
  controller_.hotkeyMonitor().setIsSuspended(true);
}

void ShortcutSettingsPresenter::finish(std::optional<Hotkey> hotkey) {
  // Stored again even when it is the same hotkey.
  if (hotkey) controller_.setHotkey(*hotkey);
  stopRecording();
}

void ShortcutSettingsPresenter::disappeared() { stopRecording(); }

// Resumes the monitor even when no recorder was open, so `disappeared()` always leaves it running.
void ShortcutSettingsPresenter::stopRecording() {
  if (recorder_) {
    recorder_->stopMonitoring();
    // The recorder may be calling us; it goes once its call has returned.
    recorder_.release()->deleteLater();
    emit changed();
  }
  controller_.hotkeyMonitor().setIsSuspended(false);
}

void ShortcutSettingsPresenter::setHandsFreeEnabled(bool enabled) {
  controller_.setHandsFreeEnabled(enabled);
  emit changed();
}

// Out-of-range indexes, and any pick while hands-free is off, are ignored; index 3 stores 20
// seconds.
void ShortcutSettingsPresenter::chooseSilence(int index) {
  if (index < 0 || index >= static_cast<int>(silenceChoices.size()) || !controller_.handsFreeEnabled()) return;
  controller_.setHandsFreeSilenceStop(silenceChoices[static_cast<size_t>(index)]);
  emit changed();
}

}  // namespace parlune
