/*
 * Manages the LuxTTS engine: it lazily loads a model store and synthesizer, shares one English
 * G2p, and runs synthesis. Text goes through the G2p into phonemes, through the store's tokenizer
 * into ids, and then to the synthesizer along with a prompt resampled to the mel rate. mutex_
 * guards store_ and synthesizer_, and g2pMutex_ guards g2p_ on its own. initialize must succeed
 * before any synthesize call, or notInitialized is thrown; cleanup returns the manager to that
 * uninitialized state.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsManager.hpp"

#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

namespace sonalith {

namespace fs = std::filesystem;

// A missing variant falls back to ModelNames::LuxTts::defaultVariant().
LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::optional<std::string> variant,
                             std::optional<platform::ComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(variant ? std::move(*variant) : ModelNames::LuxTts::defaultVariant()),
      computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsManager::~LuxTtsManager() = default;

std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                std::optional<std::string> variant,
                                                                std::optional<platform::ComputeUnits> override) {
  auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), override);
  // Runs initialize with its default arguments, so loading errors propagate out of the factory.
  manager->initialize();
  return manager;
}

bool LuxTtsManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

// Returns at once if already loaded. The lock is released while the store loads, so isAvailable
// and the require calls are not blocked. The store and synthesizer are published together only
// after loading completes.
void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
  store->loadIfNeeded(progressHandler, stop);
  auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store);
  {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    synthesizer_ = std::move(synthesizer);
  }
  logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
  std::lock_guard lock(g2pMutex_);
  // Built once, on first use, under its own mutex, and independent of model loading. All callers
  // share the same immutable converter.
  if (!g2p_) g2p_ = std::make_shared<const LuxTtsG2p>();
  return g2p_;
}

// Returns a copy of the shared pointer, so a caller keeps its synthesizer alive even if cleanup
// runs meanwhile.
std::shared_ptr<const LuxTtsSynthesizer> LuxTtsManager::requireSynthesizer() const {
  std::lock_guard lock(mutex_);
  if (!synthesizer_) throw LuxTtsError::notInitialized();
  return synthesizer_;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::requireStore() const {
  std::lock_guard lock(mutex_);
  if (!store_) throw LuxTtsError::notInitialized();
  return store_;
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(std::string_view text, const fs::path& promptAudio,
                                                std::string_view promptText, float speed, uint64_t seed,
                                                std::stop_token stop) {
  // Checked first so an uninitialized manager throws before the G2p is built or any text is
  // phonemized.
  requireStore();
  const auto g2p = englishG2p();
  const std::string phonemes = g2p->phonemize(text);
  const std::string promptPhonemes = g2p->phonemize(promptText);
  return synthesizePhonemes(phonemes, promptAudio, promptPhonemes, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes, const fs::path& promptAudio,
                                                        std::string_view promptPhonemes, float speed, uint64_t seed,
                                                        std::stop_token stop) {
  const auto store = requireStore();
  const auto tokenizer = store->tokenizer();
  const auto textIds = tokenizer->tokenIds(phonemes);
  const auto promptIds = tokenizer->tokenIds(promptPhonemes);
  return run(requireSynthesizer(), textIds, promptAudio, promptIds, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<int32_t>& tokenIds,
                                                        const fs::path& promptAudio,
                                                        const std::vector<int32_t>& promptTokenIds, float speed,
                                                        uint64_t seed, std::stop_token stop) {
  return run(requireSynthesizer(), tokenIds, promptAudio, promptTokenIds, speed, seed, stop);
}

LuxTtsSynthesisResult LuxTtsManager::run(const std::shared_ptr<const LuxTtsSynthesizer>& synthesizer,
                                         const std::vector<int32_t>& textIds, const fs::path& promptAudio,
                                         const std::vector<int32_t>& promptIds, float speed, uint64_t seed,
                                         std::stop_token stop) const {
  std::vector<float> samples;
  try {
    // The prompt is resampled to melSampleRate. Any std::exception while loading it is rethrown as
    // invalidPromptAudio naming the path.
    samples = AudioConverter(double(LuxTtsConstants::melSampleRate)).resampleAudioFile(promptAudio);
  } catch (const std::exception& e) {
    throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + e.what());
  }
  return synthesizer->synthesize(promptIds, textIds, samples, speed, seed, stop);
}

void LuxTtsManager::cleanup() {
  std::shared_ptr<LuxTtsModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // The store is taken under the lock but unloaded after it is released, so unload does not hold
    // mutex_. Afterwards, isAvailable reports false and the synthesize calls throw notInitialized.
    store = std::move(store_);
    store_.reset();
    synthesizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace sonalith
