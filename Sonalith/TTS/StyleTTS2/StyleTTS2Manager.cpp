/*
 * Owns the StyleTTS2 components and runs text, IPA or token ids through the phonemizer, tokenizer,
 * mel extractor and synthesizer. initialize() loads the model store, the G2P model and the
 * lexicon, builds the other three parts, and installs all four under the mutex in one step. Each
 * synthesis first copies that set through snapshot(), so the lock is released before any work
 * starts. cleanup() empties the set and unloads the store outside the lock. Reference audio goes
 * through AudioConverter at C::sampleRate and then the mel extractor, and a reference with zero
 * frames is rejected before synthesis.
 */
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <exception>
#include <set>
#include <string>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith {
namespace {

namespace C = StyleTTS2Constants;

// Any name that begins with "unknown" is logged as the bare word.
std::string unitsName(platform::ComputeUnits units) {
  const std::string name = MLModelConfigurationUtils::computeUnitsName(units);
  return name.starts_with("unknown") ? "unknown" : name;
}

}  // namespace

// Only stores the settings; nothing is downloaded or loaded until initialize().
StyleTTS2Manager::StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                      platform::ComputeUnits computeUnits,
                                                                      std::stop_token stop) {
  auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
  // An exception from initialize propagates and the unique_ptr frees the manager, so no half-built
  // manager is returned.
  manager->initialize(stop);
  return manager;
}

// The synthesizer is installed together with the other parts, so its presence stands for the whole
// set.
bool StyleTTS2Manager::isAvailable() const { return currentSynthesizer() != nullptr; }

// Returns copies of the four shared_ptrs, which keep those components alive for the caller even if
// cleanup() runs meanwhile.
StyleTTS2Manager::Components StyleTTS2Manager::snapshot() const {
  std::lock_guard lock(mutex_);
  return components_;
}

std::shared_ptr<const StyleTTS2Synthesizer> StyleTTS2Manager::currentSynthesizer() const {
  std::lock_guard lock(mutex_);
  return components_.synthesizer;
}

