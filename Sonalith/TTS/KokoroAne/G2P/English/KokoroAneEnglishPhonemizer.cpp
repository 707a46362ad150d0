/*
 * Turns English text into one space-joined phoneme string. phonemize() trims the text, rewrites
 * typographic apostrophes, and splits it into word tokens and one-grapheme punctuation tokens. It
 * resolves each word and attaches allowed punctuation to the element before it, checking an
 * optional scalar cap as it goes. resolveWord() tries a fixed chain: the custom lexicon,
 * letter-name overrides, the case-sensitive and then lowercase lexicons, spelling of short
 * capitals, possessive and hyphen rules that call back into resolveWord(), and last the caller's
 * fallback G2P. All lookups are const reads of the member maps.
 */
#include "Sonalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "Base/AppLogger.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/Shared/EnglishInitialisms.hpp"

namespace sonalith {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("KokoroAneEnglishPhonemizer");
  return instance;
}

// Returns the first code point of a grapheme, or U+0000 for an empty one; U+0000 has no letter,
// number or space category.
char32_t firstScalar(std::string_view grapheme) {
  std::u32string s = scalars(grapheme);
  return s.empty() ? U'\0' : s.front();
}

// The category tests look only at the cluster's first scalar, so a letter carrying combining marks
// still counts as a letter.
bool isLetter(std::string_view g) { return (U_GET_GC_MASK(static_cast<UChar32>(firstScalar(g))) & U_GC_L_MASK) != 0; }
bool isLetterOrNumber(std::string_view g) {
  return (U_GET_GC_MASK(static_cast<UChar32>(firstScalar(g))) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}
bool isWhitespace(std::string_view g) { return !g.empty() && isWhiteSpaceScalar(firstScalar(g)); }

std::string joinedPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// Decides whether the apostrophe at chars[at] opens one of the listed clipped words. It gathers
// letters up to the first non-letter and compares them lowercased, so "'Tis" matches but "'tisk"
// does not.
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& chars, size_t at) {
  static const std::array<std::string_view, 6> known{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
  if (at + 1 >= chars.size() || !isLetter(chars[at + 1])) return false;
  std::string run = "'";
  for (size_t i = at + 1; i < chars.size() && isLetter(chars[i]); ++i) run += chars[i];
  std::string lowered = lowercased(run);
  for (std::string_view k : known)
    if (lowered == k) return true;
  return false;
}

// Voiceless sounds take "s", sibilants "ᵻz", everything else "z".
std::string withPossessiveEnding(const std::string& pronunciation) {
  std::vector<std::string> chars = graphemeClusters(pronunciation);
  // Only the final grapheme decides: "kæt" ends in "t" and becomes "kæts", and "bʌs" ends in "s"
  // and becomes "bʌsᵻz".
  const std::string& last = chars.back();
  static const std::set<std::string, std::less<>> voiceless{"p", "t", "k", "f", "θ"};
  static const std::set<std::string, std::less<>> sibilants{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
  if (voiceless.contains(last)) return pronunciation + "s";
  if (sibilants.contains(last)) return pronunciation + "ᵻz";
  return pronunciation + "z";
}

// Byte comparison on the already lowercased word, so "'S" in the input matches too.
bool endsWithApostropheS(const std::string& lowered) {
  return lowered.size() >= 2 && lowered.compare(lowered.size() - 2, 2, "'s") == 0;
}

}  // namespace

// Rewrites the right and left single quotation marks and the modifier-letter apostrophe to the
// ASCII apostrophe and copies every other byte as is; the later steps only test for the ASCII
// form.
std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    bool replaced = false;
    for (std::string_view smart : {"\u2019", "\u2018", "\u02BC"}) {
      if (rest.starts_with(smart)) {
        out += '\'';
        i += smart.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Produces word tokens, which hold letters, numbers, hyphens and inner apostrophes, and
// one-grapheme tokens for everything else; whitespace only ends a word and is never a token.
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
  std::vector<std::string> chars = graphemeClusters(text);
  std::vector<std::string> tokens;
  std::string buffer;
  auto emit = [&] {
    if (!buffer.empty()) tokens.push_back(std::move(buffer));
    buffer.clear();
  };
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string& c = chars[i];
    if (isWhitespace(c)) {
      emit();
    } else if (c == "'") {
      bool wordFollows = i + 1 < chars.size() && isLetterOrNumber(chars[i + 1]);
      if (!buffer.empty() && wordFollows) {
        buffer += c;
      } else if (!buffer.empty()) {
        emit();
        tokens.push_back(c);
      } else if (startsKnownLeadingApostropheWord(chars, i)) {
        buffer = c;
      } else {
        tokens.push_back(c);
      }
    } else if (isLetterOrNumber(c) || c == "-") {
      buffer += c;
    } else {
      emit();
      tokens.push_back(c);
    }
  }
  emit();
  return tokens;
}

// Lowercases, then keeps only letters, marks, decimal digits and the apostrophe, so
// "Rock-N'-Roll!" gives "rockn'roll".
std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
  std::string out;
  for (char32_t c : scalars(lowercased(word))) {
    bool kept = c == U'\'' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0;
    if (!kept) continue;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(&c), 1).toUTF8String(out);
  }
  return out;
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback,
                                                  std::optional<int64_t> maxScalars) const {
  std::string trimmed = trimWhitespace(text);
  if (trimmed.empty()) throw ZureriZizIduru::inputProcessingFailed("(empty input)");
  std::vector<std::string> out;
  // Scalars of the joined output so far: each element's, and one space between elements.
  int64_t length = 0;
  const auto grew = [&](std::string_view piece, bool newElement) {
    // The space is counted only when a new element joins an earlier one (out.size() > 1 after the
    // push); joining "a" and "b" counts 1 + 1 + 1 = 3.
    length += static_cast<int64_t>(scalars(piece).size()) + (newElement && out.size() > 1 ? 1 : 0);
    // Checked after each piece, so input that is too long throws as soon as the cap is passed,
    // before later words are resolved.
    if (maxScalars && length > *maxScalars) throw ZureriZizIduru::phonemeSequenceTooLong(length);
  };
  for (const std::string& token : splitWords(normalizeApostrophes(trimmed))) {
    // A single non-alphanumeric grapheme is punctuation: a disallowed one vanishes, and an allowed
    // one joins the previous element with no space, or starts the output if nothing came before.
    if (graphemeCount(token) == 1 && !isLetterOrNumber(token)) {
      if (!allowedPunctuation.contains(token)) continue;
      const bool newElement = out.empty();
      if (newElement) out.push_back(token);
      else out.back() += token;
      grew(token, newElement);
      continue;
    }
    // A word that resolves to nothing is dropped from the output.
    if (std::optional<std::string> resolved = resolveWord(token, true, fallback)) {
      out.push_back(std::move(*resolved));
      grew(out.back(), true);
    }
  }
  std::string result;
  for (const std::string& element : out) result += (result.empty() ? "" : " ") + element;
  // Reached when the input held only dropped punctuation or words that did not resolve.
  if (result.empty()) throw ZureriZizIduru::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
  return result;
}

