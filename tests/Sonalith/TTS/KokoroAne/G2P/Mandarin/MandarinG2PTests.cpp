#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

using sonalith::MandarinCustomLexicon;
using sonalith::MandarinG2P;
using sonalith::MandarinG2pwModel;

fs::path testdata() { return fs::path(PARLUNE_TESTDATA_DIR); }

std::shared_ptr<const sonalith::MandarinPinyinDict> dictionary() {
  static const auto dict = std::make_shared<const sonalith::MandarinPinyinDict>(sonalith::MandarinPinyinDict::load(
      testdata() / "mandarin" / "pinyin_single.bin", testdata() / "mandarin" / "pinyin_phrases.bin"));
  return dict;
}

std::shared_ptr<const MandarinG2pwModel> polyphoneModel(std::shared_ptr<const platform::Model> network = {}) {
  const fs::path folder = testdata() / "g2pw";
  if (!network) network = platform::Model::load(folder / "g2pw.mlmodelc");
  return std::make_shared<const MandarinG2pwModel>(network, sonalith::MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                   sonalith::MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"));
}

std::shared_ptr<const sonalith::MandarinJiebaHmm> segmenter() {
  return std::make_shared<const sonalith::MandarinJiebaHmm>(
      sonalith::MandarinJiebaHmmTables::load(testdata() / "mandarin" / "jieba" / "equal"));
}

MandarinG2P plain(const char* lexicon = "") { return MandarinG2P(dictionary(), MandarinCustomLexicon::parse(lexicon)); }

std::string failureOf(const MandarinG2P& g2p, const std::string& text) {
  try {
    return "ok: " + g2p.phonemize(text);
  } catch (const sonalith::ZureriZizIduru& e) {
    return e.payload().message;
  }
}

// The warnings logged under "MandarinG2P" while it lives.
class Warnings {
 public:
  Warnings() {
    sonalith::LogChannel::setSinkForTesting([this](const sonalith::LogRecord& record) {
      if (record.category != "MandarinG2P" || record.level < sonalith::LogLevel::warning) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(record.message);
    });
  }
  ~Warnings() { sonalith::LogChannel::setSinkForTesting({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(MandarinG2P, PhonemizesWithTheDictionaryAlone) {
  const auto g2p = plain();
  const std::pair<const char*, const char*> cases[] = {
      {"你好，世界", "ㄋㄧ2ㄏㄠ3,ㄕ十4ㄐㄝ4"},        // the worked example
      {"Hello, world", "Hello, world"},               // letters literal, comma and space punctuation
      {"你好。", "ㄋㄧ2ㄏㄠ3."},
      {"「你好」", "\u201Cㄋㄧ2ㄏㄠ3\u201D"},
      {"《你好", "《ㄋㄧ2ㄏㄠ3"},                     // no reading, no punctuation: copied
      {"  你好 \t\n 世界 ", "ㄋㄧ2ㄏㄠ3 ㄕ十4ㄐㄝ4"},
      {"你你", "ㄋㄧ2ㄋㄧ3"},                         // sandhi inside one run...
      {"你，你", "ㄋㄧ3,ㄋㄧ3"},                      // ...never across punctuation
      {"银行", "阴2ㄏㄤ2"},                         // the phrase's reading, not 行's first
      {"行业", "ㄒ应2ㄝ4"},                           // 行 alone keeps its first reading
      {"你2", "ㄋㄧ3二"},                             // numbers become Han numerals first
      {"〇你", "〇ㄋㄧ3"},                            // a character with no readings is literal
  };
  for (const auto& [text, phonemes] : cases) EXPECT_EQ(failureOf(g2p, text), std::string("ok: ") + phonemes) << text;
}

// Syllables as a dictionary of the language writes them, tone marks and all; "+r" marks the
// erhua of a syllable ("diǎn+r" for diǎnr).
std::string symbolsOf(std::initializer_list<std::string_view> pinyin) {
  std::string out;
  for (std::string_view written : pinyin) {
    const bool erhua = written.ends_with("+r");
    const auto syllable = sonalith::MandarinPinyinNormalizer::normalize(erhua ? written.substr(0, written.size() - 2) : written);
    out += sonalith::MandarinBopomofoMap::encode(syllable.base, syllable.tone, erhua).value();
  }
  return out;
}

TEST(MandarinG2P, NumbersDatesAndErhuaReadAsSpoken) {
  const auto numbers = std::make_shared<const sonalith::MandarinPinyinDict>(sonalith::MandarinPinyinDict::load(
      testdata() / "mandarin" / "numbers_single.bin", testdata() / "mandarin" / "numbers_phrases.bin"));
  const MandarinG2P g2p(numbers, MandarinCustomLexicon::parse(""));
  const std::pair<const char*, std::string> cases[] = {
      {"十二", symbolsOf({"shí", "èr"})},
      {"2021年", symbolsOf({"èr", "líng", "èr", "yī", "nián"})},
      {"十二月", symbolsOf({"shí", "èr", "yuè"})},
      {"女儿", symbolsOf({"nǚ", "ér"})},
      {"而且", symbolsOf({"ér", "qiě"})},
      {"一点儿", symbolsOf({"yì", "diǎn+r"})},
      {"哪儿", symbolsOf({"nǎ+r"})},
      {"花儿", symbolsOf({"huā+r"})},
      // 一 in numbers, dates and ordinals keeps its first tone; as a count it changes.
      {"1月1日", symbolsOf({"yī", "yuè", "yī", "rì"})},
      {"十一", symbolsOf({"shí", "yī"})},
      {"第一天", symbolsOf({"dì", "yī", "tiān"})},
      {"一九", symbolsOf({"yī", "jiǔ"})},
      {"一天", symbolsOf({"yì", "tiān"})},
      {"一个", symbolsOf({"yí", "gè"})},
      {"一百", symbolsOf({"yì", "bǎi"})},
      // 点 between digits is a decimal point: the 一 on either side is a numeral.
      {"1.5米", symbolsOf({"yī", "dián", "wú", "mǐ"})},
      {"1.5", symbolsOf({"yī", "dián", "wǔ"})},
      {"2.1天", symbolsOf({"èr", "diǎn", "yī", "tiān"})},
      {"一点一点", symbolsOf({"yì", "diǎn", "yì", "diǎn"})},
      // A 点 before 一刻 is the hour of a clock time: the quarter is yí kè.
      {"三点一刻", symbolsOf({"sān", "diǎn", "yí", "kè"})},
      {"十一点一刻", symbolsOf({"shí", "yī", "diǎn", "yí", "kè"})},
      {"一点一刻", symbolsOf({"yī", "diǎn", "yí", "kè"})},
      {"3.1", symbolsOf({"sān", "diǎn", "yī"})},
      // Numbers as they are said: the separator, the sign, 两 and a mobile number digit by digit.
      {"1,000", symbolsOf({"yì", "qiān"})},
      {"-5度", symbolsOf({"líng", "xià", "wǔ", "dù"})},
      {"-5", symbolsOf({"fù", "wǔ"})},
      {"2:00", symbolsOf({"liáng", "diǎn"})},
      {"2个", symbolsOf({"liǎng", "gè"})},
      {"13800138000", symbolsOf({"yāo", "sān", "bā", "líng", "líng", "yāo", "sān", "bā", "líng", "líng", "líng"})},
  };
  for (const auto& [text, phonemes] : cases) EXPECT_EQ(failureOf(g2p, text), "ok: " + phonemes) << text;

  // A neutral-tone er from the user's lexicon is the erhua suffix, whatever it is written under;
  // the er of the dictionary and a full-tone er of the lexicon stay syllables.
  const std::tuple<const char*, const char*, std::string> lexicon[] = {
      {"那 na4 er5\n", "那", symbolsOf({"nà+r"})},
      {"那 na4 er5\n", "那那", symbolsOf({"nà+r", "nà+r"})},
      {"哪儿 na3 er5\n", "哪儿", symbolsOf({"nǎ+r"})},
      {"那 na4 er5\n", "十二", symbolsOf({"shí", "èr"})},
      {"那 na4 er5\n", "女儿", symbolsOf({"nǚ", "ér"})},
      {"十二 shi2 er4\n", "十二", symbolsOf({"shí", "èr"})},
      {"女儿 nv3 er2\n", "女儿", symbolsOf({"nǚ", "ér"})},
      {"儿 er5\n", "儿", symbolsOf({"er"})},
  };
  for (const auto& [entries, text, phonemes] : lexicon) {
    const MandarinG2P custom(numbers, MandarinCustomLexicon::parse(entries));
    EXPECT_EQ(failureOf(custom, text), "ok: " + phonemes) << entries << text;
  }
}

TEST(MandarinG2P, FailuresQuoteTheCallersText) {
  const auto g2p = plain();
  EXPECT_EQ(failureOf(g2p, " \t\n "), "(empty input)");
  EXPECT_EQ(failureOf(g2p, ""), "(empty input)");
  Warnings warnings;
  // 啊's only reading is empty: its syllable cannot be encoded and is dropped.
  EXPECT_EQ(failureOf(g2p, " 啊 "), "Mandarin G2P produced no phonemes for input ' 啊 '");
  EXPECT_EQ(warnings.lines(), std::vector<std::string>{"Mandarin G2P dropped an untranslatable syllable (tone 5)"});
  EXPECT_EQ(failureOf(g2p, "啊你"), "ok: ㄋㄧ3");
}

TEST(MandarinG2P, CustomLexiconComesFirst) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"你 ni4\n", "你好", "ㄋㄧ4ㄏㄠ3"},              // a one-character word beats the phrase 你好
      {"a你 a1\n", "a你", "aㄋㄧ3"},                   // a word starting with a Latin letter never matches
      {"世 @ㄕ十4\n", "人世", "ㄖㄣ2ㄕ十4"},           // the run before the hit comes first
      {"好 @ㄏㄠ3\n", "你好人", "ㄋㄧ2ㄏㄠ3ㄖㄣ2"},  // the phrase 你好 starts earlier and decides
      {"哪 na3\n儿 er5\n", "哪儿", "ㄋㄚㄦ3"},          // erhua joins neighbouring syllables...
      {"哪 na3\n儿 er5\n", "哪，儿", "ㄋㄚ3,ㄦ5"},      // ...but not across punctuation
      {"银行 yin2 @ㄏㄤ2 ni3 ni3\n", "银行", "阴2ㄏㄤ2ㄋㄧ2ㄋㄧ3"},  // token order kept
  };
  for (const auto& [lexicon, text, phonemes] : cases) {
    EXPECT_EQ(failureOf(plain(lexicon), text), std::string("ok: ") + phonemes) << lexicon << text;
  }
  auto g2p = plain();
  g2p.setCustomLexicon(MandarinCustomLexicon::parse("你 ni4\n"));
  EXPECT_EQ(g2p.phonemize("你"), "ㄋㄧ4");
}

TEST(MandarinG2P, SegmentsAndPolyphoneTargets) {
  const auto g2p = plain();
  const auto result = g2p.segment(sonalith::graphemeClusters("银行行,行"));
  ASSERT_EQ(result.segments.size(), 4u);
  EXPECT_EQ(result.segments[0].kind, MandarinG2P::Segment::Kind::pinyin);
  EXPECT_EQ(result.segments[0].hanziCount, 2);
  // 行 inside the phrase is no target; each one read alone is, with its position in the text.
  EXPECT_EQ(result.targets,
            (std::vector<MandarinG2P::PolyphoneTarget>{{.segmentIdx = 1, .charPos = 2}, {.segmentIdx = 3, .charPos = 4}}));
}

TEST(MandarinG2P, PolyphoneModelThroughOnnxRuntime) {
  const MandarinG2P g2p(dictionary(), nullptr, polyphoneModel());
  EXPECT_EQ(g2p.phonemize("行业"), "ㄏㄤ2ㄝ4");
  EXPECT_EQ(g2p.phonemize("行人"), "ㄒㄧㄥ2ㄖㄣ2");   // the label in tone-digit form, not the dictionary's
  EXPECT_EQ(g2p.phonemize("银行业"), "阴2ㄏㄤ2ㄝ4");  // inside a phrase: never asked
  // Beyond the model's 510-character window the dictionary's reading stays.
  std::string longText, longPhonemes;
  for (int i = 0; i < 510; ++i) longText += "人", longPhonemes += "ㄖㄣ2";
  EXPECT_EQ(g2p.phonemize(longText + "行业"), longPhonemes + "ㄒ应2ㄝ4");
}

TEST(MandarinG2P, FailingPolyphoneModelFallsBackToTheDictionary) {
  parlune::testing::TempDir dir;
  using platform::MultiArrayDataType;
  const parlune::testing::ScriptedModel failing(
      dir / "g2pw.mlmodelc",
      {.inputs = {{"input_ids", MultiArrayDataType::Int32, "1x512"},
                  {"attention_mask", MultiArrayDataType::Int32, "1x512"},
                  {"token_type_ids", MultiArrayDataType::Int32, "1x512"},
                  {"target_position", MultiArrayDataType::Int32, "1"}},
       .outputs = {{"logits", MultiArrayDataType::Float32, "1x8"}}},
      [](const platform::ScriptedCall&) -> parlune::testing::ScriptedModel::Outputs {
        throw std::runtime_error("device lost");
      });
  const MandarinG2P withModel(dictionary(), nullptr, polyphoneModel(failing.load()));
  Warnings warnings;
  EXPECT_EQ(withModel.phonemize("行业，你好"), plain().phonemize("行业，你好"));
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_TRUE(warnings.lines()[0].starts_with("g2pW disambiguation failed ("));
  EXPECT_TRUE(warnings.lines()[0].ends_with(") \u2014 falling back to dict pick"));
}

TEST(MandarinG2P, SegmenterOnOrOffReadsRunsAlike) {
  const MandarinG2P withSegmenter(dictionary(), segmenter(), nullptr);
  for (const char* text : {"人行业人", "你好人世界", "是不是"}) {
    EXPECT_EQ(withSegmenter.phonemize(text), plain().phonemize(text)) << text;
  }
  // 是不是: 不 keeps tone 4 only in the word-aware rules; the pipeline uses the plain ones.
  EXPECT_EQ(plain().phonemize("是不是"), "ㄕ十4ㄅㄨ2ㄕ十4");
}

TEST(MandarinG2P, LooksLikeHanzi) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},        {"abc", false},     {"你", true},           {"a〇", true},       {"\U00020000", true},
      {"\u3400", true},   {"\uF900", true},   {"\U00030000", true},  {"アイ", false},     {"\u3006", false},
  };
  for (const auto& [text, hanzi] : cases) EXPECT_EQ(MandarinG2P::looksLikeHanzi(text), hanzi) << text;
}

}  // namespace
