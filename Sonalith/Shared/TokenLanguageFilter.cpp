/*
 * Decides whether a token's text belongs to a script and picks the best allowed top-K candidate.
 * Pieces lose their U+2581 markers, are decoded from UTF-8 to scalars and tested against fixed
 * code-point ranges for each script. The chosen token's probability is a softmax over all given
 * logits, not only the allowed ones.
 */
#include "Sonalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonalith {
namespace {

// Decodes UTF-8; invalid bytes give U+FFFD, which no script allows.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte sets the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or 0xF8 and above gives 0.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a sequence cut off by the end gives U+FFFD and moves one byte, so
    // decoding resumes at the next byte.
    if (n == 0 || i + n > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // 0x7F >> n keeps the lead's payload bits: for "é" (C3 A9), n = 2, mask 0x1F, and (0x03 << 6)
    // | 0x29 = 0xE9.
    char32_t v = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(v);
    i += n;
  }
  return out;
}

bool asciiNonLetter(char32_t c) {
  // Digits, punctuation and space (and 0x7F) pass with Cyrillic and Greek, so pieces such as ","
  // or "2" fit every script, while ASCII letters fit only Latin.
  return c >= 0x20 && c <= 0x7F && !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

bool allowed(char32_t c, Script script) {
  switch (script) {
    case Script::latin:
      // Latin takes all of 0x20–0x7F, Latin-1 Supplement through Latin Extended-B, the combining
      // marks, and Latin Extended Additional.
      return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
             (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic: return (c >= 0x400 && c <= 0x4FF) || asciiNonLetter(c);
    case Script::greek:
      return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF) || asciiNonLetter(c);
  }
  // Reached only for a Script value outside the three named ones.
  return false;
}

std::string withoutMarks(const std::string& text) {
  static const std::string mark = "\u2581";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Every occurrence is removed, not just a leading one, by comparing at each byte position.
    if (text.compare(i, mark.size(), mark) == 0) {
      i += mark.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

Script scriptOf(Language language) {
  switch (language) {
    case Language::russian:
    case Language::ukrainian:
    case Language::belarusian:
    case Language::bulgarian:
    case Language::serbian: return Script::cyrillic;
    case Language::greek: return Script::greek;
    // Every language not listed maps to Latin.
    default: return Script::latin;
  }
}

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
  for (char32_t c : scalars(text)) {
    if (!allowed(c, script)) return false;
  }
  return true;
}

std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(const std::vector<int>& ids,
                                                                            const std::vector<float>& logits,
                                                                            const std::map<int, std::string>& vocab,
                                                                            Script script) {
  // Lists of different lengths are cut to the shorter one.
  size_t n = std::min(ids.size(), logits.size());
  std::optional<size_t> best;
  for (size_t i = 0; i < n; ++i) {
    auto it = vocab.find(ids[i]);
    if (it == vocab.end()) continue;
    std::string text = withoutMarks(it->second);
    // A piece made only of markers becomes empty and stays eligible; ids missing from the
    // vocabulary are skipped above.
    if (!text.empty() && !matches(text, script)) continue;
    // Strict > keeps the earliest of tied logits.
    if (!best || logits[i] > logits[*best]) best = i;
  }
  if (!best) return std::nullopt;
  // Example: logits {2, 1}, only index 1 allowed, gives e^-1 / (1 + e^-1) ≈ 0.27.
  float maxLogit = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) maxLogit = std::max(maxLogit, logits[i]);
  float probability = 0;
  // With all logits -inf, or a +inf maximum, the probability stays 0.
  if (std::isfinite(maxLogit)) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - maxLogit);
    if (sum > 0) probability = std::min(1.0f, static_cast<float>(std::exp(static_cast<double>(logits[*best]) - maxLogit) / sum));
  }
  return Candidate{ids[*best], probability};
}

}  // namespace sonalith
