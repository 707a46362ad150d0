#include "Parlune/Cleanup/TextCleaner.hpp"

#include "Parlune/Shared/Settings.hpp"

namespace parlune {

TextCleaner::TextCleaner(Settings& defaults) : defaults_(defaults) {
  isEnabled_ = defaults_.get(settingKeys::cleanupEnabled);
  if (defaults_.get(settingKeys::cleanupEngine) == rawValue(Engine::appleIntelligence)) {
    engine_ = Engine::appleIntelligence;
  }
  backends_[Engine::dictationModel] = std::make_unique<CleanupBackend>();
  backends_[Engine::appleIntelligence] = std::make_unique<CleanupBackend>();
  refreshAvailability();
}

void TextCleaner::setIsEnabled(bool enabled) {
  defaults_.set(settingKeys::cleanupEnabled, enabled);
  const bool changed = enabled != isEnabled_;
  isEnabled_ = enabled;
  for (auto& [engine, backend] : backends_) backend->shutdown();
  refreshAvailability();
  warmUp();
  if (changed && onChanged) onChanged();
}

void TextCleaner::refreshAvailability() { availability_ = {false, unavailableReason}; }

void TextCleaner::warmUp() {
  if (isEnabled_) backend().warmUp();
}

void TextCleaner::prepare() {
  refreshAvailability();
  if (isEnabled_) backend().prepare();
}

void TextCleaner::shutdown() {
  for (auto& [engine, backend] : backends_) backend->shutdown();
}

void TextCleaner::clean(const std::string& text, const CleanupContext&, const VocabularyMatcher&,
                        std::function<void(Result)> done) {
  Result result{text, std::nullopt, false};
  if (!isEnabled_) {
    result.fallbackReason = "cleanup disabled";
  } else if (!availability_.available) {
    result.fallbackReason = availability_.reason;
    result.awaitingDownload = isAwaitingDownload_;
  }
  backend().discardPrepared();
  done(std::move(result));
}

std::string TextCleaner::rawValue(Engine engine) {
  return engine == Engine::appleIntelligence ? "appleIntelligence" : "dictationModel";
}

std::string TextCleaner::displayName(Engine engine) {
  return engine == Engine::appleIntelligence ? "Apple Intelligence" : "Tesselor";
}

}  // namespace parlune
