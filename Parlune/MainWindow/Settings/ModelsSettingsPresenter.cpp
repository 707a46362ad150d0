// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/MainWindow/Settings/ModelsSettingsPresenter.hpp"

#include <QPointer>

#include "Parlune/Onboarding/ModelRow.hpp"

namespace parlune {

std::string ModelsSettingsPresenter::cleanupDetail(const std::string& engineName) {
  return engineName +
         " removes filler words, applies your corrections and fixes punctuation. Choose the engine in General.";
}

ModelsSettingsPresenter::ModelsSettingsPresenter(DictationController& controller, QObject* parent,
                                                 const Formatters* formatters)
    : QObject(parent), controller_(controller) {
  speechRow_ = std::make_unique<ModelRowPresenter>(
      "waveform", "Speech model", [this] { controller_.speechModel().prepare(); }, formatters);
  speechRow_->setDetail("Parakeet TDT v3 turns your voice into text. Required for dictation.");
  cleanupRow_ = std::make_unique<ModelRowPresenter>(
      "text.badge.checkmark", "Cleanup model",
      [this] {
        // Never turns cleanup off; switching it on warms the engine up by itself.
        auto& cleaner = controller_.cleaner();
        if (cleaner.isEnabled()) cleaner.warmUp();
        else cleaner.setIsEnabled(true);
      },
      formatters);
  refresh();

  controller_.addObserver([self = QPointer<ModelsSettingsPresenter>(this)] {
    if (self) self->refresh();
  });
  auto* cleaner = &controller_.cleaner();
  for (auto signal : {&TextCleaner::isEnabledChanged, &TextCleaner::engineChanged, &TextCleaner::availabilityChanged,
                      &TextCleaner::downloadProgressChanged})
    connect(cleaner, signal, this, &ModelsSettingsPresenter::refresh);
}

ModelsSettingsPresenter::~ModelsSettingsPresenter() = default;

QObject* ModelsSettingsPresenter::speechRow() const { return speechRow_.get(); }
QObject* ModelsSettingsPresenter::cleanupRow() const { return cleanupRow_.get(); }

void ModelsSettingsPresenter::refresh() {
  auto& cleaner = controller_.cleaner();
  speechRow_->setStatus(ModelRow::Status::speech(controller_.speechModel()));
  cleanupRow_->setDetail(cleanupDetail(TextCleaner::displayName(cleaner.engine())));
  cleanupRow_->setStatus(ModelRow::Status::cleanup(cleaner));
}

}  // namespace parlune
