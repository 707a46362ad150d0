/*
 * Measures edit distance between texts over grapheme clusters that ICU finds, each one
 * NFC-normalized. Also replaces substrings by building a new string and moving it in.
 */
#include "Base/StringUtils.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace sonalith::StringUtils {
namespace {

// Grapheme clusters of the text, each in NFC so canonically equivalent clusters compare equal.
std::vector<std::u16string> graphemes(std::string_view text) {
  std::vector<std::u16string> out;
  if (text.empty()) return out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU gives no iterator or normalizer, each UTF-16 code unit becomes one element and is not
  // normalized.
  if (U_FAILURE(status) || !it || !nfc) {
    for (int32_t i = 0; i < u.length(); ++i) out.emplace_back(1, static_cast<char16_t>(u.charAt(i)));
    return out;
  }
  it->setText(u);
  // Each pair of consecutive boundaries brackets one cluster.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString cluster = u.tempSubStringBetween(start, end);
    UErrorCode normStatus = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfc->normalize(cluster, normStatus);
    // A cluster that fails to normalize is kept as written. With NFC, an e followed by a combining
    // acute and the precomposed é become the same one-unit element, so their distance is 0.
    const icu::UnicodeString& chosen = U_SUCCESS(normStatus) ? normalized : cluster;
    out.emplace_back(reinterpret_cast<const char16_t*>(chosen.getBuffer()), static_cast<std::size_t>(chosen.length()));
  }
  return out;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
  const auto ga = graphemes(a);
  const auto gb = graphemes(b);
  return levenshteinDistance(std::span<const std::u16string>(ga), std::span<const std::u16string>(gb));
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  // The search resumes after each match. In "aaa" with from "aa" and to "b", the result is "ba".
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  // Copies whatever follows the last match.
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

}  // namespace sonalith::StringUtils
