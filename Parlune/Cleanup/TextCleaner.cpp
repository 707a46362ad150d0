#include "Parlune/Cleanup/TextCleaner.hpp"

#include "Parlune/Cleanup/CleanupInstructions.hpp"
#include "Parlune/Shared/Settings.hpp"

namespace parlune {

namespace {

// Stands in for an engine that is not built yet.
class NoEngine final : public CleanupBackend {
 public:
  std::optional<LocalModelState> modelState() const override { return std::nullopt; }
  std::optional<int64_t> downloadSize() const override { return std::nullopt; }
  bool isDownloaded() const override { return true; }
  CleanupAvailability availability() const override {
    return CleanupAvailability::unavailable(TextCleaner::unavailableReason);
  }
  void warmUp() override {}
  void shutdown() override {}
  void chunks(const std::string& text, const std::string&, ChunksCompletion done) override { done({text}); }
  void clean(const std::string& chunk, const std::string&, const CleanupContext&, CleanCompletion done) override {
    done(chunk);
  }
};

}  // namespace

TextCleaner::TextCleaner(Settings& defaults) : defaults_(defaults) {
  isEnabled_ = defaults_.get(settingKeys::cleanupEnabled);
  if (defaults_.get(settingKeys::cleanupEngine) == rawValue(Engine::appleIntelligence)) {
    engine_ = Engine::appleIntelligence;
  }
  backends_[Engine::dictationModel] = std::make_unique<NoEngine>();
  backends_[Engine::appleIntelligence] = std::make_unique<NoEngine>();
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

void TextCleaner::refreshAvailability() { availability_ = backend().availability(); }

void TextCleaner::warmUp() {
  if (isEnabled_) backend().warmUp();
}

void TextCleaner::prepare() {
  refreshAvailability();
  if (isEnabled_) backend().prepare(cleanupInstructions());
}

void TextCleaner::shutdown() {
  for (auto& [engine, backend] : backends_) backend->shutdown();
}

void TextCleaner::clean(const std::string& text, const CleanupContext&, const VocabularyMatcher&,
                        std::function<void(Result)> done) {
  Result result{text, std::nullopt, false};
  if (!isEnabled_) {
    result.fallbackReason = "cleanup disabled";
  } else if (!availability_.isAvailable()) {
    result.fallbackReason = availability_.reason();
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
