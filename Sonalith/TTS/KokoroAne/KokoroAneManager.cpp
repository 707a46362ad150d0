/*
 * Turns text or a ready phoneme string into Kokoro audio for one language variant, on top of a
 * model store that holds the models, vocabulary, voice packs and per-language G2P pipelines.
 * resolveFrontend picks the variant's normalizer and phonemizer; run encodes the phonemes, slices
 * the voice pack by phoneme length and hands both to the synthesizer; wav wraps the samples into a
 * WAV image. English keeps extra state under mutex_: a cached phonemizer built from the vocabulary
 * and the lexicon cache, the custom overrides, a generation counter and a readiness flag for the
 * neural G2P. Each lock covers only these fields and is released before any load, download or
 * model run.
 */
#include "Sonalith/TTS/KokoroAne/KokoroAneManager.hpp"

#include <algorithm>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneModelStore.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

namespace sonalith {

namespace fs = std::filesystem;
namespace Downloader = KokoroAneResourceDownloader;
using Language = NemoTextNormalizer::Language;

namespace {

// True when the exception now being handled is a cancellation. It only means something inside a
// catch block, where it lets cancellation pass through the fallbacks below.
bool isCancelled() { return isCancellation(std::current_exception()); }

}  // namespace

// A supplied model store is used as is, so the options' directory and compute units then have no
// effect. With no default voice given, the variant's own default voice is used.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, Options options)
    : store_(options.modelStore ? std::move(options.modelStore)
                                : std::make_shared<KokoroAneModelStore>(options.directory, options.computeUnits, variant)),
      variant_(variant),
      englishLexiconCache_(std::make_unique<LexiconAssetCache>()),
      defaultVoice_(options.defaultVoice.value_or(std::string(sonalith::defaultVoice(variant)))) {}

KokoroAneManager::~KokoroAneManager() = default;

void KokoroAneManager::initialize(const std::optional<std::set<std::string>>& preloadVoices, std::stop_token stop) {
  // No counterpart here of the vendor runtime's known-bad builds, so nothing is logged first.
  store_->loadIfNeeded(stop);
  // Each variant warms only its own front end. English loads the neural G2P and fetches its
  // lexicon file, Spanish loads its lexicon, and French loads its pipeline plus the multilingual
  // G2P. Mandarin and Japanese load nothing here; they ask the store for their pipelines only in
  // resolveFrontend.
  switch (variant_) {
    case KokoroAneVariant::english:
      ensureEnglishG2P(stop);
      // The lexicon file is only fetched here. Reading it into the cache waits for
      // ensureEnglishPhonemizer.
      Downloader::ensureEnglishLexicon(std::nullopt, stop);
      break;
    case KokoroAneVariant::spanish:
      store_->spanishLexicon(stop);
      break;
    case KokoroAneVariant::french:
      store_->frenchG2PPipeline(stop);
      KokoroAneModelStore::ensureMultilingualG2P(stop);
      break;
    case KokoroAneVariant::mandarin:
    case KokoroAneVariant::japanese:
      break;
  }
  if (preloadVoices) {
    for (const auto& voice : *preloadVoices) store_->voicePack(voice, stop);
  }
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
  std::lock_guard lock(mutex_);
  defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
  std::lock_guard lock(mutex_);
  return defaultVoice_;
}

// The Mandarin lexicon lives in the store, so mutex_ is not taken here.
void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
  store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
  std::lock_guard lock(mutex_);
  englishCustomLexicon_ = std::move(lexicon);
  // The cached phonemizer is dropped and the generation bumped together. The next English call
  // then rebuilds with the new map, and a build already under way, which may hold the old map,
  // returns its result without caching it.
  englishPhonemizer_.reset();
  ++phonemizerGeneration_;
}

void KokoroAneManager::cleanup() {
  // The store is released before the lock is taken. The phonemizer is then dropped with a
  // generation bump, as in setEnglishCustomLexicon, so an overlapping build is not cached.
  store_->cleanup();
  std::lock_guard lock(mutex_);
  englishPhonemizer_.reset();
  ++phonemizerGeneration_;
}

