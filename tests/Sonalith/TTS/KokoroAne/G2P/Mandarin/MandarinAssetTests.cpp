/*
 * Tests the Mandarin asset loaders against files under the test data folder: the pinyin dictionary
 * of single-character and phrase readings, the size-capped asset reader, and the Jieba HMM
 * segmenter with its tables. Files are read as raw bytes first and then handed to parse functions,
 * which is why the I/O failures (std::filesystem::filesystem_error) and the parse failures (exact
 * messages naming the field that ran short) are tested apart. The segmenter tests cover
 * tie-breaking on equal tables, extreme start and transition values, agreement with a reference
 * JSON, and the rule that the segmented words always join back into the input. The table tests
 * check encode and parse round trips and float32 rounding.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinAssetFile.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

namespace fs = std::filesystem;

namespace {

using sonalith::MandarinJiebaHmm;
using sonalith::MandarinJiebaHmmTables;
using sonalith::MandarinPinyinDict;

// Every asset path in this file is resolved under the mandarin folder of PARLUNE_TESTDATA_DIR.
fs::path assets() { return fs::path(PARLUNE_TESTDATA_DIR) / "mandarin"; }

// Reads raw bytes with readMandarinAssetFile's default limit, so the broken fixtures can be fed
// straight to the parse functions.
std::string bytesOf(const fs::path& file) { return sonalith::readMandarinAssetFile(file); }

// Returns the what() of any std::exception that f throws, or "no error" if f returns normally, so
// a missing throw shows up as a message mismatch in EXPECT_EQ instead of a crash.
template <typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(MandarinPinyinDict, ReadsTheGeneratedFiles) {
  const auto dict = MandarinPinyinDict::load(assets() / "pinyin_single.bin", assets() / "pinyin_phrases.bin");
  using Readings = std::vector<std::string>;
  EXPECT_EQ(*dict.phraseReadings("你好"), (Readings{"nǐ", "hǎo"}));
  EXPECT_EQ(*dict.phraseReadings("世界"), (Readings{"shì", "jiè"}));
  EXPECT_EQ(*dict.phraseReadings("银行"), (Readings{"yín", "háng"}));  // the later record wins
  EXPECT_EQ(*dict.characterReadings(U'好'), (Readings{"hǎo", "hào"}));
  EXPECT_EQ(*dict.characterReadings(U'行'), (Readings{"xíng", "háng"}));
  EXPECT_EQ(*dict.characterReadings(U'中'), (Readings{"zho\u0304ng", "zhòng"}));  // stored as read
  // A character can have an empty reading list, a list holding one empty string, or no record at
  // all (nullptr); the three are kept apart.
  EXPECT_EQ(*dict.characterReadings(U'〇'), Readings{});
  EXPECT_EQ(*dict.characterReadings(U'啊'), Readings{""});
  EXPECT_EQ(dict.characterReadings(U'龘'), nullptr);
  EXPECT_EQ(dict.phraseReadings("你们"), nullptr);
  // The longest phrase in the generated phrases file spans four characters.
  EXPECT_EQ(dict.maxPhraseCharCount(), 4u);
}

TEST(MandarinPinyinDict, PhraseKeysMatchUnderCanonicalEquivalence) {
  const MandarinPinyinDict dict({{"Cafe\u0301", {"a"}}, {"ab", {"b"}}}, {});
  ASSERT_NE(dict.phraseReadings("Caf\u00E9"), nullptr);
  EXPECT_EQ(dict.phraseReadings("Caf\u00E9")->front(), "a");
  EXPECT_EQ(dict.maxPhraseCharCount(), 4u);  // characters, not bytes or scalars
  // With no phrases the count is 1, not 0; in the next case the longest key decides whatever the
  // insertion order.
  EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1u);
  EXPECT_EQ(MandarinPinyinDict({{"一二", {}}, {"一二三四", {}}, {"一二三", {}}}, {}).maxPhraseCharCount(), 4u);
}

// Each fixture in the broken folder is cut short at a different field, and the message names the
// exact field where the data ran out.
TEST(MandarinPinyinDict, RefusesEachMalformedFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"singles.bin", "Mandarin G2P dict singles is truncated"},
      {"singles_pinyin.bin", "Mandarin G2P dict singles pinyin is truncated"},
      {"singles_pinyin_payload.bin", "Mandarin G2P dict singles pinyin payload is truncated"},
      {"singles_pinyin_utf8.bin", "Mandarin G2P dict singles pinyin utf8 is truncated"},
      {"phrases.bin", "Mandarin G2P dict phrases is truncated"},
      {"phrases_payload.bin", "Mandarin G2P dict phrases payload is truncated"},
      {"phrases_utf8.bin", "Mandarin G2P dict phrases utf8 is truncated"},
      {"phrases_pinyin.bin", "Mandarin G2P dict phrases pinyin is truncated"},
      {"phrases_pinyin_payload.bin", "Mandarin G2P dict phrases pinyin payload is truncated"},
      {"phrases_pinyin_utf8.bin", "Mandarin G2P dict phrases pinyin utf8 is truncated"},
  };
  for (const auto& [file, message] : cases) {
    const std::string data = bytesOf(assets() / "broken" / file);
    // Fixtures whose names begin with "singles" go to parseSingles and the rest go to
    // parsePhrases.
    const bool singles = std::string(file).starts_with("singles");
    EXPECT_EQ(errorOf([&] {
                if (singles) MandarinPinyinDict::parseSingles(data);
                else MandarinPinyinDict::parsePhrases(data);
              }),
              message)
        << file;
  }
  // A short non-empty input is reported as truncated, while empty input parses to an empty table
  // instead of failing.
  EXPECT_EQ(errorOf([] { MandarinPinyinDict::parseSingles("abcd"); }), "Mandarin G2P dict singles is truncated");
  EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
  EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
}

// I/O failures surface as std::filesystem::filesystem_error, apart from
// MandarinPinyinDict::LoadError for bad contents.
TEST(MandarinPinyinDict, LoadReportsUnreadableFilesBeforeParsing) {
  const fs::path missing = assets() / "no-such-file.bin";
  EXPECT_THROW(MandarinPinyinDict::load(missing, assets() / "pinyin_phrases.bin"), fs::filesystem_error);
  EXPECT_THROW(MandarinPinyinDict::load(assets() / "pinyin_single.bin", missing), fs::filesystem_error);
  // A broken singles file fails before the (missing) phrases file is read.
  EXPECT_THROW(MandarinPinyinDict::load(assets() / "broken" / "singles.bin", missing), MandarinPinyinDict::LoadError);
}

// A limit equal to the file size reads the whole file. One byte less throws filesystem_error with
// errc::file_too_large rather than returning a truncated read.
TEST(MandarinAssetFile, RefusesFilesOverTheLimit) {
  const fs::path file = assets() / "pinyin_single.bin";
  const auto size = fs::file_size(file);
  EXPECT_EQ(sonalith::readMandarinAssetFile(file, size).size(), size);
  try {
    sonalith::readMandarinAssetFile(file, size - 1);
    FAIL() << "read past the limit";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::file_too_large));
  }
}

// Builds a segmenter from the table folder with the given name under mandarin/jieba.
MandarinJiebaHmm segmenter(const char* tables) {
  return MandarinJiebaHmm(MandarinJiebaHmmTables::load(assets() / "jieba" / tables));
}

// Concatenates the words with no separator, so comparing joined(segment(text)) with text checks
// that no bytes were dropped or added.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

// With every table value equal, only the tie-breaking rule decides. Empty text gives no words, one
// character gives one word, and longer texts split by that rule: for example, three characters
// become "的" + "一是".
TEST(MandarinJiebaHmm, TiesDecideWhenEveryValueIsEqual) {
  using Words = std::vector<std::string>;
  const auto hmm = segmenter("equal");
  const std::pair<const char*, Words> cases[] = {
      {"", {}},
      {"龘", {"龘"}},
      {"的一", {"的一"}},
      {"的一是", {"的", "一是"}},
      {"的一是不", {"的一", "是不"}},
      {"的一是不了", {"的", "一是", "不了"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(hmm.segment(text), words) << text;
}

TEST(MandarinJiebaHmm, UnknownCharactersAreDecidedByStartAndTransitions) {
  // Every emission is the same finite value, so begin→end against single→single decides. At the
  // unknown value's magnitude (3.14e38) a difference needs to be large to survive the sum; small
  // ones vanish and the tie goes to one word.
  const std::vector<double> start{-1, -1e30, -1e30, -1};
  const auto tables = [&](double beginToEnd, double singleToSingle) {
    // Every other transition is set to -1e26, so only the two entries set below can win.
    std::vector<std::vector<double>> trans(4, std::vector<double>(4, -1e26));
    trans[0][2] = beginToEnd;
    trans[3][3] = singleToSingle;
    return MandarinJiebaHmm(MandarinJiebaHmmTables(start, trans, {}));
  };
  using Words = std::vector<std::string>;
  EXPECT_EQ(tables(0, -1e25).segment("龘龖"), (Words{"龘龖"}));
  EXPECT_EQ(tables(-1e25, 0).segment("龘龖"), (Words{"龘", "龖"}));
  // The 4.9 gap between -5 and -0.1 is lost at the size of the emission sum, so the tie rule gives
  // one word.
  EXPECT_EQ(tables(-5, -0.1).segment("龘龖"), (Words{"龘龖"}));
  // One character needs no tables at all.
  EXPECT_EQ(tables(-5, -0.1).segment("e\u0301"), (Words{"e\u0301"}));
}

TEST(MandarinJiebaHmm, AgreesWithTheReferenceOnRandomTables) {
  const auto hmm = segmenter("random");
  std::ifstream in(assets() / "jieba" / "random" / "reference.json");
  const auto reference = nlohmann::json::parse(in);
  // Requiring at least one run stops an empty reference file from passing with no checks.
  ASSERT_FALSE(reference["runs"].empty());
  for (const auto& run : reference["runs"]) {
    const auto text = run["text"].get<std::string>();
    const auto words = hmm.segment(text);
    EXPECT_EQ(words, run["words"].get<std::vector<std::string>>()) << text;
    EXPECT_EQ(joined(words), text);
  }
}

TEST(MandarinJiebaHmm, JoinedWordsGiveTheTextBack) {
  const auto hmm = segmenter("random");
  const std::vector<std::string> alphabet{"的", "一", "是", "不", "龘", "e\u0301", "a", "。"};
  // The fixed seed 7 makes the 200 texts the same on every run. The alphabet mixes Han characters,
  // an unknown character, a combining sequence, a Latin letter and punctuation.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // n runs from 0 to 29, so empty texts are included.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    EXPECT_EQ(joined(hmm.segment(text)), text);
  }
}

// Start must be 16 bytes and trans 64, which is four and sixteen 4-byte values, while emit is made
// of 20-byte records; each fixture folder breaks one of these.
TEST(MandarinJiebaHmmTables, RefusesEachMalformedTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"start15", "Jieba HMM table start has size 15 bytes, expected 16"},
      {"trans60", "Jieba HMM table trans has size 60 bytes, expected 64"},
      {"emit21", "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {"emitD800", "Jieba HMM table emit codepoint U+D800 is truncated"},
  };
  for (const auto& [folder, message] : cases) {
    EXPECT_EQ(errorOf([&] { MandarinJiebaHmmTables::load(assets() / "jieba" / folder); }), message) << folder;
  }
  // A single zeroed 20-byte emit record. Its first four bytes, read little-endian, become
  // 0x110000, just past the Unicode range.
  std::string emit(20, '\0');
  emit[0] = 0x00, emit[1] = 0x00, emit[2] = 0x11;  // U+110000
  EXPECT_EQ(errorOf([&] { MandarinJiebaHmmTables::parse(std::string(16, '\0'), std::string(64, '\0'), emit); }),
            "Jieba HMM table emit codepoint U+110000 is truncated");
  // Zeroed start and trans tables are accepted, and an empty emit table gives an empty emission
  // map.
  EXPECT_TRUE(MandarinJiebaHmmTables::parse(std::string(16, '\0'), std::string(64, '\0'), "").emit().empty());
  EXPECT_THROW(MandarinJiebaHmmTables::load(assets() / "jieba" / "missing"), fs::filesystem_error);
}

// The constructor needs four start values, four rows of four transitions, and four emission values
// for each character. Any other shape throws std::invalid_argument.
TEST(MandarinJiebaHmmTables, HandBuiltTablesMustHaveFourValuesEverywhere) {
  const std::vector<double> four(4, -1.0);
  const std::vector<std::vector<double>> trans(4, four);
  EXPECT_THROW(MandarinJiebaHmmTables({-1, -1, -1}, trans, {}), std::invalid_argument);
  EXPECT_THROW(MandarinJiebaHmmTables(four, {four, four, four}, {}), std::invalid_argument);
  EXPECT_THROW(MandarinJiebaHmmTables(four, {four, four, four, {-1.0}}, {}), std::invalid_argument);
  EXPECT_THROW(MandarinJiebaHmmTables(four, trans, {{"的", {-1.0, -2.0}}}), std::invalid_argument);
  EXPECT_NO_THROW(MandarinJiebaHmmTables(four, trans, {{"的", four}}));
}

// Encoding the loaded tables and parsing the bytes again must reproduce start, trans and emit
// exactly.
TEST(MandarinJiebaHmmTables, EncodedTablesReadBackTheSame) {
  const auto tables = MandarinJiebaHmmTables::load(assets() / "jieba" / "random");
  const auto encoded = tables.encoded();
  const auto again = MandarinJiebaHmmTables::parse(encoded.start, encoded.trans, encoded.emit);
  EXPECT_EQ(again.start(), tables.start());
  EXPECT_EQ(again.trans(), tables.trans());
  EXPECT_EQ(again.emit(), tables.emit());
  // Records come out in ascending code-point order (the generator wrote them in another).
  EXPECT_NE(encoded.emit, bytesOf(assets() / "jieba" / "random" / "jieba_hmm_emit.bin"));
  // Encoding is stable: a second round trip gives byte-identical emit data.
  EXPECT_EQ(again.encoded().emit, encoded.emit);
  // Hand-built values are rounded to float32 on the way.
  const MandarinJiebaHmmTables precise({0.1, 0.2, 0.3, 0.4}, std::vector<std::vector<double>>(4, {0.1, 0.2, 0.3, 0.4}),
                                       {{"的", {0.1, 0.2, 0.3, 0.4}}});
  const auto e = precise.encoded();
  const auto read = MandarinJiebaHmmTables::parse(e.start, e.trans, e.emit);
  // The values are compared as float because 0.1 and the others only survive to float32 precision.
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_FLOAT_EQ(static_cast<float>(read.start()[s]), static_cast<float>(precise.start()[s]));
    EXPECT_FLOAT_EQ(static_cast<float>(read.emission("的")[s]), static_cast<float>(precise.emission("的")[s]));
  }
  // A character with no emit record gets unknownCharLogProb.
  EXPECT_EQ(read.emission("龘")[0], MandarinJiebaHmmTables::unknownCharLogProb);
}

}  // namespace
