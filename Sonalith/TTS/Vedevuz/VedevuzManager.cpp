/*
 * Runs the Vedevuz engine end to end. initialize() builds the model store, the synthesizer over it
 * and the English phonemizer, then installs all three under the mutex at once. synthesize() turns
 * text into IPA and hands it to synthesizeIpa(), which splits the IPA into chunks, maps each chunk
 * to interspersed symbol ids, synthesizes it and appends its samples after a pause of silence.
 * Each call copies the component pointer it needs under the lock and then works unlocked, so
 * cleanup() can clear the components mid-synthesis while the copied shared pointers keep the
 * objects alive.
 */
#include "Sonalith/TTS/Vedevuz/VedevuzManager.hpp"

#include <exception>
#include <set>
#include <string>

#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSymbols.hpp"
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"

namespace sonalith {

VedevuzManager::VedevuzManager(VedevuzVariant variant, std::optional<std::filesystem::path> directory,
                               platform::ComputeUnits computeUnits, float noiseScale, float speed)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), noiseScale_(noiseScale),
      speed_(speed) {}

VedevuzManager::~VedevuzManager() = default;

// Uses the default noise scale and speed; if initialize() throws, the new manager is destroyed and
// the error reaches the caller.
std::unique_ptr<VedevuzManager> VedevuzManager::downloadAndCreate(VedevuzVariant variant,
                                                                  std::optional<std::filesystem::path> directory,
                                                                  platform::ComputeUnits computeUnits,
                                                                  std::stop_token stop) {
  auto manager = std::make_unique<VedevuzManager>(variant, std::move(directory), computeUnits,
                                                  VedevuzConstants::defaultNoiseScale, VedevuzConstants::defaultSpeed);
  manager->initialize(stop);
  return manager;
}

bool VedevuzManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_ != nullptr;
}

void VedevuzManager::initialize(std::stop_token stop) {
  if (isAvailable()) return;
  auto store = std::make_shared<VedevuzModelStore>(variant_, directory_, computeUnits_);
  // A model load failure or stop thrown here leaves the manager's fields untouched, since nothing
  // is installed before the lock at the end.
  store->loadIfNeeded(stop);
  auto synthesizer = std::make_shared<const VedevuzSynthesizer>(store, variant_);
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  try {
    // The default root, where the process-wide G2P model reads, whatever the caller's folder.
    StyleTTS2ResourceDownloader::loadG2P(stop);
    std::set<std::string, std::less<>> allowed;
    // Each allowed symbol becomes a one-scalar UTF-8 string, and the set goes to the lexicon
    // loader together with the cache.
    for (const char32_t c : VedevuzSymbols::symbols()) allowed.insert(fromScalars(std::u32string(1, c)));
    LexiconAssetCache cache;
    StyleTTS2ResourceDownloader::loadLexiconCache(cache, allowed, stop);
    const auto lexicons = cache.lexicons();
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons.word, lexicons.caseSensitive);
    std::string units = MLModelConfigurationUtils::computeUnitsName(computeUnits_);
    // Any compute-units name starting with "unknown" is logged as just "unknown".
    if (units.starts_with("unknown")) units = "unknown";
    logger_.info("Vedevuz " + std::string(rawValue(variant_)) + " ready \u2014 lexicon " +
                 std::to_string(lexicons.word->size()) + " entries, compute " + units);
  } catch (...) {
    // A stop rethrows so the manager stays unloaded; any other front-end error is only logged.
    if (stop.stop_requested()) throw;
    const std::string text = describe(std::current_exception());
    logger_.warning("English frontend load failed (" + text + "); text synthesis unavailable, " +
                    "use synthesize(ipa:). Detail: " + text);
    phonemizer = std::make_shared<const StyleTTS2Phonemizer>(nullptr, nullptr);
  }
  // Installed together once all is built: a cancelled load leaves the manager unloaded, not
  // available with models and no front end.
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  synthesizer_ = std::move(synthesizer);
  phonemizer_ = std::move(phonemizer);
}

// Trims tabs and space separators only, so a chunk ending in a newline falls to the default. At 24
// kHz the values run from 280 ms for "?" down to 80 ms. For example, "Wait,  " ends in ',' and
// gives 2160 samples (90 ms), and an empty chunk gives 1920.
int64_t VedevuzManager::pauseSamples(std::string_view chunk) {
  const std::string_view trimmed = trimScalars(chunk, [](char32_t c) {
    return c == U'\t' || isInGeneralCategory(c, GeneralCategory::spaceSeparator);
  });
  const std::u32string s = scalars(trimmed);
  switch (s.empty() ? U'\0' : s.back()) {
    case U'?': return 6720;
    case U'!': return 5760;
    case U'.': return 5280;
    case U';': return 3840;
    case U':': return 3120;
    case U',': return 2160;
    default: return 1920;
  }
}

std::vector<float> VedevuzManager::synthesize(std::string_view text, uint64_t noiseSeed, std::stop_token stop) {
  std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
  {
    std::lock_guard lock(mutex_);
    phonemizer = phonemizer_;
  }
  if (!phonemizer) throw VedevuzError::notInitialized();
  std::string phonemes;
  try {
    phonemes = phonemizer->phonemize(text, stop);
  } catch (const std::exception& e) {
    // A cancellation raised inside the phonemizer is rethrown as CancellationError; exceptions not
    // derived from std::exception pass through unchanged.
    if (isCancellation(std::current_exception())) throw CancellationError();
    throw VedevuzError::phonemizationFailed(e.what());
  }
  return synthesizeIpa(phonemes, noiseSeed, stop);
}

std::vector<float> VedevuzManager::synthesizeIpa(std::string_view ipa, uint64_t noiseSeed, std::stop_token stop,
                                                 double* predictionMilliseconds) {
  std::shared_ptr<const VedevuzSynthesizer> synthesizer;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
  }
  if (!synthesizer) throw VedevuzError::notInitialized();
  const auto chunks = PhonemeChunker::chunk(ipa, static_cast<int>(VedevuzConstants::maxPhonemeChunkChars));
  if (chunks.empty()) throw VedevuzError::inputProcessingFailed("no speakable phonemes in input");
  std::vector<float> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto ids = VedevuzSymbols::intersperse(VedevuzSymbols::sequence(chunks[i]));
    // A chunk whose id list has at most one entry is skipped and yields no audio.
    if (ids.size() <= 1) continue;
    // The pause depends only on the index and the previous chunk's text, whether or not that chunk
    // produced audio; after "Hi." 5280 zeros (220 ms) precede the next chunk.
    if (i > 0) out.insert(out.end(), static_cast<size_t>(pauseSamples(chunks[i - 1])), 0.0f);
    // A cleanup() since the last chunk empties the store: the store then reports notInitialized.
    std::vector<float> samples;
    try {
      // Seed plus index gives each chunk its own latent noise yet keeps output repeatable: seed 7
      // uses 7, 8 and 9 for three chunks.
      samples = synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + i, stop, predictionMilliseconds);
    } catch (...) {
      // A stop heard by the runtime (a bucket's load) reads as every engine's stop.
      if (isCancellation(std::current_exception())) throw CancellationError();
      throw;
    }
    out.insert(out.end(), samples.begin(), samples.end());
  }
  // Reached when every chunk was skipped.
  if (out.empty()) throw VedevuzError::inputProcessingFailed("synthesis produced no audio");
  return out;
}

void VedevuzManager::cleanup() {
  std::shared_ptr<VedevuzModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // Components are taken out under the lock but unloaded after it is released, so unloading
    // never holds the mutex.
    store = std::move(store_);
    synthesizer_.reset();
    phonemizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace sonalith