// ---- front ends ----

void KokoroAneManager::ensureEnglishG2P(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    // The flag is checked and set under the lock, but the load runs outside it, so two first calls
    // may both load. The flag is set only after success, so a failed load is tried again on the
    // next call.
    if (englishG2PReady_) return;
  }
  ModelHub::LoadOptions options;
  options.variant = "g2p-only";
  options.stop = stop;
  // The ensure step fetches the G2P assets, and the last callback loads the shared neural model
  // once they are present under the model root.
  options.ensure = [&] { Downloader::ensureG2PAssets(std::nullopt, {}, stop); };
  ModelHub::loadWithRecovery(Repo::kokoro, Downloader::modelRoot(std::nullopt), ModelNames::G2P::requiredModels(),
                             options, [] { G2PModel::shared().ensureModelsAvailable(); });
  std::lock_guard lock(mutex_);
  englishG2PReady_ = true;
}

KokoroAneEnglishPhonemizer KokoroAneManager::lexiconLessPhonemizer(std::set<std::string, std::less<>> punctuation) const {
  // Every phonemizer starts from a copy of the custom lexicon taken under the lock, and allows
  // only the given punctuation. Callers add the lexicon tables when they exist.
  KokoroAneEnglishPhonemizer phonemizer;
  {
    std::lock_guard lock(mutex_);
    phonemizer.customLexicon = englishCustomLexicon_;
  }
  phonemizer.allowedPunctuation = std::move(punctuation);
  return phonemizer;
}

std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer(std::stop_token stop) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // A cached phonemizer is returned at once. Otherwise the generation read now decides, at the
    // end, whether the new build may be cached.
    if (englishPhonemizer_) return englishPhonemizer_;
    generation = phonemizerGeneration_;
  }
  // Fallback for a failed load. It logs the current exception, so it must run inside a catch
  // block, and yields a phonemizer with only the custom lexicon and the neural G2P.
  const auto unavailable = [&](std::set<std::string, std::less<>> punctuation) {
    logger_.warning("English lexicon unavailable (" + describe(std::current_exception()) + "); using BART G2P only");
    return std::make_shared<const KokoroAneEnglishPhonemizer>(lexiconLessPhonemizer(std::move(punctuation)));
  };

  std::set<std::string, std::less<>> symbols;
  std::set<std::string, std::less<>> punctuation;
  try {
    store_->loadIfNeeded(stop);
    const auto vocabulary = store_->vocabulary();
    // Every vocabulary symbol is kept to pass to the lexicon cache. A symbol that is neither
    // letter nor number and does not start with white space becomes punctuation the phonemizer may
    // emit; an empty symbol is never punctuation.
    for (const auto& [symbol, id] : vocabulary.map()) {
      symbols.insert(symbol);
      const auto first = scalars(symbol);
      if (!isLetterCharacter(symbol) && !isNumberCharacter(symbol) && !first.empty() && !isWhiteSpaceScalar(first[0])) {
        punctuation.insert(symbol);
      }
    }
  } catch (const std::exception&) {
    // Cancellation propagates. Any other failure yields a phonemizer with no allowed punctuation,
    // and it is not cached, so the next call tries the load again.
    if (isCancelled()) throw;
    return unavailable({});
  }

  const auto file = Downloader::ensureEnglishLexicon(std::nullopt, stop);
  // With no lexicon file, the fallback keeps the vocabulary's punctuation. Like the other
  // fallbacks it is not cached, so each later call tries the fetch again.
  if (!file) return std::make_shared<const KokoroAneEnglishPhonemizer>(lexiconLessPhonemizer(punctuation));
  try {
    // A damaged or foreign file would otherwise stay for good: the repair pass fetches it once more.
    ModelHub::LoadOptions options;
    options.stop = stop;
    options.ensure = [&] {
      if (!Downloader::ensureEnglishLexicon(std::nullopt, stop))
        throw ZureriZizIduru::downloadFailed("the English lexicon cache could not be fetched");
    };
    // The recovery root is the file's grandparent folder, and the file is the one required asset.
    // The read goes through readAsset, and the cache loads from the file's folder with the
    // vocabulary symbols.
    ModelHub::loadWithRecovery(Repo::kokoro, file->parent_path().parent_path(), {file->filename().string()}, options,
                               [&] {
                                 ModelHub::readAsset(
                                     *file, [&] { englishLexiconCache_->ensureLoaded(file->parent_path(), symbols); });
                               });
  } catch (const std::exception&) {
    if (isCancelled()) throw;
    return unavailable(punctuation);
  }

  // Any table the cache lacks is left out, so words missing from it fall to the custom map and the
  // neural G2P.
  const auto lexicons = englishLexiconCache_->lexicons();
  auto phonemizer = lexiconLessPhonemizer(std::move(punctuation));
  if (lexicons.word) phonemizer.wordToPhonemes = *lexicons.word;
  if (lexicons.caseSensitive) phonemizer.caseSensitiveWordToPhonemes = *lexicons.caseSensitive;
  auto built = std::make_shared<const KokoroAneEnglishPhonemizer>(std::move(phonemizer));
  std::lock_guard lock(mutex_);
  // The build is cached only if no setEnglishCustomLexicon or cleanup ran during it; either way
  // the caller gets this build. Two concurrent builds at the same generation both assign, and the
  // later one stays cached.
  if (generation == phonemizerGeneration_) englishPhonemizer_ = built;
  return built;
}

