/*
 * Turns SSML-like text into the plain text to speak, along with the words whose pronunciation is
 * given. process copies every byte between understood elements as it is, and replaces each element
 * found by SSMLTagParser::scan: phoneme with its content, sub with its alias, and say-as with the
 * words SayAsInterpreter makes. Each phoneme element also records an override and the byte offset
 * of its content in the output. After the whole output is built, one walk over its characters
 * turns those offsets into word indexes. A word is a run of characters whose first scalar is a
 * letter, a numeric, a listed apostrophe, an emoji, or an ASCII digit, '#' or '*'.
 */
#include "Sonalith/TTS/SSML/SSMLProcessor.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"
#include "Sonalith/TTS/SSML/SayAsInterpreter.hpp"

namespace sonalith {
namespace {

// ASCII is decided by a fixed set; other scalars by ICU properties: alphabetic, numeric, emoji or
// emoji presentation.
bool isWordScalar(char32_t c) {
  if (c < 0x80)  // '#' and '*' are emoji (keycap bases)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' || c == '#' || c == '*';
  UChar32 u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || isNumericScalar(c) || isPhoneticApostrophe(c) ||
         u_hasBinaryProperty(u, UCHAR_EMOJI) || u_hasBinaryProperty(u, UCHAR_EMOJI_PRESENTATION);
}

// Decodes the UTF-8 scalar that starts at byte `at`. A malformed sequence yields U+FFFD.
char32_t scalarAt(std::string_view text, size_t at) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(at);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Word counts at ascending byte positions in one walk over the text's characters. An ASCII byte
// followed by another is a character of its own (CR LF aside, which counts the same either way);
// elsewhere the character breaks decide.
std::vector<int64_t> wordCountsAt(std::string_view text, const std::vector<size_t>& positions) {
  // Positions must ascend. Each count is the number of words that ended before that position; a
  // word still running there is not counted. For "hi there" with position 3, the space at 2 ends
  // "hi", so the count is 1.
  std::vector<int64_t> counts;
  counts.reserve(positions.size());
  if (positions.empty()) return counts;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) characters->setText(ut, status);
  // When ICU cannot be set up, every position gets a count of 0.
  if (U_FAILURE(status)) {
    utext_close(ut);
    counts.assign(positions.size(), 0);
    return counts;
  }
  auto ascii = [&](size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  int64_t count = 0;
  bool inWord = false;
  size_t next = 0;
  size_t at = 0;
  while (next < positions.size()) {
    // A position that falls inside a multi-byte character is answered once the walk has passed
    // that character.
    while (next < positions.size() && positions[next] <= at) {
      counts.push_back(count);
      ++next;
    }
    // Positions at or past the end of the text all get the final count below; a word running to
    // the end is not counted.
    if (next == positions.size() || at >= text.size()) break;
    size_t end = at + 1;
    // ICU decides the character's extent only when this byte or the next is non-ASCII. For example
    // "e" followed by U+0301 is one character, so the accent neither starts nor ends a word.
    if (!ascii(at) || (end < text.size() && !ascii(end))) {
      int32_t following = characters->following(static_cast<int32_t>(at));
      end = following == icu::BreakIterator::DONE ? text.size() : static_cast<size_t>(following);
    }
    // Only a character's first scalar decides whether it belongs to a word.
    if (isWordScalar(ascii(at) ? static_cast<char32_t>(text[at]) : scalarAt(text, at))) {
      inWord = true;
    } else if (inWord) {
      ++count;
      inWord = false;
    }
    at = end;
  }
  while (counts.size() < positions.size()) counts.push_back(count);
  utext_close(ut);
  return counts;
}

}  // namespace

// The prime U+2032 and reversed prime U+2035 count here as well, so a ph value marked with them
// stays within one word.
bool isPhoneticApostrophe(char32_t c) {
  return c == U'\'' || c == U'\u02BC' || c == U'\u201B' || c == U'\u2035' || c == U'\u2032';
}

// The value is trimmed of spaces and tabs first. Without a space it comes back as one token, even
// when empty. Otherwise it is split at each space, with empty pieces dropped, so "a  b" gives
// {"a", "b"}; tabs inside the value do not split it.
std::vector<std::string> SSMLProcessor::tokenizePhonemes(std::string_view ph) {
  std::string_view trimmed = trimScalars(ph, isSpaceOrTab);
  if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= trimmed.size()) {
    size_t at = trimmed.find(' ', start);
    std::string_view piece = trimmed.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) tokens.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return tokens;
}

// Runs the same walk as process does, with a single position.
int64_t SSMLProcessor::countWordsBeforeIndex(std::string_view text, size_t index) {
  return wordCountsAt(text, {index}).front();
}

SSMLProcessingResult SSMLProcessor::process(std::string_view text) {
  SSMLProcessingResult result;
  // Text over the cap, or text with no '<', comes back unchanged and has no overrides.
  if (text.size() > maxTextBytes || text.find('<') == std::string_view::npos) {
    result.text = std::string(text);
    return result;
  }
  std::string& out = result.text;
  out.reserve(text.size());
  std::vector<size_t> overridePositions;
  size_t copied = 0;
  SSMLTagParser::scan(text, [&](SSMLParsedTag tag) {
    // scan visits elements in text order and never overlapping, so begin is never before `copied`.
    out.append(text.substr(copied, tag.begin - copied));
    copied = tag.end;
    if (auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
      std::string ph = decodeXmlReferences(phoneme->ph);
      std::string content = decodeXmlReferences(phoneme->content);
      TtsPhoneticOverride o;
      o.tokens = tokenizePhonemes(ph);
      // Each scalar of the decoded value is re-encoded as a UTF-8 string of its own.
      for (char32_t c : scalars(ph)) {
        std::string one;
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(&c), 1).toUTF8String(one);
        o.scalarTokens.push_back(std::move(one));
      }
      // raw keeps the value undecoded, exactly as written.
      o.raw = std::move(phoneme->ph);
      o.word = std::string(trimScalars(content, isSpaceOrTab));
      // The offset is taken before the content is appended, so it is where the overridden word
      // starts in the output.
      overridePositions.push_back(out.size());
      out += content;
      result.phoneticOverrides.push_back(std::move(o));
    } else if (auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      out += decodeXmlReferences(sub->alias);
    } else if (auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      std::optional<std::string> format;
      if (sayAs->format) format = decodeXmlReferences(*sayAs->format);
      out += SayAsInterpreter::interpret(decodeXmlReferences(sayAs->content), decodeXmlReferences(sayAs->interpretAs),
                                         format ? std::optional<std::string_view>(*format) : std::nullopt);
    }
  });
  // Copies everything after the last element, or the whole text when no element was understood.
  out.append(text.substr(copied));
  // Counted once over the returned text, so each index names the word that is spoken.
  std::vector<int64_t> counts = wordCountsAt(out, overridePositions);
  // counts holds one entry per override, in the same order in which the overrides were pushed.
  for (size_t i = 0; i < counts.size(); ++i) result.phoneticOverrides[i].wordIndex = counts[i];
  return result;
}

}  // namespace sonalith
