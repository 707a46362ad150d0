/*
 * Maps each Language to a row holding its two-letter code, its English name and its decoder token
 * id, and builds the fixed decoder prompt from that token.
 */
#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonalith::CohereAsrConfig {

namespace {

struct LanguageRow {
  std::string_view code;
  std::string_view name;
  int64_t token;
};

// row() indexes this table by the enumerator's integer value, so the rows must follow the order in
// which Language declares its values.
constexpr std::array<LanguageRow, 14> kLanguages{{
    {"en", "English", 62},    {"fr", "French", 69},   {"de", "German", 76},    {"es", "Spanish", 169},
    {"it", "Italian", 97},    {"pt", "Portuguese", 149}, {"nl", "Dutch", 60}, {"pl", "Polish", 148},
    {"el", "Greek", 77},      {"ar", "Arabic", 28},   {"ja", "Japanese", 98},  {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194}, {"ko", "Korean", 110},
}};

const LanguageRow& row(Language language) { return kLanguages[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view rawValue(Language language) { return row(language).code; }
std::string_view englishName(Language language) { return row(language).name; }
int64_t tokenId(Language language) { return row(language).token; }

// Linear search with an exact, case-sensitive match: "en" finds English, but "EN" or "en-US" gives
// nullopt.
std::optional<Language> languageFromRawValue(std::string_view raw) {
  for (Language language : allLanguages) {
    if (row(language).code == raw) return language;
  }
  return std::nullopt;
}

std::vector<int64_t> promptSequence(Language language) {
  using namespace SpecialTokens;
  const int64_t tag = tokenId(language);
  // The language tag appears twice, and the prompt is 10 tokens long; CoherePipeline::stepLimit
  // counts on that length.
  return {wordBoundary, startOfContext, startToken, emoUndefined, tag, tag, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace sonalith::CohereAsrConfig