std::string KokoroAneManager::nonEmpty(std::string phonemes, std::string_view text) {
  // The phonemes pass when at least one grapheme cluster is a letter. An empty or punctuation-only
  // result raises inputProcessingFailed quoting the original text.
  const auto characters = graphemeClusters(phonemes);
  if (std::any_of(characters.begin(), characters.end(), [](const std::string& c) { return isLetterCharacter(c); })) {
    return phonemes;
  }
  throw ZureriZizIduru::inputProcessingFailed("G2P produced no phonemes for '" + std::string(text) + "'.");
}

bool KokoroAneManager::looksLikePrecomputedJapaneseIPA(std::string_view text) {
  const auto inSet = [](char32_t c) {
    // No range covers the ASCII digits, so Japanese text holding a number goes through
    // normalization.
    return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x41 && c <= 0x5A) ||
           (c >= 0x61 && c <= 0x7A) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) || c == 0xAB ||
           c == 0xBB || (c >= 0xC0 && c <= 0x3FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x2010 && c <= 0x2027) ||
           (c >= 0x2039 && c <= 0x203A);
  };
  const auto all = scalars(text);
  return std::all_of(all.begin(), all.end(), inSet);
}

KokoroAneManager::Frontend KokoroAneManager::resolveFrontend(std::string_view text, std::stop_token stop,
                                                             std::optional<int64_t> maxPhonemes) {
  switch (variant_) {
    case KokoroAneVariant::english: {
      auto normalized = EnglishTextNormalizer::normalizeForFrontend(text);
      const auto phonemizer = ensureEnglishPhonemizer(stop);
      // The neural G2P is loaded lazily, only when the phonemizer asks for a word it has no entry
      // for.
      auto phonemes = phonemizer->phonemize(
          normalized,
          [&](const std::string& word) {
            ensureEnglishG2P(stop);
            return G2PModel::shared().phonemize(word);
          },
          maxPhonemes);
      return {std::move(normalized), std::move(phonemes)};
    }
    case KokoroAneVariant::mandarin: {
      store_->loadIfNeeded(stop);
      auto normalized = NemoTextNormalizer::normalize(text, Language::mandarin);
      // Normalized text that looksLikeHanzi rejects is taken as ready phonemes. It is returned as
      // the phoneme string, with no normalized text.
      if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, std::move(normalized)};
      const auto pipeline = store_->mandarinG2PPipeline(stop);
      auto phonemes = pipeline.phonemize(normalized);
      return {std::move(normalized), std::move(phonemes)};
    }
    case KokoroAneVariant::japanese: {
      // Empty text would pass the test, since all_of is true when there are no scalars, so it is
      // normalized instead.
      if (!text.empty() && looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, std::string(text)};
      auto normalized = NemoTextNormalizer::normalize(JapaneseCutlet::foldingHalfWidthForms(text), Language::japanese);
      const auto pipeline = store_->japaneseG2PPipeline(stop);
      auto phonemes = pipeline->phonemize(normalized);
      return {std::move(normalized), std::move(phonemes)};
    }
    case KokoroAneVariant::spanish: {
      auto normalized = NemoTextNormalizer::normalize(text, Language::spanish);
      const auto lexicon = store_->spanishLexicon(stop);
      // Only Spanish and French go through nonEmpty; the English, Mandarin and Japanese results
      // pass on as produced.
      auto phonemes = nonEmpty(SpanishG2P::phonemize(normalized, *lexicon), text);
      return {std::move(normalized), std::move(phonemes)};
    }
    case KokoroAneVariant::french: {
      auto normalized = NemoTextNormalizer::normalize(text, Language::french);
      const auto pipeline = store_->frenchG2PPipeline(stop);
      auto phonemes = nonEmpty(pipeline->phonemize(normalized), text);
      return {std::move(normalized), std::move(phonemes)};
    }
  }
  // Reached only for a variant value outside the enumerators.
  throw ZureriZizIduru::inputProcessingFailed("unknown variant");
}

