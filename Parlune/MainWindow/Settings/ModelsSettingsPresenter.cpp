// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/ModelsSettingsPresenter.hpp"

#include <QPointer>

#include "Parlune/Onboarding/ModelRow.hpp"

namespace parlune {

// With engine name "Tesselor" the detail begins "Tesselor removes filler words…".
std::string ModelsSettingsPresenter::cleanupDetail(const std::string& engineName) {
  return engineName +
         " removes filler words, applies your corrections and fixes punctuation. Choose the engine in General.";
}

ModelsSettingsPresenter::ModelsSettingsPresenter(DictationController& controller, QObject* parent,
                                                 const Formatters* formatters)
    : QObject(parent), controller_(controller) {
  // The rows are made once and live as long as the presenter, so the speech and cleanup row
  // pointers stay valid.
  rows_ = std::make_unique<DictationModelRows>(
      controller_, "Parakeet TDT v3 turns your voice into text. Required for dictation.",
      &ModelsSettingsPresenter::cleanupDetail, formatters);

  // The controller keeps this closure, so it checks the guarded pointer before refreshing.
  controller_.addObserver([self = QPointer<ModelsSettingsPresenter>(this)] {
    if (self) self->refresh();
  });
  auto* cleaner = &controller_.cleaner();
  // Download progress is included so the cleanup row's progress keeps moving while the tab shows.
  for (auto signal : {&TextCleaner::isEnabledChanged, &TextCleaner::engineChanged, &TextCleaner::availabilityChanged,
                      &TextCleaner::downloadProgressChanged})
    connect(cleaner, signal, this, &ModelsSettingsPresenter::refresh);
}

ModelsSettingsPresenter::~ModelsSettingsPresenter() = default;

// These return references into the rows object the presenter owns; they are valid only while the
// presenter exists.
ModelRowPresenter& ModelsSettingsPresenter::speechModelRow() const { return rows_->speech(); }
ModelRowPresenter& ModelsSettingsPresenter::cleanupModelRow() const { return rows_->cleanup(); }
QObject* ModelsSettingsPresenter::speechRow() const { return &rows_->speech(); }
QObject* ModelsSettingsPresenter::cleanupRow() const { return &rows_->cleanup(); }

// Passes the refresh on to both rows.
void ModelsSettingsPresenter::refresh() {
  rows_->refresh();
}

}  // namespace parlune
