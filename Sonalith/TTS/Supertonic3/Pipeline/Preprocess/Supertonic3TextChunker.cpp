/*
 * Splits text for synthesis in layers. chunk trims the text and cuts it into paragraphs at blank
 * lines. A paragraph within the limit stays whole; a longer one is cut at sentence marks and
 * handed to pack. pack joins pieces greedily and passes any piece over the limit to the next finer
 * packer: sentences overflow to comma clauses, clauses to words, and words stand alone. Lengths
 * are counted in grapheme clusters, while regex positions are UTF-16 offsets into an ICU string.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>
#include <optional>

#include "Base/UnicodeText.hpp"

namespace sonalith::Supertonic3TextChunker {

namespace {

// Abbreviations whose full stop ends no sentence; compared case-sensitively.
constexpr std::array<std::string_view, 21> abbreviations{
    "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D.",
};

// start and end are UTF-16 offsets into s, the same units as ICU match positions.
std::string utf8(const icu::UnicodeString& s, int32_t start, int32_t end) {
  std::string out;
  s.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// UTF-16 offsets of one regex match, end exclusive.
struct Match {
  int32_t start;
  int32_t end;
};

// Every match of `pattern` over the whole text; nothing when the pattern cannot be built.
std::optional<std::vector<Match>> matches(const icu::UnicodeString& text, const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  // The pattern is compiled on every call. A bad pattern or matcher gives nullopt, and callers
  // then keep the whole text.
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(text, status));
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<Match> out;
  // Stops at the first ICU error and keeps the matches found up to then.
  while (matcher->find(status) && U_SUCCESS(status)) {
    const int32_t start = matcher->start(status);
    const int32_t end = matcher->end(status);
    if (U_FAILURE(status)) break;
    out.push_back({start, end});
  }
  return out;
}

// Counts grapheme clusters, so an "e" followed by a combining accent counts as one.
int length(std::string_view text) { return static_cast<int>(graphemeCount(text)); }

std::string trimSpaces(std::string_view text) { return std::string(trimScalars(text, isSpaceOrTab)); }

std::vector<std::string> splitParagraphs(const std::string& text) {
  const auto u = icu::UnicodeString::fromUTF8(text);
  // A newline, any run of whitespace (which may hold more newlines), then another newline: a blank
  // line. The separator itself is dropped from the output.
  const auto found = matches(u, "\\n\\s*\\n");
  if (!found) return {text};
  std::vector<std::string> out;
  int32_t cursor = 0;
  for (const auto& m : *found) {
    out.push_back(utf8(u, cursor, m.start));
    cursor = m.end;
  }
  // The text after the last break. A leading break yields an empty first piece, which chunk trims
  // and skips.
  if (cursor < u.length()) out.push_back(utf8(u, cursor, u.length()));
  if (out.empty()) return {text};
  return out;
}

// Case-sensitive byte suffix test, so "see Dr." matches "Dr.".
bool endsWithAbbreviation(const std::string& text) {
  for (const auto a : abbreviations) {
    if (text.size() >= a.size() && std::string_view(text).substr(text.size() - a.size()) == a) return true;
  }
  return false;
}

std::vector<std::string> splitSentences(const std::string& text) {
  const auto u = icu::UnicodeString::fromUTF8(text);
  // A mark needs whitespace after it, so a mark at the very end of the text is no match and ends
  // up in the tail.
  const auto found = matches(u, "([.!?])\\s+");
  if (!found || found->empty()) return {text};
  std::vector<std::string> out;
  int32_t cursor = 0;
  for (const auto& m : *found) {
    // The mark is one UTF-16 unit: ".", "!" or "?".
    const std::string test = trimSpaces(utf8(u, cursor, m.start)) + utf8(u, m.start, m.start + 1);
    if (endsWithAbbreviation(test)) continue;
    // Each piece keeps its mark and trailing whitespace; pack trims them.
    out.push_back(utf8(u, cursor, m.end));
    cursor = m.end;
  }
  if (cursor < u.length()) out.push_back(utf8(u, cursor, u.length()));
  if (out.empty()) return {text};
  return out;
}

using Overflow = void (*)(const std::string& piece, int maxLen, std::vector<std::string>& into);

// Packs pieces greedily with `joiner`. A piece over the limit goes to `overflow` after the running
// chunk is flushed; without an overflow it stands alone.
void pack(const std::vector<std::string>& pieces, int maxLen, std::string_view joiner, std::vector<std::string>& into,
          Overflow overflow) {
  std::string running;
  // Measured in bytes; the joiners passed in are ASCII, so bytes equal graphemes.
  const int joinerLength = static_cast<int>(joiner.size());
  for (const auto& raw : pieces) {
    const auto piece = trimWhitespace(raw);
    if (piece.empty()) continue;
    const int pieceLength = length(piece);
    // Only with an overflow packer. An overlong word under packWords takes the normal path
    // instead: running is flushed before it and again after it, so it ends as a chunk of its own.
    if (pieceLength > maxLen && overflow) {
      if (const auto done = trimWhitespace(running); !done.empty()) into.push_back(done);
      running.clear();
      overflow(piece, maxLen, into);
      continue;
    }
    // With maxLen 10 and joiner " ": running "abc" (3) plus "defgh" (5) plus 1 is 9, so they join.
    // Adding "ij" gives 9 + 2 + 1 = 12 > 10, so "abc defgh" is flushed and "ij" starts a new
    // chunk.
    if (!running.empty() && length(running) + pieceLength + joinerLength > maxLen) {
      into.push_back(trimWhitespace(running));
      running = piece;
    } else {
      running = running.empty() ? piece : running + std::string(joiner) + piece;
    }
  }
  // Flushes the last chunk being built.
  if (const auto done = trimWhitespace(running); !done.empty()) into.push_back(done);
}

// Words split on any Unicode whitespace scalar. With no overflow packer, pack keeps each overlong
// word whole.
void packWords(const std::string& text, int maxLen, std::vector<std::string>& into) {
  std::vector<std::string> words;
  std::u32string word;
  for (const char32_t c : scalars(text)) {
    if (isWhiteSpaceScalar(c)) {
      if (!word.empty()) words.push_back(fromScalars(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(fromScalars(word));
  pack(words, maxLen, " ", into, nullptr);
}

// Commas are removed here and restored as ", " when parts join in one chunk; a comma at a chunk
// boundary is not kept. A part still over the limit goes to packWords.
void packCommas(const std::string& text, int maxLen, std::vector<std::string>& into) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // An npos length takes the rest. A trailing comma gives an empty last part, which pack skips.
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  pack(parts, maxLen, ", ", into, packWords);
}

void packSentences(const std::vector<std::string>& sentences, int maxLen, std::vector<std::string>& into) {
  pack(sentences, maxLen, " ", into, packCommas);
}

}  // namespace

// maxLen is compared with grapheme counts. Whitespace-only input gives no chunks.
std::vector<std::string> chunk(std::string_view text, int maxLen) {
  const auto trimmed = trimWhitespace(text);
  if (trimmed.empty()) return {};
  std::vector<std::string> chunks;
  for (const auto& raw : splitParagraphs(trimmed)) {
    const auto paragraph = trimWhitespace(raw);
    if (paragraph.empty()) continue;
    // A paragraph within the limit becomes one chunk even when it holds several sentences.
    if (length(paragraph) <= maxLen) {
      chunks.push_back(paragraph);
    } else {
      packSentences(splitSentences(paragraph), maxLen, chunks);
    }
  }
  return chunks;
}

}  // namespace sonalith::Supertonic3TextChunker
