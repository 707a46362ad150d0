/*
 * Turns one pinyin syllable into Kokoro Mandarin symbols. Whole y/w syllables are first rewritten
 * as initial-less finals. The first listed initial that prefixes the rest is taken. The final is
 * then normalized for the apical "i", for ü after j/q/x, and for the contracted ui/un/iu
 * spellings. The final's symbol follows, then the erhua symbol and the tone digit. A separate pass
 * folds erhua 儿 syllables into the syllable before them.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <algorithm>
#include <unordered_map>

namespace sonalith {

namespace MandarinBopomofoMap {

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

const std::unordered_map<std::string, std::string>& finalLookup() {
  // Built once, on first use, from `finalMap` for constant-time lookup.
  static const std::unordered_map<std::string, std::string> lookup(finalMap().begin(), finalMap().end());
  return lookup;
}

// Whole syllables spelled with y or w as their initial-less finals.
std::string_view normalizePinyinForLookup(std::string_view base) {
  // Only exact whole syllables are rewritten: "yuan" becomes "van", while any other spelling
  // passes through unchanged.
  static const std::unordered_map<std::string_view, std::string_view> whole{
      {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},     {"yao", "iao"},   {"you", "iou"},
      {"yan", "ian"},  {"yin", "in"},    {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"},
      {"yue", "ve"},   {"yun", "vn"},    {"wu", "u"},      {"wa", "ua"},     {"wo", "uo"},
      {"wai", "uai"},  {"wei", "uei"},   {"wan", "uan"},   {"wen", "uen"},   {"wang", "uang"},
      {"weng", "ueng"}, {"yu", "v"},     {"yuan", "van"},
  };
  const auto found = whole.find(base);
  return found == whole.end() ? base : found->second;
}

// The apical vowel written "i" after sibilants.
std::string sibilantIFix(const std::string& initial, std::string final) {
  // Only a bare "i" changes: "si" gives "ii" and "shi" gives "iii", while "ji" keeps "i".
  if (final != "i") return final;
  if (initial == "z" || initial == "c" || initial == "s") return "ii";
  if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") return "iii";
  return final;
}

}  // namespace

const Table& initialMap() {
  // The order matters: the two-letter initials come first, so "zhang" takes "zh" rather than "z".
  static const Table table{
      {"zh", "\u3113"}, {"ch", "\u3114"}, {"sh", "\u3115"}, {"b", "\u3105"}, {"p", "\u3106"},
      {"m", "\u3107"},  {"f", "\u3108"},  {"d", "\u3109"},  {"t", "\u310A"}, {"n", "\u310B"},
      {"l", "\u310C"},  {"g", "\u310D"},  {"k", "\u310E"},  {"h", "\u310F"}, {"j", "\u3110"},
      {"q", "\u3111"},  {"x", "\u3112"},  {"r", "\u3116"},  {"z", "\u3117"}, {"c", "\u3118"},
      {"s", "\u3119"},
  };
  return table;
}

const Table& finalMap() {
  static const Table table{
      {"a", "\u311A"},    {"o", "\u311B"},    {"e", "\u311C"},    {"ie", "\u311D"},  {"ai", "\u311E"},
      {"ei", "\u311F"},   {"ao", "\u3120"},   {"ou", "\u3121"},   {"an", "\u3122"},  {"en", "\u3123"},
      {"ang", "\u3124"},  {"eng", "\u3125"},  {"er", "\u3126"},   {"i", "\u3127"},   {"u", "\u3128"},
      {"v", "\u3129"},    {"ii", "\u312D"},   {"iii", "\u5341"},  {"ve", "\u6708"},  {"ia", "\u538B"},
      {"ian", "\u8A00"},  {"iang", "\u9633"}, {"iao", "\u8981"},  {"in", "\u9634"},  {"ing", "\u5E94"},
      {"iong", "\u7528"}, {"iou", "\u53C8"},  {"ong", "\u4E2D"},  {"ua", "\u7A75"},  {"uai", "\u5916"},
      {"uan", "\u4E07"},  {"uang", "\u738B"}, {"uei", "\u4E3A"},  {"uen", "\u6587"}, {"ueng", "\u74EE"},
      {"uo", "\u6211"},   {"van", "\u5143"},  {"vn", "\u4E91"},
  };
  return table;
}

const std::vector<std::string>& allowedPunctuation() {
  static const std::vector<std::string> marks{";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026",
                                              "\"", "(", ")", "\u201C", "\u201D", " "};
  return marks;
}

bool isAllowedPunctuation(std::string_view character) {
  const auto& marks = allowedPunctuation();
  return std::find(marks.begin(), marks.end(), character) != marks.end();
}

std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua) {
  // An empty syllable has no encoding.
  if (syllable.empty()) return std::nullopt;
  const std::string_view rewritten = normalizePinyinForLookup(syllable);

  std::string initial;
  std::string initialSymbol;
  // Syllables such as "an", or "ia" rewritten from "ya", match no initial and keep the whole text
  // as their final.
  for (const auto& [pinyin, symbol] : initialMap()) {
    if (rewritten.starts_with(pinyin)) {
      initial = pinyin;
      initialSymbol = symbol;
      break;
    }
  }
  std::string final = sibilantIFix(initial, std::string(rewritten.substr(initial.size())));
  // After j, q and x, a written "u" is ü: "ju" gives "v", "quan" gives "van" and "xue" gives "ve".
  if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';
  if (!initial.empty()) {
    // The contracted spellings are expanded only after an initial, so "gui" gives "uei" and "dun"
    // gives "uen".
    if (final == "ui") final = "uei";
    else if (final == "un") final = "uen";
    else if (final == "iu") final = "iou";
  }

  std::string out = initialSymbol;
  // A syllable made only of an initial, such as "m", yields just the initial's symbol. An unknown
  // final, as in "xyz" (final "yz"), yields nothing.
  if (!final.empty()) {
    const auto found = finalLookup().find(final);
    if (found == finalLookup().end()) return std::nullopt;
    out += found->second;
  }
  // The erhua symbol goes before the tone digit: "hua", tone 1 with erhua gives initial, final,
  // erhua symbol, then '1'.
  if (erhua) out += finalLookup().at("er");
  if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
  return out;
}

}  // namespace MandarinBopomofoMap

namespace MandarinErhua {

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<std::string>& characters) {
  // Fewer than two syllables leave nothing to fold.
  if (syllables.size() < 2) return;
  // `characters` is padded with "" or cut so that its indices match the syllables.
  characters.resize(syllables.size());
  const auto isErhuaSuffix = [&](size_t k) {
    return characters[k] == "\u513F" && syllables[k].base == "er" && syllables[k].tone == 5;
  };
  // `later` is the index of the pair's second syllable; after a merge the next pair ends just
  // before the syllable that took the erhua.
  size_t later = syllables.size() - 1;
  // Trace: for [hua1, er5] with characters [花, 儿], hua takes the erhua and one syllable remains.
  // For [x, 儿, 儿], the pair ending at index 2 is skipped because its first syllable is "er", and x
  // then takes the last 儿.
  while (later >= 1) {
    auto& earlier = syllables[later - 1];
    if (isErhuaSuffix(later) && !earlier.base.empty() && earlier.base != "er") {
      earlier.erhua = true;
      syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(later));
      characters.erase(characters.begin() + static_cast<std::ptrdiff_t>(later));
      // This stops before `later` would wrap below zero as an unsigned value.
      if (later < 2) break;
      later -= 2;
    } else {
      --later;
    }
  }
}

}  // namespace MandarinErhua

}  // namespace sonalith
