/*
 * Tests the Japanese text-to-phoneme path in three layers: JapaneseNumberReader's readings of
 * digit strings, JapaneseCutlet's normalization and kana-to-phoneme mapping, and JapaneseG2P end
 * to end over the "small" fixture and the "ipadic" data directory. Most tests are tables of input
 * and expected output run in a loop, and each expectation streams its input so a failure names the
 * case. kanaPhonemes lets full-pipeline expectations be written in kana: it sends each word
 * through romajiWord, so those tests also depend on the kana mapping checked earlier. The error
 * tests check the exception kind and message, and that a JapaneseG2P still works after a failed
 * call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTestSupport.hpp"

namespace {

using sonalith::JapaneseCutlet;
using sonalith::JapaneseG2P;
using sonalith::JapaneseNumberReader;
using sonalith::ZureriZizIduru;
using sonalith::testing::japaneseData;

// The phonemes of kana words written between spaces.
std::string kanaPhonemes(std::string_view kana) {
  std::string out;
  // The loop runs while start <= size so the last word, after the last space, is still read.
  // Because npos is clamped to size, start becomes size + 1 and the loop ends. For "さん にん" (three
  // bytes per kana) the space is at 6, giving さん, then start 7 gives にん, then start 14 ends it. An
  // empty input yields one empty word, and two spaces in a row yield an empty word between them.
  for (std::size_t start = 0; start <= kana.size();) {
    const std::size_t space = std::min(kana.find(' ', start), kana.size());
    if (!out.empty()) out += ' ';
    // Each word is mapped as a kana word with surface "かな" and category 6, the same form
    // MapsKanaByTheContextRules uses. The expected strings therefore match what romajiWord does to
    // plain kana.
    out += JapaneseCutlet::romajiWord({"かな", std::string(kana.substr(start, space - start)), 6});
    start = space + 1;
  }
  return out;
}

TEST(JapaneseNumberReader, ReadsNumbers) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0", "ゼロ"},
      {"7", "なな"},
      {"10", "じゅう"},
      {"15", "じゅうご"},
      {"20", "にじゅう"},
      {"110", "ひゃくじゅう"},
      {"305", "さんびゃくご"},
      {"680", "ろっぴゃくはちじゅう"},
      {"1000", "せん"},
      {"1005", "せんご"},
      {"2024", "にせんにじゅうよん"},
      {"3000", "さんぜん"},
      {"8800", "はっせんはっぴゃく"},
      {"10000", "いちまん"},
      {"20000", "にまん"},
      {"12345", "いちまんにせんさんびゃくよんじゅうご"},
      {"12340000", "いっせんにひゃくさんじゅうよんまん"},
      {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
      {"100000000", "いちおく"},
      {"200005678", "におくごせんろっぴゃくななじゅうはち"},
      {"007", "なな"},
      {"000", "ゼロ"},
      {"1,000", "せん"},
      {"", ""},
      {",", ""},
      // By place up to sixteen digits, as the kanji numerals are written; past that digit by digit,
      // every digit kept.
      {"1234567890", "じゅうにおくさんぜんよんひゃくごじゅうろくまんななせんはっぴゃくきゅうじゅう"},
      {"1000000000000", "いっちょう"},
      {"8000000000000", "はっちょう"},
      {"100000000000000", "ひゃくちょう"},
      {"3000000000000000", "さんぜんちょう"},
      {"12345678901234567", "いちにさんよんごろくななはちきゅうゼロいちにさんよんごろくなな"},
      {"10000000000000000000", "いちゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロゼロ"},
  };
  // Leading zeros and group commas are ignored, all zeros read ゼロ, and an empty or comma-only
  // string reads as nothing.
  for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
  // Pins the size of the reader's table, so an entry added or dropped fails here.
  EXPECT_EQ(JapaneseNumberReader::table().size(), 22u);

  // The whole part and the fraction are passed separately. The fraction is read digit by digit
  // ("05" gives ゼロご). The whole part clips before てん for 1, 8 and 10 (いっ, はっ, じゅっ), while 6 keeps
  // ろく.
  const std::vector<std::tuple<const char*, const char*, const char*>> decimals = {
      {"3", "14", "さんてんいちよん"}, {"1", "5", "いってんご"},        {"8", "5", "はってんご"},
      {"10", "5", "じゅってんご"},     {"6", "5", "ろくてんご"},        {"0", "05", "ゼロてんゼロご"},
  };
  for (const auto& [whole, fraction, reading] : decimals) {
    EXPECT_EQ(JapaneseNumberReader::decimal(whole, fraction), reading) << whole << "." << fraction;
  }
}

// Numbers before counters, as speakers say them; nothing where both keep their plain readings.
TEST(JapaneseNumberReader, ReadsNumbersWithTheirCounters) {
  // An empty expectation means withCounter returns nullopt, which value_or maps to "". Examples
  // are 3人 and 2本, where the number and the counter keep their plain readings and the caller reads
  // them separately.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"1", "人", "ひとり"},          {"2", "人", "ふたり"},         {"4", "人", "よにん"},
      {"14", "人", "じゅうよにん"},   {"3", "人", ""},               {"11", "人", ""},
      {"2", "日", "ふつか"},          {"3", "日", "みっか"},         {"4", "日", "よっか"},
      {"5", "日", "いつか"},          {"6", "日", "むいか"},         {"7", "日", "なのか"},
      {"8", "日", "ようか"},          {"9", "日", "ここのか"},       {"10", "日", "とおか"},
      {"14", "日", "じゅうよっか"},   {"20", "日", "はつか"},        {"24", "日", "にじゅうよっか"},
      {"1", "日", "いちにち"},        {"25", "日", ""},
      {"4", "時", "よじ"},            {"7", "時", "しちじ"},         {"9", "時", "くじ"},
      {"14", "時", "じゅうよじ"},     {"19", "時", "じゅうくじ"},    {"3", "時", ""},
      {"4", "年", "よねん"},          {"2024", "年", "にせんにじゅうよねん"}, {"9", "年", ""},
      {"1", "本", "いっぽん"},        {"2", "本", ""},               {"3", "本", "さんぼん"},
      {"4", "本", ""},                {"6", "本", "ろっぽん"},       {"8", "本", "はっぽん"},
      {"10", "本", "じゅっぽん"},     {"20", "本", "にじゅっぽん"},  {"11", "本", "じゅういっぽん"},
      {"100", "本", "ひゃっぽん"},    {"300", "本", "さんびゃっぽん"}, {"1000", "本", "せんぼん"},
      {"1", "分", "いっぷん"},        {"3", "分", "さんぷん"},       {"4", "分", "よんぷん"},
      {"5", "分", ""},          {"6", "分", "ろっぷん"},       {"30", "分", "さんじゅっぷん"},
      {"1", "杯", "いっぱい"},        {"3", "杯", "さんばい"},       {"4", "杯", ""},
      {"1", "匹", "いっぴき"},        {"3", "匹", "さんびき"},       {"8", "匹", "はっぴき"},
      {"1", "個", "いっこ"},          {"6", "個", "ろっこ"},         {"10", "個", "じゅっこ"},
      {"3", "個", ""},                {"1", "回", "いっかい"},       {"100", "回", "ひゃっかい"},
      {"1", "円", ""},                {"01", "人", "ひとり"},
      // The counters that clip いち, はち and じゅう (ろく and ひゃく too in the k row), the few that
      // voice after ん, and the whole words of a number with its counter.
      {"1", "階", "いっかい"},        {"3", "階", "さんがい"},       {"6", "階", "ろっかい"},
      {"4", "階", ""},        {"1", "歳", "いっさい"},       {"8", "歳", "はっさい"},
      {"20", "歳", "はたち"},         {"30", "歳", "さんじゅっさい"}, {"6", "歳", ""},
      {"1", "冊", "いっさつ"},        {"1", "泊", "いっぱく"},       {"3", "泊", "さんぱく"},
      {"2", "泊", ""},                {"1", "軒", "いっけん"},       {"3", "軒", "さんげん"},
      {"1", "着", "いっちゃく"},      {"1", "週間", "いっしゅうかん"}, {"1", "ヶ月", "いっかげつ"},
      {"6", "ヶ月", "ろっかげつ"},    {"1", "か月", "いっかげつ"},    {"1", "点", "いってん"},
      {"100", "点", ""},              {"1", "分間", "いっぷんかん"},  {"3", "分間", "さんぷんかん"},
      {"5", "分間", ""},              {"3", "足", "さんぞく"},        {"1", "足", "いっそく"},
      {"4", "足", ""},                {"4", "円", "よえん"},          {"14", "円", "じゅうよえん"},
      {"3", "円", ""},                {"17", "日", "じゅうしちにち"}, {"27", "日", "にじゅうしちにち"},
      {"19", "日", "じゅうくにち"},   {"50", "パーセント", "ごじゅっぱーせんと"},
      {"100", "パーセント", ""},
  };
  for (const auto& [digits, counter, reading] : cases) {
    // The false passed here turns off the ついたち reading, so 1日 reads いちにち in the table. The true
    // below turns it on.
    EXPECT_EQ(JapaneseNumberReader::withCounter(digits, counter, false).value_or(""), reading) << digits << counter;
  }
  // With the flag set, only 1日 changes; 2日 still reads ふつか.
  EXPECT_EQ(JapaneseNumberReader::withCounter("1", "日", true), "ついたち");
  EXPECT_EQ(JapaneseNumberReader::withCounter("2", "日", true), "ふつか");
  // Seventeen digits are past place reading, so no counter form is produced even for a counter
  // with sound changes.
  EXPECT_EQ(JapaneseNumberReader::withCounter("12345678901234567", "本", false), std::nullopt);
}

TEST(JapaneseNumberReader, ReadsKanjiNumeralsBackToDigits) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"三百", "300"},     {"二千二十四", "2024"},     {"十", "10"},        {"一", "1"},
      {"〇", "0"},         {"一億五千万", "150000000"}, {"千万", "10000000"}, {"一千", "1000"},
      {"十二兆三億", "12000300000000"},
      // Not numbers written by place: digit by digit, units out of order, a place word alone.
      {"二〇二四", ""},    {"百千", ""},               {"万億", ""},        {"万", ""},
      {"〇十", ""},        {"一つ", ""},               {"", ""},
  };
  // Strings that are not place-written numerals give nullopt, which becomes "" here. That covers
  // digit-by-digit forms, out-of-order units, a bare unit, and trailing kana.
  for (const auto& [kanji, digits] : cases) {
    EXPECT_EQ(JapaneseNumberReader::digitsOfKanji(kanji).value_or(""), digits) << kanji;
  }
  // Round trip through kanji() and back, up to sixteen nines, the largest value read by place.
  for (const char* digits : {"7", "25", "305", "1234", "12345", "200005678", "1000000000000", "9999999999999999"}) {
    EXPECT_EQ(JapaneseNumberReader::digitsOfKanji(JapaneseNumberReader::kanji(digits)), digits) << digits;
  }
}

TEST(JapaneseNumberReader, WritesKanjiNumerals) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"0", "ゼロ"},
      {"7", "七"},
      {"10", "十"},
      {"15", "十五"},
      {"25", "二十五"},
      {"110", "百十"},
      {"305", "三百五"},
      {"1000", "千"},
      {"1234", "千二百三十四"},
      {"2024", "二千二十四"},
      {"10000", "一万"},
      {"12345", "一万二千三百四十五"},
      {"12340000", "千二百三十四万"},
      {"100000000", "一億"},
      {"200005678", "二億五千六百七十八"},
      {"1000000000000", "一兆"},
      {"007", "七"},
      {"000", "ゼロ"},
      {"1,000", "千"},
      {"", ""},
      {"12345678901234567", "一二三四五六七八九〇一二三四五六七"},
  };
  // 千 is written without 一, but 万 and above take 一, as in 一万 and 一兆, and 12340000 becomes 千二百三十四万.
  // Zero is ゼロ, and seventeen or more digits are written digit by digit with 〇.
  for (const auto& [digits, written] : cases) EXPECT_EQ(JapaneseNumberReader::kanji(digits), written) << digits;
}

TEST(JapaneseCutlet, NormalizesAndFolds) {
  const std::vector<std::pair<const char*, const char*>> normalized = {
      {"2024年", "二千二十四年"},
      {"１２３円", "百二十三円"},  // full-width digits become ASCII first
      {"1,000円", "千円"},         // a comma between groups of three is part of the number
      {"1,00円", "一,ゼロ円"},
      {"3.14", "三点一四"},
      {"10〜20", "十から二十"},
      {"10～20", "十から二十"},
      {"～a", "~a"},  // left in place, then folded
      {"〜", "〜"},
      {"ㇰㇱㇿ", "クシロ"},
      {"ｶﾞｷﾞ", "ガギ"},
      {"ＡＢＣ", "ABC"},
      {"123456789012", "千二百三十四億五千六百七十八万九千十二"},
      // Signs are said: a minus before a number, a percent after one, the colon of a time.
      {"50%", "五十パーセント"},
      {"１２.５％", "十二点五パーセント"},
      {"-5度", "マイナス五度"},
      {"−5", "マイナス五"},
      {"5-10", "五-十"},
      {"A-5", "A-五"},
      {"3:30", "三時三十分"},
      {"10:00", "十時"},
      {"12:05:09", "十二時五分九秒"},
      {"1:2", "一:二"},
  };
  // "1,00円" shows a comma not followed by exactly three digits is not a group separator, so the
  // sides are read as separate numbers. A hyphen is read as minus only with no digit or letter
  // before it, as in "5-10" and "A-5". A colon becomes a time only when the minutes have two
  // digits ("1:2" stays), and zero minutes drop 分 ("10:00" gives 十時).
  for (const auto& [in, out] : normalized) EXPECT_EQ(JapaneseCutlet::normalize(in), out) << in;

  const std::vector<std::pair<const char*, const char*>> folded = {
      {"ｶﾞｷﾞ", "ガギ"},
      {"ﾃｽﾄ｡", "テスト。"},
      {"ｱ漢ｲ", "ア漢イ"},
      {"ＡＢＣ１２abc", "ＡＢＣ１２abc"},
      {"～1", "〜1"},
      {"～１", "〜１"},
      {"～a", "～a"},
      {"ｶ～1", "カ〜1"},
  };
  // Folding changes half-width katakana and punctuation to full width but leaves full-width Latin
  // letters and digits alone. ～ becomes 〜 only before a digit of either width; before "a" it
  // stays.
  for (const auto& [in, out] : folded) EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms(in), out) << in;

  // Decimal digits of any script count, such as the Arabic-Indic ٣, but a vulgar fraction or a
  // kanji numeral does not.
  EXPECT_TRUE(JapaneseCutlet::isDecimalDigit(U'7'));
  EXPECT_TRUE(JapaneseCutlet::isDecimalDigit(U'７'));
  EXPECT_TRUE(JapaneseCutlet::isDecimalDigit(U'٣'));
  EXPECT_FALSE(JapaneseCutlet::isDecimalDigit(U'½'));
  EXPECT_FALSE(JapaneseCutlet::isDecimalDigit(U'三'));
}

TEST(JapaneseCutlet, MapsKanaByTheContextRules) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"きゃ", "kʲa"},
      {"みぇ", "mʲe"},
      {"しゃしん", "ɕaɕiɴ"},
      {"きって", "kʲiʔte"},
      {"っぁ", ""},
      {"あっ", "aʔ"},
      {"さんま", "samma"},
      {"かんぱ", "kampa"},
      {"かんば", "kamba"},
      {"かんか", "kaŋka"},
      {"かんが", "kaŋɡa"},
      {"かんに", "kaɲɲi"},
      {"かんちゃ", "kaɲʨa"},
      {"かんじゃ", "kaɲʥa"},
      {"かんな", "kanna"},
      {"かんた", "kanta"},
      {"かんだ", "kanda"},
      {"かんら", "kanɾa"},
      {"かんず", "kanzɨ"},
      {"かんざ", "kaɴʣa"},
      {"かんあ", "kaɴa"},
      {"かん", "kaɴ"},
      {"かんx", "kaɴ"},
      {"かー", "kaː"},
      {"ーか", "ːka"},
      {"ーゃ", "ja"},
      {"さゝ", "saさ"},
      {"かゞ", "kaɡa"},
      {"ゞ", ""},
      {"まゞ", "ma"},
      {"ひと々", "çito"},
      {"ゔぁ", "va"},
  };
  // Before a consonant, ん takes that consonant's place (m, ŋ, ɲ, n). Before a vowel, a non-nasal
  // or the word end it is ɴ. A small tsu becomes ʔ, and one followed by a small vowel yields
  // nothing. Iteration marks repeat the previous mora, voiced when the mark is voiced, and ゞ after
  // an unvoiceable mora gives nothing.
  for (const auto& [hira, phonemes] : cases) {
    EXPECT_EQ(JapaneseCutlet::romajiWord({"かな", hira, 6}), phonemes) << hira;
  }
  // Punctuation words map sign by sign, and a sign without a mapping, like ★, passes through.
  EXPECT_EQ(JapaneseCutlet::romajiWord({"「。・", "", 3}), "“. ");
  EXPECT_EQ(JapaneseCutlet::romajiWord({"★", "", 3}), "★");
  // A surface that is not kana is returned as written even when a reading is given, while the 漢字
  // word with category 2 yields nothing.
  EXPECT_EQ(JapaneseCutlet::romajiWord({"abc", "あ", 6}), "abc");
  EXPECT_EQ(JapaneseCutlet::romajiWord({"漢字", "漢字", 2}), "");
}

TEST(JapaneseCutlet, TokensMergeByTheWordListAndSpaceByPunctuation) {
  const std::unordered_set<std::string> list{"行きます", "東京!"};
  const auto render = [&](const std::vector<JapaneseCutlet::Word>& words) {
    std::string out;
    // Each token is written with "|" when it carries a space after it and "+" when it does not, so
    // spacing is visible in the expected strings.
    for (const auto& t : JapaneseCutlet::romajiTokens(words, list)) out += t.surface + (t.space ? "|" : "+");
    return out;
  };
  EXPECT_EQ(render({{"行き", "いき", 6}, {"ます", "ます", 6}}), "ikʲimasɨ|");
  // The same two words stay apart once their categories differ.
  EXPECT_EQ(render({{"行き", "いき", 6}, {"ます", "ます", 3}}), "ikʲi|masɨ|");  // categories differ
  EXPECT_EQ(render({{"東京", "とーきょー", 6}, {"!", "!", 3}}), "toːkʲoː+!|");
  EXPECT_EQ(render({{"私", "わたし", 6}, {"「", "", 3}, {"東京", "とーきょー", 6}, {"」", "", 3}, {"です", "です", 6}}),
            "βataɕi|“+toːkʲoː+”|desɨ|");
  // Opening and closing punctuation attach to their neighbours: no space after an opener, and none
  // before a closer.
  EXPECT_EQ(render({{"あ", "あ", 6}, {"(", "", 3}, {"い", "い", 6}, {")", "", 3}}), "a|(+i+)|");
  EXPECT_EQ(render({{"・", "", 3}}), " +");
  // A lone small tsu mapped to nothing leaves an empty token that still carries its space.
  EXPECT_EQ(render({{"っ", "", 3}}), "|");  // a small tsu left in a character-mapped word goes
  // A list word deep inside one long run of a single type still merges, and only there.
  std::vector<JapaneseCutlet::Word> run(3000, {"東京", "とーきょー", 6});
  run.push_back({"行き", "いき", 6});
  run.push_back({"ます", "ます", 6});
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "toːkʲoː|";
  EXPECT_EQ(render(run), expected + "ikʲimasɨ|");

  const std::vector<std::pair<const char*, const char*>> spaces = {
      {"a ʔb", "aʔb"},  {". ʔb", ". ʔb"}, {"” ʔb", "” ʔb"}, {" ʔb", " ʔb"},
      {"ʔ a", "ʔa"},    {"ʔ “a", "ʔ “a"}, {"ʔ «a", "ʔ «a"}, {"aʔ ", "aʔ"}, {"a b", "a b"},
  };
  // A space next to ʔ is removed when a letter is on the other side. It is kept after punctuation,
  // at the start, or before an opening quote, and a trailing one after ʔ is dropped.
  for (const auto& [in, out] : spaces) EXPECT_EQ(JapaneseCutlet::removingSpacesAroundGlottalStop(in), out) << in;
}

TEST(JapaneseG2P, SentencesBecomePhonemes) {
  const JapaneseG2P g2p(japaneseData() / "small");
  // The word list of the "small" fixture, which decides the merges such as 行き+ます.
  EXPECT_EQ(g2p.dictionaryWords(), (std::unordered_set<std::string>{"行きます", "東京都", "学校"}));
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"私は東京に行きます。", "βataɕi βa toːkʲoː ɲi ikʲimasɨ."},
      {"東京都に行きます", "toːkʲoːto ɲi ikʲimasɨ"},
      {"  東京   に  ", "toːkʲoː ɲi"},
      {"100円", "çakɯ eɴ"},
      {"ちょっと切手", "ʨoʔto kʲiʔte"},
      {"新聞と音楽", "ɕimbɯɴ to oŋɡakɯ"},
      {"（東京）", "«toːkʲoː»"},
      {"私は「東京」です", "βataɕi βa “toːkʲoː” desɨ"},
      {"カメラ", "kameɾa"},
      {"テスト", "tesɨto"},
  };
  // Surrounding and repeated spaces collapse to single spaces between words. Full-width
  // parentheses become «», corner brackets become curly quotes, and the sentence period stays
  // attached.
  for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;

  // Calls share nothing mutable.
  std::vector<std::jthread> threads;
  // The threads vector is declared after g2p, so it is destroyed first. Each jthread then joins
  // before the g2p that its lambda holds by reference goes away.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(g2p.phonemize("東京都に行きます"), "toːkʲoːto ɲi ikʲimasɨ");
    });
  }
}

TEST(JapaneseG2P, ErrorsAndWordLists) {
  const JapaneseG2P g2p(japaneseData() / "small");
  // Returns the message of a ZureriZizIduru after checking its kind. A call that throws nothing
  // returns "no failure", so the comparison below fails.
  const auto failure = [&](const std::string& text) {
    try {
      g2p.phonemize(text);
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), ZureriZizIduru::Kind::inputProcessingFailed);
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // Text made only of whitespace, including the ideographic space, is treated as empty.
  EXPECT_EQ(failure(" \n\t\u3000"), "KokoroAne input processing failed: Japanese G2P received empty text.");
  // 漢字 alone produces no phonemes with the small fixture, and the message quotes the input with
  // its spaces.
  EXPECT_EQ(failure(" 漢字 "), "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 漢字 '.");
  EXPECT_EQ(g2p.phonemize("東京"), "toːkʲoː");  // usable after a failure

  // Lines split on CR, LF and U+2028. Each line is trimmed of spaces, tabs and the ideographic
  // space, and blank lines are dropped.
  EXPECT_EQ(JapaneseG2P::parseWordList("a\r\n\r\n  b \n\u3000c\t\rd\u2028e\n\n"),
            (std::unordered_set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(JapaneseG2P::parseWordList("\n \r\n").empty());

  try {
    // The "mismatch" fixture has dictionary context counts that disagree with its matrix, so
    // construction throws and the next line must not run.
    JapaneseG2P broken(japaneseData() / "broken" / "mismatch");
    ADD_FAILURE() << "loaded";
  } catch (const ZureriZizIduru& e) {
    EXPECT_EQ(e.what(),
              std::string("KokoroAne model 'MeCab dictionary contexts 7\u00D77 do not match matrix.bin 6\u00D76' not "
                          "loaded. Call initialize() first."));
  }
  const parlune::testing::TempDir temp;
  // A writable copy of the fixture, so its word list can be removed and rewritten.
  std::filesystem::copy(japaneseData() / "small", temp.path() / "d");
  std::filesystem::remove(temp.path() / "d" / "ja_words.txt");
  // A missing word list, and below, bytes the reader rejects, both throw std::system_error rather
  // than ZureriZizIduru.
  EXPECT_THROW(JapaneseG2P(temp.path() / "d"), std::system_error);
  std::ofstream(temp.path() / "d" / "ja_words.txt", std::ios::binary) << "\xff\xfe";
  EXPECT_THROW(JapaneseG2P(temp.path() / "d"), std::system_error);
  // An editor's byte-order mark is not part of the first word.
  std::ofstream(temp.path() / "d" / "ja_words.txt", std::ios::binary) << "\xEF\xBB\xBF行きます\n東京都\n";
  // With the mark stripped, 行きます matches its list entry and merges as in the unmarked fixture.
  const JapaneseG2P marked(temp.path() / "d");
  EXPECT_EQ(marked.dictionaryWords(), (std::unordered_set<std::string>{"行きます", "東京都"}));
  EXPECT_EQ(marked.phonemize("行きます"), "ikʲimasɨ");
}

TEST(JapaneseG2P, RealSizeDictionary) {
  const JapaneseG2P g2p(japaneseData() / "ipadic");
  EXPECT_EQ(g2p.phonemize("私は東京に行きます。"), "βataɕi βa toːkʲoː ɲi ikʲimasɨ.");
  // Only checks that a sentence with dates and numbers gives some output with the full dictionary.
  EXPECT_FALSE(g2p.phonemize("今日は2024年12月15日です。").empty());
}

// Numbers are read with their counters, as the real dictionary reads them in kanji; the whole
// pipeline then speaks the text as it speaks the same numbers written in kanji.
TEST(JapaneseG2P, DigitsAreReadWithTheirCounters) {
  // A tokenizer on the same dictionary reads the normalized text directly, so the kana below is
  // the dictionary's reading of the kanji that normalize wrote for the digits.
  const auto dictionary = std::make_shared<const sonalith::JapaneseMecabDictionary>(japaneseData() / "ipadic");
  const sonalith::JapaneseTokenizer tokenizer{dictionary};
  const auto reading = [&](const char* text) {
    std::string kana;
    for (const auto& word : tokenizer.tokenize(JapaneseCutlet::normalize(text))) kana += word.kana;
    return kana;
  };
  const std::vector<std::pair<const char*, const char*>> readings = {
      {"2024年12月25日", "ニセンニジュウヨンネンジュウニガツニジュウゴニチ"},
      {"1234", "センニヒャクサンジュウヨン"},
      {"3月", "サンガツ"},
      {"100円", "ヒャクエン"},
  };
  for (const auto& [text, kana] : readings) EXPECT_EQ(reading(text), kana) << text;

  const JapaneseG2P g2p(japaneseData() / "ipadic");
  // Digits and the same numbers written in kanji must give the same phonemes through the whole
  // pipeline.
  EXPECT_EQ(g2p.phonemize("今日は2024年12月25日です。"), g2p.phonemize("今日は二千二十四年十二月二十五日です。"));
}

// Numbers as a speaker reads them, in kana as the dictionary writes pronunciations (ー for a long
// vowel), one word between spaces: the sound changes of the place words and of the counters that
// the dictionary, reading kanji numerals one by one, does not know.
TEST(JapaneseG2P, NumbersAndCountersReadAsSpoken) {
  const JapaneseG2P g2p(japaneseData() / "ipadic");
  // The expectations are kana words separated by spaces, turned into phonemes the same way the
  // pipeline maps kana.
  const auto spoken = kanaPhonemes;
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"300", "さんびゃく"},
      {"600", "ろっぴゃく"},
      {"800", "はっぴゃく"},
      {"3000", "さんぜん"},
      {"8000", "はっせん"},
      {"1人", "ひとり"},
      {"2人", "ふたり"},
      {"3人", "さん にん"},
      {"1月1日", "いちがつ ついたち"},
      {"12月1日", "じゅーにがつ ついたち"},
      {"1日", "いちにち"},
      {"20日", "はつか"},
      {"1本", "いっぽん"},
      {"3本", "さんぼん"},
      {"6本", "ろっぽん"},
      {"4時", "よじ"},
      {"7時", "しちじ"},
      {"9時", "くじ"},
      {"4時30分", "よじ さんじゅっぷん"},
      {"2024年", "にせんにじゅーよねん"},
      {"1兆円", "いっちょー えん"},
      {"1000万円", "いっせんまん えん"},
      {"3.14", "さんてんいちよん"},
      {"1.5", "いってんご"},
      {"12345678901234567890", "いちにさんよんごろくななはちきゅーぜろいちにさんよんごろくななはちきゅーぜろ"},
      // Written in kanji the same; a kanji numeral the dictionary reads otherwise keeps its reading.
      {"三百円", "さんびゃく えん"},
      {"一人で", "ひとり で"},
      {"一つ", "ひとつ"},
      {"七五三", "しちごさん"},
      {"四月", "しがつ"},
  };
  // Kanji numerals the dictionary reads differently from a place reading, such as 七五三 and 四月, keep
  // the dictionary's reading.
  for (const auto& [text, kana] : cases) EXPECT_EQ(g2p.phonemize(text), spoken(kana)) << text;
}

// Sentences with counters, signs and times as a speaker reads them.
TEST(JapaneseG2P, CountersAndSignsReadAsSpoken) {
  const JapaneseG2P g2p(japaneseData() / "ipadic");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"1階", "いっかい"},
      {"1歳", "いっさい"},
      {"8歳", "はっさい"},
      {"1冊", "いっさつ"},
      {"1泊", "いっぱく"},
      {"1軒", "いっけん"},
      {"1着", "いっちゃく"},
      {"1週間", "いっしゅーかん"},
      {"1ヶ月", "いっかげつ"},
      {"1点", "いってん"},
      {"1分間", "いっぷんかん"},
      {"4円", "よえん"},
      {"14円", "じゅーよえん"},
      {"3足", "さんぞく"},
      {"3軒", "さんげん"},
      {"3泊", "さんぱく"},
      {"17日", "じゅーしちにち"},
      {"27日", "にじゅーしちにち"},
      {"20歳", "はたち"},
      {"売上は1000万。", "うりあげ わ いっせんまん。"},
      {"50%", "ごじゅっぱーせんと"},
      {"-5度", "まいなす ご ど"},
      {"3:30", "さん じ さんじゅっぷん"},
  };
  // Counters with sound changes form one word with their number. A minus sign, a plain 度 and the 時
  // of a colon time stay separate words.
  for (const auto& [text, kana] : cases) EXPECT_EQ(g2p.phonemize(text), kanaPhonemes(kana)) << text;
}

}  // namespace
