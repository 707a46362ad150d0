/*
 * Turns English text into one phoneme string joined by spaces. Text is trimmed, normalized and
 * split into word and punctuation tokens. Each word then tries, in order: forced letter-name
 * spelling, the two lexicons, spelling of short all-capital words, and the G2P callback. If none
 * of these gives phonemes, the word's own characters are kept. Phonemes from the lexicons and G2P
 * have the single-capital diphthong shorthand expanded. Log messages carry only lengths, counts
 * and error descriptions, never the words themselves.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"

#include <algorithm>
#include <exception>

#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/G2P/G2PModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"
#include "Sonalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

namespace sonalith {
namespace {

const std::vector<std::string>* entry(const std::shared_ptr<const StyleTTS2Phonemizer::PhonemeMap>& map,
                                      const std::string& key) {
  // Null and empty maps both count as a miss.
  if (!map || map->empty()) return nullptr;
  const auto found = map->find(key);
  return found == map->end() ? nullptr : &found->second;
}

std::string concatenated(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) out += t;
  return out;
}

bool isPunctuationToken(const std::string& token) {
  // The punctuation graphemes are split once and kept. A token counts as punctuation only when
  // every one of its graphemes, in NFC, is among them.
  static const std::vector<std::string> marks = graphemeClusters(StyleTTS2TextCleaner::punctuation);
  for (const std::string& c : graphemeClusters(token)) {
    if (std::find(marks.begin(), marks.end(), nfc(c)) == marks.end()) return false;
  }
  return true;
}

bool isShortCapitalsWord(const std::string& token) {
  const std::vector<std::string> characters = graphemeClusters(token);
  // Example: "NASA" qualifies. "A" is too short, "NaSA" has a lowercase letter, and "NATION" has
  // six letters.
  return characters.size() >= 2 && characters.size() <= 5 &&
         std::all_of(characters.begin(), characters.end(),
                     [](const std::string& c) { return isUppercaseCharacter(c) && isLetterCharacter(c); });
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(std::shared_ptr<const PhonemeMap> wordToPhonemes,
                                         std::shared_ptr<const PhonemeMap> caseSensitiveWordToPhonemes, G2P g2p)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      g2p_(g2p ? std::move(g2p) : G2P([](const std::string& word) { return G2PModel::shared().phonemize(word); })) {}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  // Whitespace ends a word. Word characters, apostrophes and hyphens extend it. Any other grapheme
  // ends the word and becomes a token of its own. Example: "don't-stop, now" gives "don't-stop",
  // "," and "now".
  for (std::string& c : graphemeClusters(text)) {
    const std::u32string first = scalars(c);
    if (!first.empty() && isWhiteSpaceScalar(first.front())) {
      flush();
    } else if (isWordCharacter(c) || c == "'" || c == "-") {
      current += c;
    } else {
      flush();
      tokens.push_back(std::move(c));
    }
  }
  flush();
  return tokens;
}

std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
  const std::string written = nfc(word);
  // Search order: the written NFC form in the case-sensitive map, then the normalized key in the
  // case-sensitive map, then the key in the general map. An empty key ends the search.
  if (const auto* hit = entry(caseSensitiveWordToPhonemes_, written)) return *hit;
  const std::string key = KokoroAneEnglishPhonemizer::normalizeKey(written);
  if (key.empty()) return std::nullopt;
  if (const auto* hit = entry(caseSensitiveWordToPhonemes_, key)) return *hit;
  if (const auto* hit = entry(wordToPhonemes_, key)) return *hit;
  return std::nullopt;
}

std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
  std::string out;
  const std::vector<std::string> characters = graphemeClusters(word);
  if (characters.empty()) return std::nullopt;
  for (const std::string& c : characters) {
    // Each grapheme is looked up exactly as written, so lowercase letters need their own entries.
    const auto* letter = entry(caseSensitiveWordToPhonemes_, nfc(c));
    if (letter == nullptr || letter->empty()) return std::nullopt;
    if (!out.empty()) out += ' ';
    out += expandMisakiShorthand(concatenated(*letter));
  }
  return out;
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
  std::string out;
  out.reserve(phonemes.size());
  for (const char c : phonemes) {
    switch (c) {
      // Only these five ASCII capitals change. Bytes of multi-byte UTF-8 IPA never equal them, so
      // they pass through unchanged.
      case 'A': out += "eɪ"; break;
      case 'I': out += "aɪ"; break;
      case 'O': out += "oʊ"; break;
      case 'W': out += "aʊ"; break;
      case 'Y': out += "ɔɪ"; break;
      default: out += c;
    }
  }
  return out;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text, std::stop_token stop) const {
  const std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) return {};
  throwIfCancelled(stop);
  const std::vector<std::string> tokens = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));

  // Punctuation also sets `resolved`, so text made only of punctuation does not throw.
  int lexiconHits = 0, g2pResults = 0;
  bool resolved = false;
  std::vector<std::string> out;
  for (const std::string& token : tokens) {
    throwIfCancelled(stop);
    if (token.empty()) continue;
    if (isPunctuationToken(token)) {
      out.push_back(token);
      resolved = true;
      continue;
    }
    const size_t length = graphemeCount(token);
    // Listed initialisms are spelled even when a lexicon entry exists. If a letter lacks an entry,
    // the token falls through to the usual steps.
    if (EnglishInitialisms::letterNameOverrides().contains(nfc(token))) {
      if (auto spelled = spellAsLetterNames(token)) {
        out.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
      // Counts only: the user's words stay out of the log.
      logger_.notice("Letter-name override of " + std::to_string(length) +
                     " letters unspellable (missing per-letter lexicon entries); "
                     "falling back to the bundled pronunciation");
    }
    if (auto found = lookupLexicon(token); found && !found->empty()) {
      out.push_back(expandMisakiShorthand(concatenated(*found)));
      ++lexiconHits;
      resolved = true;
      continue;
    }
    if (isShortCapitalsWord(token)) {
      if (auto spelled = spellAsLetterNames(token)) {
        out.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
    }
    // An empty G2P answer or a G2P exception keeps the raw token and leaves `resolved` unchanged,
    // so one failed word does not stop the rest.
    try {
      const auto answer = g2p_(token);
      if (answer && !answer->empty()) {
        out.push_back(expandMisakiShorthand(concatenated(*answer)));
        ++g2pResults;
        resolved = true;
      } else {
        logger_.notice("G2P returned nil for a word of " + std::to_string(length) +
                       " characters; passing graphemes");
        out.push_back(token);
      }
    } catch (...) {
      logger_.warning("G2P failed for a word of " + std::to_string(length) + " characters: " +
                      describe(std::current_exception()) + "; passing graphemes");
      out.push_back(token);
    }
  }
  // The summary is logged only when the general lexicon holds entries.
  if (wordToPhonemes_ && !wordToPhonemes_->empty()) {
    logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens — lexicon hits: " +
                  std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pResults));
  }
  // Throws when every word fell back to its own graphemes and no punctuation was seen.
  if (!resolved) {
    throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input of " +
                                              std::to_string(graphemeCount(text)) + " characters)");
  }
  std::string joined;
  // Spelled-out initialisms already hold inner spaces, so after joining, a space separates every
  // letter as well as every token.
  for (const std::string& piece : out) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return joined;
}

}  // namespace sonalith