std::string KokoroAneManager::phonemes(std::string_view text, std::stop_token stop) {
  // Unlike synthesizeDetailed, this passes no phoneme cap, so long English text is phonemized in
  // full.
  return resolveFrontend(text, stop).phonemes;
}

// ---- synthesis ----

KokoroAneSynthesisResult KokoroAneManager::run(std::string_view phonemes, const SynthesisOptions& options) {
  // Cancellation is checked before loading, and again after the voice pack is fetched, just before
  // the model runs.
  throwIfCancelled(options.stop);
  store_->loadIfNeeded(options.stop);
  const auto vocabulary = store_->vocabulary();
  // The default voice is read at call time, so a setDefaultVoice made between calls applies to the
  // next synthesis.
  const auto pack = store_->voicePack(options.voice.value_or(defaultVoice()), options.stop);
  const auto ids = vocabulary.encode(phonemes);
  // The style slice is chosen by the phoneme length of the string, not by the number of encoded
  // ids.
  const auto slice = pack.slice(KokoroAneVocab::phonemeLength(phonemes));
  throwIfCancelled(options.stop);
  return KokoroAneSynthesizer::synthesize(ids, slice.styleS, slice.styleTimbre, options.speed, *store_, options.stop);
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text, const SynthesisOptions& options) {
  // Settings and length are refused before the front end spends time on the text.
  KokoroAneSynthesizer::checkSpeed(options.speed);
  // The cap lets the English front end stop early on long text instead of phonemizing all of it.
  auto frontend = resolveFrontend(text, options.stop, KokoroAneConstants::maxPhonemeLength);
  auto result = run(frontend.phonemes, options);
  // The front end's text and phonemes replace whatever the synthesizer put in these fields.
  result.normalizedText = std::move(frontend.normalizedText);
  result.phonemes = std::move(frontend.phonemes);
  return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const SynthesisOptions& options) {
  auto result = run(phonemes, options);
  // normalizedText is cleared, because the input was taken as phonemes.
  result.normalizedText.reset();
  result.phonemes = std::string(phonemes);
  return result;
}

std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) {
  // Any std::exception from WAV encoding is rethrown as audioConversionFailed carrying its
  // message.
  try {
    return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
  } catch (const std::exception& e) {
    throw ZureriZizIduru::audioConversionFailed(e.what());
  }
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text, const SynthesisOptions& options) {
  return wav(synthesizeDetailed(text, options));
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const SynthesisOptions& options) {
  return wav(synthesizeFromPhonemesDetailed(phonemes, options));
}

}  // namespace sonalith