void StyleTTS2Manager::initialize(std::stop_token stop) {
  if (isAvailable()) return;
  logger_.info(
      "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA "
      "directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
  auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
  store->loadIfNeeded(stop);
  // The front end always reads the default root, where the process-wide G2P model looks, so a
  // caller's folder holds only the engine's own models.
  StyleTTS2ResourceDownloader::loadG2P(stop);
  StyleTTS2ResourceDownloader::ensureLexiconCache(stop);

  // The tokenizer's own symbols become the token set handed to the lexicon loader. std::less<>
  // allows lookups by string_view without building a string.
  std::set<std::string, std::less<>> allowedTokens(StyleTTS2TextCleaner::symbols().begin(),
                                                   StyleTTS2TextCleaner::symbols().end());
  LexiconAssetCache cache;
  LexiconAssetCache::Lexicons lexicons;
  try {
    StyleTTS2ResourceDownloader::loadLexiconCache(cache, allowedTokens, stop);
    lexicons = cache.lexicons();
    logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lexicons.word->size()) + " lower entries, " +
                 std::to_string(lexicons.caseSensitive->size()) + " case-sensitive entries");
  } catch (const std::exception& e) {
    // A cancellation is rethrown, so a stop request is never turned into the G2P-only fallback.
    if (isCancellation(std::current_exception())) throw;
    logger_.warning(std::string("Lexicon cache load failed (") + e.what() + "); falling back to G2P-only path");
    // Empty lexicons reach the phonemizer, so every word goes to G2P.
    lexicons = {};
  }
  auto phonemizer = std::make_shared<const StyleTTS2Phonemizer>(lexicons.word, lexicons.caseSensitive);
  auto melExtractor = std::make_shared<const StyleTTS2MelExtractor>(C::melNFFT, C::melWinLength, C::melHopLength,
                                                                    C::melNMels, C::melFilterSampleRate,
                                                                    C::melLogMean, C::melLogStd, C::melLogEpsilon);
  // The synthesizer shares the same store that is installed below.
  auto synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
  // Installed together once all is built: a failing front end leaves no loaded store behind.
  {
    std::lock_guard lock(mutex_);
    components_.store = std::move(store);
    components_.phonemizer = std::move(phonemizer);
    components_.melExtractor = std::move(melExtractor);
    components_.synthesizer = std::move(synthesizer);
  }
  logger_.info("StyleTTS2 ready (compute units: " + unitsName(computeUnits_) + ")");
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::decodeReference(const StyleTTS2MelExtractor& extractor,
                                                                const std::filesystem::path& file) {
  std::vector<float> samples;
  try {
    // Any decode or resample failure becomes unsupportedReferenceAudio, carrying the description
    // of the original exception.
    samples = AudioConverter(static_cast<double>(C::sampleRate), false).resampleAudioFile(file);
  } catch (...) {
    throw StyleTTS2Error::unsupportedReferenceAudio(describe(std::current_exception()));
  }
  // A zero-frame result is returned as it is; referenceMel() relies on that.
  return extractor.compute(samples);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::framedReference(const StyleTTS2MelExtractor& extractor,
                                                                const std::filesystem::path& file) {
  auto reference = decodeReference(extractor, file);
  // Checked before any model runs, so an unusable reference fails early.
  if (reference.frames <= 0) {
    // The file name only: the rest of the path is the user's.
    throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + file.filename().string() +
                                                    " yielded 0 mel frames");
  }
  return reference;
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const std::filesystem::path& referenceAudio,
                                                float alpha, float beta, uint64_t noiseSeed, std::stop_token stop) {
  // One snapshot serves the phonemizer and, on the single-chunk path, the mel extractor and the
  // synthesizer too.
  const Components parts = snapshot();
  if (!parts.phonemizer) throw StyleTTS2Error::notInitialized();
  const std::string phonemes = parts.phonemizer->phonemize(text, stop);
  // The limit is 255, the largest bucket of 256 minus the pad id that encode adds to every chunk.
  const auto chunks = PhonemeChunker::chunk(phonemes, static_cast<int>(C::maxPhonemeChunkChars));
  // With zero or one chunk, the full phoneme string is encoded. Empty phonemes give just the pad
  // id, {0}.
  if (chunks.size() < 2) {
    // The whole string as the phonemizer gave it, blanks at its ends included.
    const auto ids = StyleTTS2TextCleaner::encode(phonemes, true);
    if (!parts.melExtractor || !parts.synthesizer) throw StyleTTS2Error::notInitialized();
    const auto reference = framedReference(*parts.melExtractor, referenceAudio);
    return parts.synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed, stop);
  }
  if (!parts.melExtractor) throw StyleTTS2Error::notInitialized();
  // The reference is decoded once and reused for every chunk.
  const auto reference = framedReference(*parts.melExtractor, referenceAudio);
  std::vector<float> out;
  for (const std::string& chunk : chunks) {
    const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
    // The synthesizer is fetched again for each chunk, unlike the single-chunk path, which uses
    // the snapshot.
    const auto synthesizer = currentSynthesizer();
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    // Every chunk gets the same noiseSeed, alpha and beta.
    const auto samples = synthesizer->synthesize(ids, reference.mel, reference.frames, alpha, beta, noiseSeed, stop);
    // Chunks are joined end to end, with no gap or crossfade.
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio,
                                                   float alpha, float beta, uint64_t noiseSeed, std::stop_token stop) {
  // No chunking or length check here, so an IPA string longer than the largest bucket goes to the
  // synthesizer whole.
  const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
  return synthesize(std::span<const int32_t>(ids), referenceAudio, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds,
                                                const std::filesystem::path& referenceAudio, float alpha, float beta,
                                                uint64_t noiseSeed, std::stop_token stop) {
  const Components parts = snapshot();
  // Both parts come from the snapshot, so a cleanup() after this point does not affect this call.
  if (!parts.melExtractor || !parts.synthesizer) throw StyleTTS2Error::notInitialized();
  const auto reference = framedReference(*parts.melExtractor, referenceAudio);
  return parts.synthesizer->synthesize(tokenIds, reference.mel, reference.frames, alpha, beta, noiseSeed, stop);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                                int64_t referenceFrames, float alpha, float beta, uint64_t noiseSeed,
                                                std::stop_token stop) {
  // The caller's mel is passed on without the zero-frame check that the file-based overloads make.
  const auto synthesizer = currentSynthesizer();
  if (!synthesizer) throw StyleTTS2Error::notInitialized();
  return synthesizer->synthesize(tokenIds, referenceMel, referenceFrames, alpha, beta, noiseSeed, stop);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const std::filesystem::path& referenceAudio) const {
  const Components parts = snapshot();
  if (!parts.melExtractor) throw StyleTTS2Error::notInitialized();
  // Uses decodeReference rather than framedReference, so a zero-frame mel is returned instead of
  // thrown.
  return decodeReference(*parts.melExtractor, referenceAudio);
}

void StyleTTS2Manager::cleanup() {
  std::shared_ptr<StyleTTS2ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    // The store is moved out first so that unload() runs after the lock is released.
    store = std::move(components_.store);
    components_ = {};
  }
  if (store) store->unload();
}

}  // namespace sonalith
