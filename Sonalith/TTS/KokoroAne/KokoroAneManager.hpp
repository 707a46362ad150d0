#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"

namespace sonalith {

class KokoroAneModelStore;
class LexiconAssetCache;
struct KokoroAneEnglishPhonemizer;

struct KokoroAneManagerOptions {
  std::optional<std::string> defaultVoice;         // none: the variant's default
  std::optional<std::filesystem::path> directory;  // the models root; none: the default
  KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::default_();
  std::shared_ptr<KokoroAneModelStore> modelStore;  // taken as is: folder and units then unused
};

struct KokoroAneSynthesisOptions {
  std::optional<std::string> voice;  // none: the default voice
  float speed = KokoroAneConstants::defaultSpeed;
  std::stop_token stop;
};

// The public entry to Kokoro synthesis for one language variant: text (or a ready phoneme string)
// to 24 kHz mono samples or a WAV image, one utterance of at most 510 phoneme characters per call.
// Front-end assets and models are fetched on first use and kept until cleanup(). An actor: every
// operation may be called from any thread; the lock is never held while a model runs or a file
// downloads, so several syntheses may be in flight on one manager.
class KokoroAneManager {
 public:
  using Options = KokoroAneManagerOptions;
  using SynthesisOptions = KokoroAneSynthesisOptions;
  // What the front end gives: the normalized text (none when the input was taken as phonemes).
  struct Frontend {
    std::optional<std::string> normalizedText;
    std::string phonemes;
  };

  explicit KokoroAneManager(KokoroAneVariant variant, Options options = {});
  ~KokoroAneManager();
  KokoroAneManager(const KokoroAneManager&) = delete;
  KokoroAneManager& operator=(const KokoroAneManager&) = delete;

  // Loads the models and the variant's front-end assets ahead of use, then the given voices. The
  // first failing step ends it; what was loaded before stays.
  void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt, std::stop_token stop = {});
  bool isAvailable() const;
  void setDefaultVoice(std::string voice);
  std::string defaultVoice() const;
  void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
  // The next English call rebuilds the phonemizer with these overrides.
  void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
  // Releases models, voices and front ends; the voice and the custom lexicons stay.
  void cleanup();

  // WAV images (16-bit PCM at 24 kHz).
  std::vector<std::uint8_t> synthesize(std::string_view text, const SynthesisOptions& options = {});
  KokoroAneSynthesisResult synthesizeDetailed(std::string_view text, const SynthesisOptions& options = {});
  std::vector<std::uint8_t> synthesizeFromPhonemes(std::string_view phonemes, const SynthesisOptions& options = {});
  KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                          const SynthesisOptions& options = {});

  std::string phonemes(std::string_view text, std::stop_token stop = {});
  // With `maxPhonemes`, the English front end refuses the text with phonemeSequenceTooLong as
  // soon as its phonemes pass that count, before the rest of the text is phonemized.
  Frontend resolveFrontend(std::string_view text, std::stop_token stop = {},
                           std::optional<int64_t> maxPhonemes = std::nullopt);

  KokoroAneVariant variant() const { return variant_; }
  KokoroAneModelStore& store() const { return *store_; }

 private:
  // True when every Unicode scalar lies in the ranges of ready Latin/IPA phoneme text (no digits,
  // kana, kanji or full-width forms).
  static bool looksLikePrecomputedJapaneseIPA(std::string_view text);
  std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer(std::stop_token stop);
  // The neural G2P's files fetched (or repaired) and loaded, once; a failure is tried again on
  // the next need.
  void ensureEnglishG2P(std::stop_token stop);
  KokoroAneEnglishPhonemizer lexiconLessPhonemizer(std::set<std::string, std::less<>> punctuation) const;
  KokoroAneSynthesisResult run(std::string_view phonemes, const SynthesisOptions& options);
  static std::string nonEmpty(std::string phonemes, std::string_view text);
  static std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result);

  AppLogger logger_{"KokoroAneManager"};
  const std::shared_ptr<KokoroAneModelStore> store_;
  const KokoroAneVariant variant_;
  const std::unique_ptr<LexiconAssetCache> englishLexiconCache_;
  mutable std::mutex mutex_;
  std::string defaultVoice_;
  std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
  std::unordered_map<std::string, std::string> englishCustomLexicon_;
  // Counts drops of the phonemizer, so a build that overlaps one does not keep stale overrides.
  uint64_t phonemizerGeneration_ = 0;
  bool englishG2PReady_ = false;
};

}  // namespace sonalith
