// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/Onboarding/OnboardingFlow.hpp"

#include <QPointer>

#include "Parlune/Hotkey/HotkeyKeycaps.hpp"
#include "Parlune/Onboarding/ModelRow.hpp"
#include "Parlune/Onboarding/PracticeStepModel.hpp"

namespace parlune {

// Practice falls out of the switch to "Done" with finish. Permissions says "Continue" only with
// both grants. The model step says "Skip for Now" while the speech model is still idle.
OnboardingFlow::Primary OnboardingFlow::primaryButton(OnboardingStep step, bool microphoneGranted,
                                                      bool accessibilityGranted, bool speechIdle) {
  switch (step) {
    case OnboardingStep::welcome: return {"Continue", Action::next};
    case OnboardingStep::permissions:
      return {microphoneGranted && accessibilityGranted ? "Continue" : "Skip for Now", Action::next};
    case OnboardingStep::model: return {speechIdle ? "Skip for Now" : "Continue", Action::next};
    case OnboardingStep::practice: break;
  }
  return {"Done", Action::finish};
}

std::string OnboardingFlow::accessibilityDetail(const std::string& hotkeySymbols) {
  return "To notice " + hotkeySymbols +
         " in any app and paste the text where your cursor is. This needs an X11 display: start Parlune in "
         "an X11 session, then come back here.";
}

std::string OnboardingFlow::cleanupDetail(const std::string& engineName) {
  return engineName + " removes filler words, applies your corrections and fixes punctuation. Optional.";
}

std::string OnboardingFlow::backgroundNote(bool trayShown) {
  return trayShown ? "Parlune also runs from the system tray, in your desktop's panel."
                   : "Parlune runs in the background. Hold the hotkey in any app to dictate, or start Parlune again "
                     "to open this window.";
}

// When the cleanup model is unavailable or built in, only the speech model downloads, so the note
// speaks of one download. Otherwise it speaks of both and how to skip the cleanup model.
std::string OnboardingFlow::modelsNote(const ModelRow::Status& cleanup) {
  using Kind = ModelRow::Status::Kind;
  if (cleanup.kind == Kind::unavailable || cleanup.kind == Kind::builtIn)
    return "You can continue while it downloads.";
  return "You can continue while they download. Turn off Clean Up Transcripts in the menu to skip the cleanup "
         "model.";
}

// Only a real change emits `changed`.
void OnboardingFlow::setTrayShown(bool shown) {
  if (shown == trayShown_) return;
  trayShown_ = shown;
  emit changed();
}

OnboardingFlow::OnboardingFlow(DictationController& controller, std::function<void()> finish,
                               const Formatters* formatters, QObject* parent)
    : QObject(parent), controller_(controller), finish_(std::move(finish)) {
  // `rows_` and `practice_` must exist before the first refresh, which reads both.
  rows_ = std::make_unique<DictationModelRows>(
      controller_, "Turns your voice into text. Required for dictation.", &OnboardingFlow::cleanupDetail, formatters);
  practice_ = std::make_unique<PracticeStepModel>(controller_);
  refresh();

  const QPointer<OnboardingFlow> self(this);
  // The returned token is kept so the destructor can remove the observer; the QPointer guards
  // against a call during teardown.
  observer_ = controller_.addObserver([self] {
    if (self) self->refresh();
  });
  // Heard directly as well, so the pages follow even before the controller has started.
  auto* permissions = &controller_.permissions();
  connect(permissions, &PermissionsManager::microphoneGrantedChanged, this, &OnboardingFlow::refresh);
  connect(permissions, &PermissionsManager::accessibilityGrantedChanged, this, &OnboardingFlow::refresh);
  auto* cleaner = &controller_.cleaner();
  // Any of the four cleaner signals triggers a full refresh.
  for (auto signal : {&TextCleaner::isEnabledChanged, &TextCleaner::engineChanged, &TextCleaner::availabilityChanged,
                      &TextCleaner::downloadProgressChanged})
    connect(cleaner, signal, this, &OnboardingFlow::refresh);
}

OnboardingFlow::~OnboardingFlow() { controller_.removeObserver(observer_); }

ModelRowPresenter& OnboardingFlow::speechModelRow() const { return rows_->speech(); }
ModelRowPresenter& OnboardingFlow::cleanupModelRow() const { return rows_->cleanup(); }
QObject* OnboardingFlow::speechRow() const { return &rows_->speech(); }
QObject* OnboardingFlow::cleanupRow() const { return &rows_->cleanup(); }
QObject* OnboardingFlow::practice() const { return practice_.get(); }

// Recomputes every derived field, marking any difference, and emits `changed` once at the end
// rather than once per field.
void OnboardingFlow::refresh() {
  auto& permissions = controller_.permissions();
  const Hotkey& hotkey = controller_.hotkey();
  const bool speechIdle = controller_.speechModel().state().kind == dictation::ModelState::Kind::idle;

  bool differs = false;
  const auto assign = [&differs](auto& field, auto value) {
    if (field == value) return;
    field = std::move(value);
    differs = true;
  };
  assign(microphoneGranted_, permissions.microphoneGranted());
  assign(accessibilityGranted_, permissions.accessibilityGranted());
  // Reads the two grants assigned just above, so these lines must stay in this order.
  assign(primary_, primaryButton(step_, microphoneGranted_, accessibilityGranted_, speechIdle));
  assign(welcomeKeycaps_, keycapList(hotkey, 0));
  assign(accessibilityDetail_, accessibilityDetail(hotkey.symbols()));

  // The rows announce their own changes. The models note must come after this line so that it sees
  // the new cleanup status.
  rows_->refresh();
  assign(modelsNote_, modelsNote(rows_->cleanup().status()));
  if (differs) emit changed();
}

// An out-of-range target, the same step or a closed window does nothing. Practice is hidden before
// `stepChanged` and shown only after the refresh.
void OnboardingFlow::move(int by) {
  const auto target = onboardingStep(stepNumber() + by);
  if (!target || *target == step_ || closed_) return;
  const OnboardingStep previous = step_;
  step_ = *target;
  if (previous == OnboardingStep::practice) practice_->hidden();
  emit stepChanged();
  refresh();
  if (step_ == OnboardingStep::practice) practice_->shown();
}

// On finish it calls the owner's callback and leaves the step as it is; otherwise it advances one
// step.
void OnboardingFlow::runPrimary() {
  if (closed_) return;
  if (primary_.action == Action::finish) {
    if (finish_) finish_();
  } else {
    move(1);
  }
}

void OnboardingFlow::requestMicrophone() { controller_.permissions().requestMicrophone(); }
void OnboardingFlow::requestAccessibility() { controller_.permissions().requestAccessibility(); }

// Runs only once. After it, `move` and `runPrimary` do nothing, and an open practice step is
// hidden.
void OnboardingFlow::windowClosed() {
  if (closed_) return;
  closed_ = true;
  if (step_ == OnboardingStep::practice) practice_->hidden();
}

}  // namespace parlune
