#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <stdexcept>

namespace sonalith {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

bool isBu4(const MandarinPinyinNormalizer::Syllable& s, int tone) { return s.base == "bu" && tone == 4; }
bool isYi1(const MandarinPinyinNormalizer::Syllable& s, int tone) { return s.base == "yi" && tone == 1; }

// 一 before tones 1–3 reads tone 4, before tone 4 tone 2; before anything else it stays.
int yiToneBefore(int nextTone) {
  if (nextTone >= 1 && nextTone <= 3) return 4;
  if (nextTone == 4) return 2;
  return 1;
}

// Every run of at least two third tones in [begin, end) but its last becomes tone 2.
void thirdToneRuns(Syllables& syllables, size_t begin, size_t end) {
  size_t i = begin;
  while (i < end) {
    if (syllables[i].tone != 3) {
      ++i;
      continue;
    }
    size_t runEnd = i;
    while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
    if (runEnd - i >= 2) {
      for (size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
    }
    i = runEnd;
  }
}

template <typename Set>
bool isOneOf(const std::string& character, const Set& set) {
  for (std::string_view c : set)
    if (character == c) return true;
  return false;
}

// 一 read as a numeral: after a digit (十一, 二〇二一) or 第, before another digit (一九, 一十) or
// before the counters of a date (一月, 一日, 一号). The 点 of a decimal between two digits counts as
// a digit (一点五, 二点一); a 点 whose digits run into another 点 is the word of 一点一点 (yìdiǎn).
// The 一 of 一刻 after a 点 is the quarter of a clock time (三点一刻, yí kè), not a decimal.
bool isNumeralYi(const std::vector<std::string>& characters, size_t i) {
  if (i >= characters.size() || characters[i] != "\u4E00") return false;
  static constexpr std::array<std::string_view, 12> kDigits{
      "\u96F6", "\u3007", "\u4E00", "\u4E8C", "\u4E09", "\u56DB", "\u4E94", "\u516D", "\u4E03", "\u516B", "\u4E5D", "\u5341"};
  static constexpr std::array<std::string_view, 4> kDateCounters{"\u6708", "\u65E5", "\u53F7", "\u865F"};
  const auto isDigit = [&](size_t k) { return k < characters.size() && isOneOf(characters[k], kDigits); };
  const auto isPoint = [&](size_t k) { return k < characters.size() && characters[k] == "\u70B9"; };
  const auto isDecimalPoint = [&](size_t k) {
    if (!isPoint(k) || k == 0 || !isDigit(k - 1) || !isDigit(k + 1)) return false;
    size_t before = k - 1;
    while (before > 0 && isDigit(before - 1)) --before;
    size_t after = k + 1;
    while (isDigit(after)) ++after;
    return !(before > 0 && isPoint(before - 1)) && !isPoint(after);
  };
  const bool quarter = i + 1 < characters.size() && characters[i + 1] == "\u523B";
  if (i > 0 && (isDigit(i - 1) || characters[i - 1] == "\u7B2C" || (isDecimalPoint(i - 1) && !quarter))) return true;
  if (i + 1 < characters.size() &&
      (isDigit(i + 1) || isOneOf(characters[i + 1], kDateCounters) || isDecimalPoint(i + 1)))
    return true;
  return false;
}

}  // namespace

namespace MandarinToneSandhi {

void apply(Syllables& syllables, const std::vector<std::string>& characters) {
  if (syllables.size() < 2) return;
  // Each decision reads the tones from before the pass.
  std::vector<int> before;
  before.reserve(syllables.size());
  for (const auto& s : syllables) before.push_back(s.tone);
  for (size_t i = 0; i + 1 < syllables.size(); ++i) {
    const int next = before[i + 1];
    if (isBu4(syllables[i], before[i]) && next == 4) syllables[i].tone = 2;
    else if (isYi1(syllables[i], before[i]) && !isNumeralYi(characters, i)) syllables[i].tone = yiToneBefore(next);
  }
  thirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace MandarinToneSandhi

namespace MandarinToneSandhiPOS {

namespace {

void applyBuYiSandhi(Syllables& syllables, const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
  // The word of each syllable; with overlapping ranges the later word counts.
  std::vector<std::optional<size_t>> wordOf(syllables.size());
  for (size_t w = 0; w < words.size(); ++w) {
    for (size_t k = words[w].first; k < words[w].second && k < syllables.size(); ++k) wordOf[k] = w;
  }
  std::vector<int> before;
  before.reserve(syllables.size());
  for (const auto& s : syllables) before.push_back(s.tone);
  for (size_t i = 0; i + 1 < syllables.size(); ++i) {
    const int next = before[i + 1];
    if (isBu4(syllables[i], before[i]) && next == 4) {
      const bool aNotA = i > 0 && syllables[i - 1].base == syllables[i + 1].base;  // 是不是
      if (!aNotA) syllables[i].tone = 2;
    } else if (isYi1(syllables[i], before[i])) {
      const auto& w = wordOf[i];
      const bool numeral = w && words[*w].second - words[*w].first == 1 && tags[*w] == "m";
      if (!numeral) syllables[i].tone = yiToneBefore(next);
    }
  }
}

void applyThirdToneSandhi(Syllables& syllables, const std::vector<WordRange>& words) {
  for (const auto& [begin, end] : words) thirdToneRuns(syllables, begin, end);
  for (size_t w = 0; w + 1 < words.size(); ++w) {
    const auto& earlier = words[w];
    const auto& later = words[w + 1];
    if (earlier.first >= earlier.second || later.first >= later.second) continue;
    auto& last = syllables[earlier.second - 1];
    if (last.tone == 3 && syllables[later.first].tone == 3) last.tone = 2;
  }
}

}  // namespace

void apply(Syllables& syllables, const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
  if (words.size() != tags.size()) throw std::invalid_argument("tone sandhi: one tag per word is needed");
  for (const auto& [begin, end] : words) {
    if (begin > end || end > syllables.size()) throw std::invalid_argument("tone sandhi: a word lies outside the syllables");
  }
  if (syllables.size() < 2) return;
  applyBuYiSandhi(syllables, words, tags);
  applyThirdToneSandhi(syllables, words);
}

}  // namespace MandarinToneSandhiPOS

}  // namespace sonalith
