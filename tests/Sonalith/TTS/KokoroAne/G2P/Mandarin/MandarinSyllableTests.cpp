/*
 * Tests the syllable stage of the Mandarin front end: pinyin is split into a base and a tone, an
 * erhua 儿 syllable is folded into the one before it, tone sandhi rewrites tones either by fixed
 * neighbour rules or within word ranges tagged by part of speech, and the bopomofo map encodes
 * each syllable as symbols plus a tone digit. The helpers build syllable lists from (base, tone)
 * pairs with erhua off and read back just the tones.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace {

using sonalith::MandarinPinyinNormalizer::Syllable;
namespace Normalizer = sonalith::MandarinPinyinNormalizer;
namespace Bopomofo = sonalith::MandarinBopomofoMap;

// normalize strips a tone mark and returns its tone, with tone 5 when there is none, and writes ü
// as v. A combining macron counts like the precomposed one. A digit form stays as it is with tone
// 5, a capital Ā is not recognised, and with two marks (xiáò) the tone comes from the later mark.
TEST(MandarinPinyinNormalizer, ToneMarksBecomeBaseAndTone) {
  struct Case {
    const char* pinyin;
    const char* base;
    int tone;
  };
  const Case cases[] = {
      {"zhōng", "zhong", 1}, {"lǜ", "lv", 4},        {"nǚ", "nv", 3},      {"lü", "lv", 5},
      {"de", "de", 5},       {"ǹg", "ng", 4},        {"ḿ", "m", 2},        {"zhong1", "zhong1", 5},
      {"xiáò", "xiao", 4},   {"Zhōng", "Zhong", 1},  {"Ā", "Ā", 5},        {"zho\u0304ng", "zhong", 1},
      {"huār", "huar", 1},   {"", "", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalizer::normalize(c.pinyin), (Syllable{c.base, c.tone, false})) << c.pinyin;
  }
}

// Only lower- or upper-case letters followed by one digit from 1 to 5 parse. Upper case is folded
// to lower, and ü or u plus a combining diaeresis becomes v. A space, an apostrophe, a tone mark,
// 0, 6 or a missing digit gives nullopt.
TEST(MandarinPinyinNormalizer, DigitFormIsStrict) {
  struct Case {
    const char* pinyin;
    std::optional<Syllable> expected;
  };
  const Case cases[] = {
      {"zhong1", Syllable{"zhong", 1}}, {"ZHONG1", Syllable{"zhong", 1}}, {"lü4", Syllable{"lv", 4}},
      {"lv4", Syllable{"lv", 4}},       {"ma5", Syllable{"ma", 5}},       {"lu\u03084", Syllable{"lv", 4}},
      {"ma0", std::nullopt},            {"ma6", std::nullopt},            {"ma", std::nullopt},
      {"1", std::nullopt},              {"", std::nullopt},               {"zhong 1", std::nullopt},
      {"xi'an1", std::nullopt},         {"mā1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalizer::parseDigitForm(c.pinyin), c.expected) << c.pinyin;
}

TEST(MandarinBopomofoMap, EncodesSyllables) {
  struct Case {
    const char* base;
    int tone;
    bool erhua;
    std::optional<std::string> symbols;
  };
  // Output is the initial's symbol, the final's symbol, ㄦ when erhua is set, then the tone digit;
  // in this symbol set some finals are written as Han characters (十, 月, 元, 为, 又, 文).
  const Case cases[] = {
      {"zi", 4, false, "ㄗㄭ4"},  {"zhi", 1, false, "ㄓ十1"}, {"ju", 4, false, "ㄐㄩ4"},
      {"xue", 2, false, "ㄒ月2"}, {"yuan", 2, false, "元2"},  {"gui", 4, false, "ㄍ为4"},
      {"liu", 2, false, "ㄌ又2"}, {"lun", 2, false, "ㄌ文2"}, {"er", 2, false, "ㄦ2"},
      {"hua", 1, true, "ㄏ穵ㄦ1"}, {"lve", 4, false, "ㄌ月4"}, {"ng", 5, false, std::nullopt},
      // Sibilants and the apical vowels; x is no sibilant here.
      {"si", 4, false, "ㄙㄭ4"},  {"shi", 4, false, "ㄕ十4"}, {"ri", 4, false, "ㄖ十4"},
      {"xi", 1, false, "ㄒㄧ1"},
      // u becomes ü only after j, q and x.
      {"qu", 4, false, "ㄑㄩ4"},  {"du", 4, false, "ㄉㄨ4"},  {"xuan", 2, false, "ㄒ元2"},
      // ui/un/iu are rewritten only after an initial.
      {"dui", 4, false, "ㄉ为4"}, {"ui", 4, false, std::nullopt},
      // Tones outside 1–5 add no digit; a bare initial has no final.
      {"ma", 0, false, "ㄇㄚ"},   {"ma", 6, false, "ㄇㄚ"},   {"b", 1, false, "ㄅ1"},
      {"wo", 3, false, "我3"},    {"yi", 1, false, "ㄧ1"},
      // Only lower-case ASCII is known.
      {"Ma", 1, false, std::nullopt}, {"mā", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bopomofo::encode(c.base, c.tone, c.erhua), c.symbols) << c.base << c.tone;
  }
  // Pins the table sizes: 21 initials, 38 finals and 15 punctuation marks; the ellipsis is allowed
  // and the ideographic full stop is not.
  EXPECT_EQ(Bopomofo::initialMap().size(), 21u);
  EXPECT_EQ(Bopomofo::finalMap().size(), 38u);
  EXPECT_EQ(Bopomofo::allowedPunctuation().size(), 15u);
  EXPECT_TRUE(Bopomofo::isAllowedPunctuation("\u2026"));
  EXPECT_FALSE(Bopomofo::isAllowedPunctuation("\u3002"));
}

std::vector<Syllable> syllables(std::initializer_list<std::pair<const char*, int>> items) {
  std::vector<Syllable> out;
  for (const auto& [base, tone] : items) out.push_back(Syllable{base, tone, false});
  return out;
}

// merge folds an er syllable of tone 5 whose character is 儿 into the syllable before it as erhua
// and drops it from both lists. It is left alone when the character is something else, the tone is
// not 5, there is no syllable before it, or that syllable is er itself or has an empty base.
TEST(MandarinErhua, MergesOnlyTheErhuaCharacter) {
  struct Case {
    std::vector<Syllable> input;
    std::vector<std::string> characters;
    std::vector<Syllable> merged;
  };
  const std::string r = "\u513F";  // 儿
  const Case cases[] = {
      {syllables({{"hua", 1}, {"er", 5}}), {"\u82B1", r}, {Syllable{"hua", 1, true}}},
      {syllables({{"na", 3}, {"er", 5}}), {"", r}, {Syllable{"na", 3, true}}},
      // 二 and 而 are syllables of their own, and so is 儿 read in full (女儿).
      {syllables({{"shi", 2}, {"er", 4}}), {"\u5341", "\u4E8C"}, syllables({{"shi", 2}, {"er", 4}})},
      {syllables({{"er", 2}, {"qie", 3}}), {"\u800C", "\u4E14"}, syllables({{"er", 2}, {"qie", 3}})},
      {syllables({{"nv", 3}, {"er", 2}}), {"\u5973", r}, syllables({{"nv", 3}, {"er", 2}})},
      {syllables({{"hua", 1}, {"er", 5}}), {}, syllables({{"hua", 1}, {"er", 5}})},  // characters unknown
      {syllables({{"er", 5}, {"er", 5}}), {r, r}, syllables({{"er", 5}, {"er", 5}})},
      {syllables({{"", 5}, {"er", 5}}), {"", r}, syllables({{"", 5}, {"er", 5}})},
      {syllables({{"yi", 4}, {"dian", 3}, {"er", 5}, {"wan", 2}, {"er", 5}}),
       {"\u4E00", "\u70B9", r, "\u73A9", r},
       {Syllable{"yi", 4}, Syllable{"dian", 3, true}, Syllable{"wan", 2, true}}},
      {syllables({{"er", 5}}), {r}, syllables({{"er", 5}})},
  };
  // Both lists are changed in place; afterwards the character list is as long as the syllable list
  // in every case, even when it came in empty.
  for (const auto& c : cases) {
    auto list = c.input;
    auto characters = c.characters;
    sonalith::MandarinErhua::merge(list, characters);
    EXPECT_EQ(list, c.merged);
    EXPECT_EQ(characters.size(), list.size());
  }
  std::vector<Syllable> empty;
  std::vector<std::string> none;
  sonalith::MandarinErhua::merge(empty, none);
  EXPECT_TRUE(empty.empty());
}

std::vector<int> tones(const std::vector<Syllable>& list) {
  std::vector<int> out;
  for (const auto& s : list) out.push_back(s.tone);
  return out;
}

// 不 before tone 4 becomes 2. 一 becomes 2 before tone 4, 4 before the other full tones, and keeps 1
// before a neutral tone. In a run of third tones all but the last become 2. In 一一个 the first 一
// precedes a tone 1 and becomes 4, and the second precedes 个 and becomes 2.
TEST(MandarinToneSandhi, PlainRules) {
  struct Case {
    std::vector<Syllable> input;
    std::vector<int> tones;
  };
  const Case cases[] = {
      {syllables({{"bu", 4}, {"shi", 4}}), {2, 4}},
      {syllables({{"bu", 4}, {"hao", 3}}), {4, 3}},
      {syllables({{"bu", 4}, {"le", 5}}), {4, 5}},
      {syllables({{"hao", 3}, {"bu", 4}}), {3, 4}},
      {syllables({{"yi", 1}, {"tian", 1}}), {4, 1}},
      {syllables({{"yi", 1}, {"ge", 4}}), {2, 4}},
      {syllables({{"yi", 1}, {"ge", 5}}), {1, 5}},
      {syllables({{"yi", 1}, {"yi", 1}, {"ge", 4}}), {4, 2, 4}},
      {syllables({{"ni", 3}, {"hao", 3}}), {2, 3}},
      {syllables({{"wo", 3}, {"hen", 3}, {"hao", 3}}), {2, 2, 3}},
      {syllables({{"a", 3}, {"b", 3}, {"c", 3}, {"d", 3}}), {2, 2, 2, 3}},
      {syllables({{"yi", 1}, {"dian", 3}, {"dian", 3}}), {4, 2, 3}},
      {syllables({{"ni", 3}}), {3}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto list = c.input;
    sonalith::MandarinToneSandhi::apply(list);
    EXPECT_EQ(tones(list), c.tones);
  }
}

// Words are half-open syllable ranges with one tag per word. 一 alone as a numeral and 不 between
// two equal verbs keep their tones. Third tones change inside a word and at a word edge. With no
// words only the 不/一 step runs, so 你好 stays 3 3.
TEST(MandarinToneSandhi, WordAwareRules) {
  using Words = std::vector<sonalith::MandarinToneSandhiPOS::WordRange>;
  struct Case {
    std::vector<Syllable> input;
    Words words;
    std::vector<std::string> tags;
    std::vector<int> tones;
  };
  const Case cases[] = {
      // 一 as a one-syllable numeral keeps its tone; the plain rules would change it.
      {syllables({{"yi", 1}, {"er", 4}, {"san", 1}}), {{0, 1}, {1, 2}, {2, 3}}, {"m", "m", "m"}, {1, 4, 1}},
      {syllables({{"yi", 1}, {"ge", 4}}), {{0, 2}}, {"m"}, {2, 4}},
      // 是不是 keeps bu in tone 4; a leading bu always changes.
      {syllables({{"shi", 4}, {"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
      {syllables({{"bu", 4}, {"shi", 4}}), {{0, 1}, {1, 2}}, {"d", "v"}, {2, 4}},
      // Third tones within a word, then across words.
      {syllables({{"ni", 3}, {"hao", 3}}), {{0, 1}, {1, 2}}, {"r", "a"}, {2, 3}},
      {syllables({{"hen", 3}, {"hao", 3}, {"wo", 3}}), {{0, 2}, {2, 3}}, {"a", "r"}, {2, 2, 3}},
      {syllables({{"ni", 3}, {"shi", 4}, {"wo", 3}}), {{0, 1}, {1, 2}, {2, 3}}, {"r", "v", "r"}, {3, 4, 3}},
      // No words: only the 不/一 step runs.
      {syllables({{"ni", 3}, {"hao", 3}}), {}, {}, {3, 3}},
      {syllables({{"ni", 3}}), {{0, 1}}, {"r"}, {3}},
  };
  for (const auto& c : cases) {
    auto list = c.input;
    sonalith::MandarinToneSandhiPOS::apply(list, c.words, c.tags);
    EXPECT_EQ(tones(list), c.tones);
  }
}

TEST(MandarinToneSandhi, WordAwareRefusesWordsThatDoNotFit) {
  const auto original = syllables({{"ni", 3}, {"hao", 3}});
  // Ranges past the end (0–3 over two syllables) and reversed ranges (2–1) are rejected, and so
  // are tag counts that differ from the word count. The list must come back unchanged.
  const std::vector<std::pair<sonalith::MandarinToneSandhiPOS::WordRange, size_t>> bad = {
      {{0, 3}, 1}, {{2, 1}, 1}, {{0, 2}, 0}, {{0, 2}, 2}};
  for (const auto& [range, tagCount] : bad) {
    auto list = original;
    EXPECT_THROW(sonalith::MandarinToneSandhiPOS::apply(list, {range}, std::vector<std::string>(tagCount, "a")),
                 std::invalid_argument);
    EXPECT_EQ(list, original);
  }
}

}  // namespace
