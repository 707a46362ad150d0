#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/Shared/LexiconAssetCache.hpp"

namespace sonalith {

// English text to one IPA string, tokens separated by single spaces, shared by the StyleTTS2 and
// Vedevuz engines. A word resolves by the always-spelled initialisms, the lexicon, spelling of
// short capital words, and last the neural G2P model; what nothing resolves stays as its own
// letters. Immutable; safe to call from several threads (the G2P model serializes itself).
class StyleTTS2Phonemizer {
 public:
  using PhonemeMap = LexiconAssetCache::PhonemeMap;
  // A word (case kept) to its phoneme tokens, or nothing; may throw.
  using G2P = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

  // Either map may be null or empty. Without `g2p` the process-wide G2PModel::shared() answers.
  StyleTTS2Phonemizer(std::shared_ptr<const PhonemeMap> wordToPhonemes,
                      std::shared_ptr<const PhonemeMap> caseSensitiveWordToPhonemes, G2P g2p = {});

  // Blank text gives "". Throws StyleTTS2Error::phonemizationFailed when no token resolved, and
  // CancellationError when `stop` is requested (checked before every token).
  std::string phonemize(std::string_view text, std::stop_token stop = {}) const;

  // Words of letters, digits, "'" and "-"; every other non-space character a token of its own.
  static std::vector<std::string> splitWords(std::string_view text);
  std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
  // Each character's case-sensitive entry, expanded, joined by spaces; nothing when one lacks.
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;
  // The lexicon's single-capital diphthongs (A I O W Y) written out.
  static std::string expandMisakiShorthand(std::string_view phonemes);

 private:
  AppLogger logger_{"StyleTTS2Phonemizer"};
  std::shared_ptr<const PhonemeMap> wordToPhonemes_;
  std::shared_ptr<const PhonemeMap> caseSensitiveWordToPhonemes_;
  G2P g2p_;
};

}  // namespace sonalith
