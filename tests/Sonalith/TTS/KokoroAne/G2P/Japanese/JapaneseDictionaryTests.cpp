/*
 * Tests the MeCab dictionary loader against small generated files and deliberately broken ones
 * from japaneseData(). validateAsset must reject each broken file, reporting it as a
 * ZureriZizIduru of kind modelNotLoaded with a precise message, and the constructor must also
 * check the lexicons' contexts against matrix.bin. The remaining tests read the shared
 * smallDictionary(): prefix search and exact-key lookup in the tries, feature fields, character
 * categories and connection costs, plus guarded trie walks over malformed arrays. The last test
 * needs an installed IPA dictionary and fails, not skips, without it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTestSupport.hpp"

namespace {

using sonalith::JapaneseMecabDictionary;
using sonalith::ZureriZizIduru;
using sonalith::testing::japaneseData;
using sonalith::testing::smallDictionary;

// The span borrows s's storage without copying, so it is valid only while s lives. Each use passes
// it on within the same full expression.
std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Every loader failure reaches what() wrapped in this text, so cases state only the inner detail.
std::string modelNotLoaded(const std::string& message) {
  return "KokoroAne model '" + message + "' not loaded. Call initialize() first.";
}

TEST(JapaneseMecabDictionary, EveryBrokenFileFailsWithItsMessage) {
  // Sizes come from the valid files, so the long and short cases expect one byte more or less than
  // the header implies.
  const auto small = std::filesystem::file_size(japaneseData() / "small" / "sys.dic");
  const auto chars = std::filesystem::file_size(japaneseData() / "small" / "char.bin");
  const auto n = std::to_string(smallDictionary()->categoryNames().size());
  // The multiplication sign used in the matrix messages.
  const std::string x = "\u00D7";
  struct Case {
    const char* asset;
    const char* file;
    std::string message;
  };
  // The asset name, not the file name, appears in each message. The unk.dic case reuses the
  // truncated sys file under that name.
  const std::vector<Case> cases = {
      {"sys.dic", "sys-71.dic", "MeCab dictionary sys.dic is truncated"},
      {"unk.dic", "sys-71.dic", "MeCab dictionary unk.dic is truncated"},
      {"sys.dic", "sys-v101.dic", "MeCab dictionary sys.dic has version 101, expected 102"},
      {"sys.dic", "sys-entries0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-left0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-right0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-dsize0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-tsize0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-fsize0.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-dsize-odd.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-tsize-odd.dic", "MeCab dictionary sys.dic has an empty section"},
      {"sys.dic", "sys-long.dic",
       "MeCab dictionary sys.dic is " + std::to_string(small + 1) + " bytes, header implies " + std::to_string(small)},
      {"sys.dic", "sys-short.dic",
       "MeCab dictionary sys.dic is " + std::to_string(small - 1) + " bytes, header implies " + std::to_string(small)},
      {"char.bin", "char-3.bin", "MeCab char.bin is truncated"},
      {"char.bin", "char-n0.bin", "MeCab char.bin is " + std::to_string(chars) + " bytes with 0 categories"},
      {"char.bin", "char-long.bin", "MeCab char.bin is " + std::to_string(chars + 1) + " bytes with " + n + " categories"},
      {"matrix.bin", "matrix-3.bin", "MeCab matrix.bin is truncated"},
      {"matrix.bin", "matrix-l0.bin", "MeCab matrix.bin is 102 bytes for 0" + x + "7 contexts"},
      {"matrix.bin", "matrix-r0.bin", "MeCab matrix.bin is 102 bytes for 7" + x + "0 contexts"},
      {"matrix.bin", "matrix-long.bin", "MeCab matrix.bin is 103 bytes for 7" + x + "7 contexts"},
      {"ja_words.txt", "empty.txt", "Japanese G2P asset ja_words.txt is empty"},
      {"voices.bin", "empty.txt", "Japanese G2P asset voices.bin is empty"},
  };
  // ADD_FAILURE fires only if validateAsset returns without throwing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      JapaneseMecabDictionary::validateAsset(c.asset, japaneseData() / "broken" / c.file);
      ADD_FAILURE() << "passed";
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), ZureriZizIduru::Kind::modelNotLoaded);
      EXPECT_EQ(e.what(), modelNotLoaded(c.message));
    }
  }
  for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}) {
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset(name, japaneseData() / "small" / name)) << name;
  }
  // A missing file surfaces as std::system_error rather than the loader's own error type.
  EXPECT_THROW(JapaneseMecabDictionary::validateAsset("sys.dic", japaneseData() / "missing.dic"), std::system_error);
}

TEST(JapaneseMecabDictionary, LoadingChecksTheContextsAgainstTheMatrix) {
  try {
    JapaneseMecabDictionary dictionary(japaneseData() / "broken" / "mismatch");
    ADD_FAILURE() << "loaded";
  } catch (const ZureriZizIduru& e) {
    EXPECT_EQ(e.what(), modelNotLoaded("MeCab dictionary contexts 7\u00D77 do not match matrix.bin 6\u00D76"));
  }
  // The lexicon's own check names the file it read.
  const auto temp = parlune::testing::TempDir();
  std::filesystem::copy(japaneseData() / "small", temp.path() / "d");
  std::filesystem::copy_file(japaneseData() / "broken" / "sys-v101.dic", temp.path() / "d" / "unk.dic",
                             std::filesystem::copy_options::overwrite_existing);
  try {
    JapaneseMecabDictionary dictionary(temp.path() / "d");
    ADD_FAILURE() << "loaded";
  } catch (const ZureriZizIduru& e) {
    EXPECT_EQ(e.what(), modelNotLoaded("MeCab dictionary unk.dic has version 101, expected 102"));
  }
  std::filesystem::remove(temp.path() / "d" / "char.bin");
  // With char.bin removed, the test requires only some std::exception.
  EXPECT_THROW(JapaneseMecabDictionary(temp.path() / "d"), std::exception);
}

TEST(JapaneseMecabDictionary, PrefixSearchFindsEveryKeyStartingAtThePosition) {
  const auto& sys = smallDictionary()->system();
  const std::string text = "東京都";
  // Offsets and lengths are in bytes; each of these kanji is 3 bytes in UTF-8, so 東 is 3 and 東京 is
  // 6.
  const auto hits = sys.commonPrefixSearch(bytesOf(text), 0);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].length, 3);  // 東
  EXPECT_EQ(hits[1].length, 6);  // 東京
  // A key ending exactly at the end of the input.
  const auto tail = sys.commonPrefixSearch(bytesOf(text), 3);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].length, 6);  // 京都
  EXPECT_TRUE(sys.commonPrefixSearch(bytesOf("xyz"), 0).empty());
  EXPECT_TRUE(sys.commonPrefixSearch(bytesOf(text), text.size()).empty());

  // Two records under one key, in record order, each with its own features.
  const auto bridge = sys.entries("橋");
  ASSERT_EQ(bridge.size(), 2u);
  EXPECT_EQ(bridge[0].byteLength, 3);
  EXPECT_EQ(bridge[0].cost, 2000);
  EXPECT_EQ(bridge[0].leftID, 1);
  EXPECT_EQ(bridge[0].rightID, 1);
  EXPECT_NE(sys.feature(bridge[0].featureOffset).pron, sys.feature(bridge[1].featureOffset).pron);
  EXPECT_TRUE(sys.entries("東京都").empty());  // only its prefixes are keys
}

TEST(JapaneseMecabDictionary, FeaturesReadTheFirstThreeFields) {
  const auto& sys = smallDictionary()->system();
  // Features are read from a record's featureOffset in the system lexicon.
  const auto feature = [&](const char* key) { return sys.feature(sys.entries(key).at(0).featureOffset); };
  const auto tokyo = feature("東京");
  EXPECT_EQ(tokyo.leadField, "名詞");
  EXPECT_EQ(tokyo.pron, "トーキョー");
  EXPECT_EQ(tokyo.kana, "トウキョウ");
  const auto asterisk = feature("テスト");
  // An asterisk field reads as empty.
  EXPECT_EQ(asterisk.pron, "");
  EXPECT_EQ(asterisk.kana, "テスト");
  const auto single = feature("雨");
  EXPECT_EQ(single.leadField, "名詞");
  EXPECT_EQ(single.pron, "");
  EXPECT_EQ(single.kana, "");
  const auto empty = feature("空");  // "名詞,,ソラ,extra"
  EXPECT_EQ(empty.pron, "");
  EXPECT_EQ(empty.kana, "ソラ");
  // An offset at featuresLength, just past the feature data, gives empty fields rather than
  // failing.
  const auto past = sys.feature(int64_t(sys.featuresLength));
  EXPECT_EQ(past.leadField, "");
}

TEST(JapaneseMecabDictionary, ExactKeysDropLongerKeys) {
  const auto& unk = smallDictionary()->unknown();
  // The unknown-word lexicon is keyed by category names. Lookup is exact, so "KANJI" does not also
  // return "KANJINUMERIC", and the prefix "KANJ" gives nothing.
  const auto kanji = unk.entries("KANJI");
  ASSERT_EQ(kanji.size(), 1u);
  EXPECT_EQ(unk.feature(kanji[0].featureOffset).leadField, "kanji");
  EXPECT_EQ(unk.feature(unk.entries("KANJINUMERIC").at(0).featureOffset).leadField, "kanjinumeric");
  EXPECT_TRUE(unk.entries("KANJ").empty());
}

TEST(JapaneseMecabDictionary, CharacterInfoAndCategories) {
  const auto& d = *smallDictionary();
  const auto hiragana = d.charInfo(U'あ');
  EXPECT_EQ(hiragana.defaultType, 6);
  // typeMask has the bit of defaultType set: type 6 gives 1 << 6.
  EXPECT_EQ(hiragana.typeMask, 1 << 6);
  EXPECT_EQ(hiragana.length, 2);
  EXPECT_TRUE(hiragana.group);
  EXPECT_FALSE(hiragana.invoke);
  EXPECT_EQ(d.charInfo(U'ア').defaultType, 7);
  EXPECT_TRUE(d.charInfo(U'ア').invoke);
  EXPECT_EQ(d.charInfo(U'!').defaultType, 3);
  EXPECT_EQ(d.categoryName(3), "SYMBOL");
  EXPECT_EQ(d.categoryName(6), "HIRAGANA");
  EXPECT_EQ(d.categoryName(7), "KATAKANA");
  // An id with no category name reads as "DEFAULT".
  EXPECT_EQ(d.categoryName(99), "DEFAULT");

  // Past the table every scalar reads the word of U+0000.
  const auto zero = d.charInfo(0);
  for (const char32_t c : {char32_t(0xFFFF), char32_t(0x1F600), char32_t(0x20B9F)}) {
    const auto info = d.charInfo(c);
    EXPECT_EQ(info.defaultType, zero.defaultType);
    EXPECT_EQ(info.typeMask, zero.typeMask);
    EXPECT_EQ(info.group, zero.group);
  }
  EXPECT_NE(d.charInfo(0xFFFE).defaultType, 6);

  // Outside the 7×7 matrix the cost is 0, as the calls with 7 and 70 show.
  EXPECT_EQ(d.connectionCost(1, 1), 500);
  EXPECT_EQ(d.connectionCost(0, 2), 800);
  EXPECT_EQ(d.connectionCost(2, 0), 0);
  EXPECT_EQ(d.connectionCost(7, 1), 0);  // outside the matrix
  EXPECT_EQ(d.connectionCost(1, 70), 0);
}

TEST(JapaneseMecabDictionary, TrieWalkStaysInsideTheArray) {
  const auto trie = japaneseData() / "broken" / "trie";
  // A base that leads below the array ends the walk with the hits so far.
  const JapaneseMecabDictionary::Lexicon below(trie / "below-zero" / "sys.dic");
  EXPECT_TRUE(below.commonPrefixSearch(bytesOf("a"), 0).empty());
  EXPECT_TRUE(below.commonPrefixSearch(bytesOf("ab"), 0).empty());
  // A terminal base of -2^31 gives a value that fits 64 bits; its records lie past the file's.
  const JapaneseMecabDictionary::Lexicon minBase(trie / "min-base" / "sys.dic");
  const auto hits = minBase.commonPrefixSearch(bytesOf("a"), 0);
  ASSERT_EQ(hits.size(), 1u);
  // 2147483647 equals -base - 1 for a base of -2^31, computed without overflow.
  EXPECT_EQ(hits[0].value, 2147483647);
  // The records that value points to lie past the file's, so no entries come back.
  EXPECT_TRUE(minBase.entries(bytesOf("ab"), 0).empty());
  // A range of three records where two exist gives those two.
  const JapaneseMecabDictionary::Lexicon past(trie / "past-records" / "sys.dic");
  const auto entries = past.entries("a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].cost, 10);
  EXPECT_EQ(entries[1].cost, 20);
}

TEST(JapaneseMecabDictionary, InstalledIpaDictionaryValidatesAndLoads) {
  // A fixed system path; the ASSERT fails the test, rather than skipping it, when the dictionary
  // is absent.
  const std::filesystem::path installed = "/var/lib/mecab/dic/ipadic-utf8";
  ASSERT_TRUE(std::filesystem::exists(installed / "sys.dic")) << "mecab-ipadic-utf8 (scripts/setup) is missing";
  for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
    EXPECT_NO_THROW(JapaneseMecabDictionary::validateAsset(name, installed / name)) << name;
  }
  const JapaneseMecabDictionary d(installed);
  EXPECT_EQ(d.categoryName(3), "SYMBOL");
  EXPECT_EQ(d.categoryName(6), "HIRAGANA");
  EXPECT_EQ(d.categoryName(7), "KATAKANA");
  EXPECT_FALSE(d.system().entries("東京").empty());
}

}  // namespace