// The word as written is tried before its normalized key, so an exact-case custom entry wins.
std::optional<std::string> KokoroAneEnglishPhonemizer::customEntry(const std::string& word, const std::string& key) const {
  if (customLexicon.empty()) return std::nullopt;
  if (auto it = customLexicon.find(word); it != customLexicon.end()) return it->second;
  if (auto it = customLexicon.find(key); it != customLexicon.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
  std::string key = normalizeKey(word);
  std::string lowered = lowercased(word);
  // Order matters: custom entries beat every other source, and the caller's fallback runs only
  // after every lexicon and rule has failed.
  if (std::optional<std::string> custom = customEntry(word, key)) return custom;
  if (EnglishInitialisms::letterNameOverrides().contains(word)) {
    if (std::optional<std::string> spelled = spellAsLetterNames(word)) return spelled;
    logger().warning("Letter-name override '" + word +
                     "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
  }
  if (std::optional<std::string> found = lookupLexiconWord(word)) return found;
  // Two to five ASCII capitals with no lexicon entry are spelled letter by letter; the byte count
  // equals the letter count here because every byte is A–Z.
  if (word.size() >= 2 && word.size() <= 5 &&
      std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    if (std::optional<std::string> spelled = spellAsLetterNames(word)) return spelled;
  if (std::optional<std::string> whole = resolveWholeCompoundPossessive(word, lowered)) return whole;
  if (word.find('-') != std::string::npos)
    if (std::optional<std::string> compound = resolveHyphenatedCompound(word, allowFallback, fallback)) return compound;
  if (std::optional<std::string> possessive = resolvePossessive(word, lowered, fallback)) return possessive;
  // allowFallback is false while resolving a possessive's base, so that base is never sent to the
  // fallback.
  if (!allowFallback || key.empty() || !fallback) return std::nullopt;
  // The user's words stay out of the log: only their length is told.
  std::string described = "a word of " + std::to_string(graphemeCount(key)) + " characters";
  std::optional<std::vector<std::string>> pieces;
  try {
    pieces = fallback(key);
  } catch (...) {
    logger().warning("G2P failed on " + described + ": " + describe(std::current_exception()));
    // The exception is logged and rethrown, so one failing word aborts the whole phonemize() call.
    throw;
  }
  // The pieces are joined with no separator; an empty or absent result drops the word.
  if (pieces && !pieces->empty()) return joinedPieces(*pieces);
  logger().warning("G2P returned nil for " + described + " \u2014 skipping");
  return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::lookupLexiconWord(const std::string& word) const {
  std::string key = normalizeKey(word);
  const std::vector<std::string>* entry = nullptr;
  // Case-sensitive entries take precedence, and each map is tried with the word (lowercased for
  // the plain map) before the normalized key.
  if (!caseSensitiveWordToPhonemes.empty()) {
    if (auto it = caseSensitiveWordToPhonemes.find(word); it != caseSensitiveWordToPhonemes.end()) entry = &it->second;
    else if (auto k = caseSensitiveWordToPhonemes.find(key); k != caseSensitiveWordToPhonemes.end()) entry = &k->second;
  }
  if (entry == nullptr) {
    if (auto it = wordToPhonemes.find(lowercased(word)); it != wordToPhonemes.end()) entry = &it->second;
    else if (auto k = wordToPhonemes.find(key); k != wordToPhonemes.end()) entry = &k->second;
  }
  // An entry with no pieces counts as no entry.
  if (entry == nullptr || entry->empty()) return std::nullopt;
  return joinedPieces(*entry);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
  // Letter pronunciations come only from the case-sensitive map, so without that map nothing can
  // be spelled.
  if (caseSensitiveWordToPhonemes.empty()) return std::nullopt;
  std::string out;
  std::vector<std::string> letters = graphemeClusters(word);
  if (letters.empty()) return std::nullopt;
  for (const std::string& letter : letters) {
    auto it = caseSensitiveWordToPhonemes.find(letter);
    if (it == caseSensitiveWordToPhonemes.end() || it->second.empty()) return std::nullopt;
    // Each grapheme's pronunciation is joined with a space, and one letter without an entry fails
    // the whole word.
    out += (out.empty() ? "" : " ") + joinedPieces(it->second);
  }
  return out;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                      const std::string& lowered) const {
  // Handles "x-y's" when the whole compound "x-y" has an entry, before the word would be split at
  // the hyphen; no fallback is used here.
  if (word.find('-') == std::string::npos || !endsWithApostropheS(lowered)) return std::nullopt;
  // Removing two bytes strips the ASCII "'s"; a base that still ends in an apostrophe is refused.
  std::string base = word.substr(0, word.size() - 2);
  if (base.empty() || base.back() == '\'') return std::nullopt;
  std::optional<std::string> whole = customEntry(base, normalizeKey(base));
  if (!whole) whole = lookupLexiconWord(base);
  if (!whole || whole->empty()) return std::nullopt;
  return withPossessiveEnding(*whole);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback,
                                                                                 const Fallback& fallback) const {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at every hyphen and drops empty parts, so "a--b" gives two parts and "-a" gives one.
  while (start <= word.size()) {
    size_t at = word.find('-', start);
    std::string part = word.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Fewer than two parts means there is no real compound, as with a leading or trailing hyphen.
  if (parts.size() < 2) return std::nullopt;
  std::string out;
  for (const std::string& part : parts) {
    std::optional<std::string> resolved = resolveWord(part, allowFallback, fallback);
    // One unresolved part fails the whole compound, and the word moves on to the possessive rule
    // and the fallback.
    if (!resolved || resolved->empty()) return std::nullopt;
    out += (out.empty() ? "" : " ") + *resolved;
  }
  return out;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered,
                                                                         const Fallback& fallback) const {
  // Requires more than two graphemes, so a bare "'s" is never treated as a possessive.
  if (graphemeCount(lowered) <= 2 || !endsWithApostropheS(lowered)) return std::nullopt;
  std::string base = word.substr(0, word.size() - 2);
  if (base.empty() || base.back() == '\'') return std::nullopt;
  // The base is resolved without fallback, so only words with known pronunciations take the
  // ending; "cat's" works when "cat" has a lexicon entry.
  std::optional<std::string> resolved = resolveWord(base, false, fallback);
  if (!resolved || resolved->empty()) return std::nullopt;
  return withPossessiveEnding(*resolved);
}

}  // namespace sonalith
