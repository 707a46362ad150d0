/*
 * Maps each multilingual G2P language to its model tag and the two-letter prefixes of its female
 * and male Kokoro voices. Languages can be looked up by enum value, by tag or by voice name.
 */
#include "Sonalith/TTS/G2P/MultilingualG2PLanguage.hpp"

#include <array>

#include "Base/UnicodeText.hpp"

namespace sonalith {
namespace {

using L = MultilingualG2PLanguage;

struct Row {
  L language;
  std::string_view code;
  std::string_view femaleVoice;
  std::string_view maleVoice;
};

constexpr std::array<Row, 9> kRows{{
    {L::americanEnglish, "eng-us", "af", "am"},
    {L::britishEnglish, "eng-uk", "bf", "bm"},
    {L::spanish, "spa", "ef", "em"},
    {L::french, "fra", "ff", "fm"},
    {L::hindi, "hin", "hf", "hm"},
    {L::italian, "ita", "if", "im"},
    {L::japanese, "jpn", "jf", "jm"},
    {L::brazilianPortuguese, "por-bz", "pf", "pm"},
    {L::mandarinChinese, "cmn", "zf", "zm"},
}};
// Lists the languages in enum order for allMultilingualG2PLanguages.
constexpr std::array<L, 9> kAll{L::americanEnglish, L::britishEnglish, L::spanish,
                                L::french,          L::hindi,          L::italian,
                                L::japanese,        L::brazilianPortuguese, L::mandarinChinese};

}  // namespace

std::span<const MultilingualG2PLanguage> allMultilingualG2PLanguages() { return kAll; }
// Indexes kRows by the enum's value, so the rows must stay in the enum's order: french gives
// "fra", and prefix gives "<fra>: ".
std::string_view rawValue(MultilingualG2PLanguage language) { return kRows[static_cast<size_t>(language)].code; }
std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(rawValue(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw) {
  for (const Row& r : kRows) {
    if (r.code == raw) return r.language;
  }
  return std::nullopt;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
  const auto characters = graphemeClusters(voice);
  if (characters.size() < 2) return std::nullopt;
  // The first two grapheme clusters are compared, not bytes: "jf_a" gives "jf", which is japanese.
  const std::string head = characters[0] + characters[1];
  for (const Row& r : kRows) {
    if (head == r.femaleVoice || head == r.maleVoice) return r.language;
  }
  return std::nullopt;
}

}  // namespace sonalith
