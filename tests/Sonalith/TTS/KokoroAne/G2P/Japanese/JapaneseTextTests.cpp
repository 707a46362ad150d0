#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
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
      {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
  };
  for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
  EXPECT_EQ(JapaneseNumberReader::table().size(), 22u);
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
  };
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
  for (const auto& [in, out] : folded) EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms(in), out) << in;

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
  for (const auto& [hira, phonemes] : cases) {
    EXPECT_EQ(JapaneseCutlet::romajiWord({"かな", hira, 6}), phonemes) << hira;
  }
  EXPECT_EQ(JapaneseCutlet::romajiWord({"「。・", "", 3}), "“. ");
  EXPECT_EQ(JapaneseCutlet::romajiWord({"★", "", 3}), "★");
  EXPECT_EQ(JapaneseCutlet::romajiWord({"abc", "あ", 6}), "abc");
  EXPECT_EQ(JapaneseCutlet::romajiWord({"漢字", "漢字", 2}), "");
}

TEST(JapaneseCutlet, TokensMergeByTheWordListAndSpaceByPunctuation) {
  const std::unordered_set<std::string> list{"行きます", "東京!"};
  const auto render = [&](const std::vector<JapaneseCutlet::Word>& words) {
    std::string out;
    for (const auto& t : JapaneseCutlet::romajiTokens(words, list)) out += t.surface + (t.space ? "|" : "+");
    return out;
  };
  EXPECT_EQ(render({{"行き", "いき", 6}, {"ます", "ます", 6}}), "ikʲimasɨ|");
  EXPECT_EQ(render({{"行き", "いき", 6}, {"ます", "ます", 3}}), "ikʲi|masɨ|");  // categories differ
  EXPECT_EQ(render({{"東京", "とーきょー", 6}, {"!", "!", 3}}), "toːkʲoː+!|");
  EXPECT_EQ(render({{"私", "わたし", 6}, {"「", "", 3}, {"東京", "とーきょー", 6}, {"」", "", 3}, {"です", "です", 6}}),
            "βataɕi|“+toːkʲoː+”|desɨ|");
  EXPECT_EQ(render({{"あ", "あ", 6}, {"(", "", 3}, {"い", "い", 6}, {")", "", 3}}), "a|(+i+)|");
  EXPECT_EQ(render({{"・", "", 3}}), " +");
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
  for (const auto& [in, out] : spaces) EXPECT_EQ(JapaneseCutlet::removingSpacesAroundGlottalStop(in), out) << in;
}

TEST(JapaneseG2P, SentencesBecomePhonemes) {
  const JapaneseG2P g2p(japaneseData() / "small");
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
  for (const auto& [text, phonemes] : cases) EXPECT_EQ(g2p.phonemize(text), phonemes) << text;

  // Calls share nothing mutable.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(g2p.phonemize("東京都に行きます"), "toːkʲoːto ɲi ikʲimasɨ");
    });
  }
}

TEST(JapaneseG2P, ErrorsAndWordLists) {
  const JapaneseG2P g2p(japaneseData() / "small");
  const auto failure = [&](const std::string& text) {
    try {
      g2p.phonemize(text);
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), ZureriZizIduru::Kind::inputProcessingFailed);
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure(" \n\t\u3000"), "KokoroAne input processing failed: Japanese G2P received empty text.");
  EXPECT_EQ(failure(" 漢字 "), "KokoroAne input processing failed: Japanese G2P produced no phonemes for ' 漢字 '.");
  EXPECT_EQ(g2p.phonemize("東京"), "toːkʲoː");  // usable after a failure

  EXPECT_EQ(JapaneseG2P::parseWordList("a\r\n\r\n  b \n\u3000c\t\rd\u2028e\n\n"),
            (std::unordered_set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(JapaneseG2P::parseWordList("\n \r\n").empty());

  try {
    JapaneseG2P broken(japaneseData() / "broken" / "mismatch");
    ADD_FAILURE() << "loaded";
  } catch (const ZureriZizIduru& e) {
    EXPECT_EQ(e.what(),
              std::string("KokoroAne model 'MeCab dictionary contexts 7\u00D77 do not match matrix.bin 6\u00D76' not "
                          "loaded. Call initialize() first."));
  }
  const parlune::testing::TempDir temp;
  std::filesystem::copy(japaneseData() / "small", temp.path() / "d");
  std::filesystem::remove(temp.path() / "d" / "ja_words.txt");
  EXPECT_THROW(JapaneseG2P(temp.path() / "d"), std::system_error);
  std::ofstream(temp.path() / "d" / "ja_words.txt", std::ios::binary) << "\xff\xfe";
  EXPECT_THROW(JapaneseG2P(temp.path() / "d"), std::system_error);
  // An editor's byte-order mark is not part of the first word.
  std::ofstream(temp.path() / "d" / "ja_words.txt", std::ios::binary) << "\xEF\xBB\xBF行きます\n東京都\n";
  const JapaneseG2P marked(temp.path() / "d");
  EXPECT_EQ(marked.dictionaryWords(), (std::unordered_set<std::string>{"行きます", "東京都"}));
  EXPECT_EQ(marked.phonemize("行きます"), "ikʲimasɨ");
}

TEST(JapaneseG2P, RealSizeDictionary) {
  const JapaneseG2P g2p(japaneseData() / "ipadic");
  EXPECT_EQ(g2p.phonemize("私は東京に行きます。"), "βataɕi βa toːkʲoː ɲi ikʲimasɨ.");
  EXPECT_FALSE(g2p.phonemize("今日は2024年12月15日です。").empty());
}

// Numbers are read with their counters, as the real dictionary reads them in kanji; the whole
// pipeline then speaks the text as it speaks the same numbers written in kanji.
TEST(JapaneseG2P, DigitsAreReadWithTheirCounters) {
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
  EXPECT_EQ(g2p.phonemize("今日は2024年12月25日です。"), g2p.phonemize("今日は二千二十四年十二月二十五日です。"));
}

}  // namespace
