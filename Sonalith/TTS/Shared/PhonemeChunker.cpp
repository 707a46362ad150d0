/*
 * Splits text into grapheme clusters, marks each as whitespace or as a break point (whitespace or
 * a boundary punctuation cluster), then takes windows of at most maxLength clusters, cutting just
 * after the last break point in each. Pieces are trimmed and empty ones dropped.
 */
#include "Sonalith/TTS/Shared/PhonemeChunker.hpp"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

// A character is whitespace when its first scalar has the White_Space property.
bool isWhitespace(std::string_view character) {
  if (character.empty()) return false;
  int32_t i = 0;
  UChar32 c = 0;
  // For ill-formed UTF-8, U8_NEXT yields a negative c, which counts as not whitespace.
  U8_NEXT(character.data(), i, static_cast<int32_t>(character.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

void appendChunk(const std::vector<std::string>& characters, size_t from, size_t to, std::vector<std::string>& out) {
  std::string piece;
  for (size_t i = from; i < to; ++i) piece += characters[i];
  // A run of only whitespace trims to empty and adds no piece.
  std::string trimmed = trimWhitespace(piece);
  if (!trimmed.empty()) out.push_back(std::move(trimmed));
}

}  // namespace

const std::set<std::string, std::less<>>& PhonemeChunker::defaultBoundaryPunctuation() {
  static const std::set<std::string, std::less<>> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
  return set;
}

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, int maxLength,
                                               const std::set<std::string, std::less<>>& boundaryPunctuation) {
  if (maxLength < 1) throw std::invalid_argument("PhonemeChunker: maxLength must be at least 1");
  const std::vector<std::string> characters = graphemeClusters(text);
  const size_t n = characters.size();
  std::vector<std::string> chunks;
  if (n == 0) return chunks;
  const auto limitLength = static_cast<size_t>(maxLength);
  // Text within the limit comes back as one trimmed piece.
  if (limitLength >= n) {
    std::string trimmed = trimWhitespace(text);
    if (!trimmed.empty()) chunks.push_back(std::move(trimmed));
    return chunks;
  }

  std::vector<bool> breakable(n), space(n);
  for (size_t i = 0; i < n; ++i) {
    space[i] = isWhitespace(characters[i]);
    breakable[i] = space[i] || boundaryPunctuation.contains(characters[i]);
  }
  size_t start = 0;
  while (start < n && space[start]) ++start;
  // Example: "ab cd ef" with maxLength 4 cuts after the space at index 2, then after the one at 5,
  // giving "ab", "cd", "ef".
  while (n - start > limitLength) {
    const size_t limit = start + limitLength;
    // Without a break point in the window, the piece is cut hard at the limit.
    size_t cut = limit;
    // The character at `start` is never a cut point: a piece always makes progress.
    for (size_t j = limit - 1; j > start; --j) {
      if (breakable[j]) {
        // The cut falls after the break point, so punctuation stays with the piece before it.
        cut = j + 1;
        break;
      }
    }
    appendChunk(characters, start, cut, chunks);
    start = cut;
    while (start < n && space[start]) ++start;
  }
  if (start < n) appendChunk(characters, start, n, chunks);
  return chunks;
}

}  // namespace sonalith
