// The lexicon file: the generated small French cache, hand-written shapes, and every failure with
// its exact message.
#include <gtest/gtest.h>

#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using sonalith::KokoroAneLexicon;
using sonalith::ZureriZizIduru;

// The generated cache stores each pronunciation as an array of pieces that load concatenates.
// "lower" and "caseSensitive" stay separate maps, so one key ("noel") can carry a different
// pronunciation in each.
TEST(KokoroAneLexiconTest, GeneratedFileJoinsPiecesAndKeepsBothMaps) {
  const auto lexicon =
      KokoroAneLexicon::load(parlune::testing::testDataDir() / "romance" / "small" / "fr_lexicon_cache.json");
  EXPECT_EQ(lexicon.lower.at("bonjour"), "bɔ̃ʒˈuʁ");
  EXPECT_EQ(lexicon.lower.at("aujourd'hui"), "oʒuʁdɥˈi");
  EXPECT_EQ(lexicon.lower.at("noel"), "nɔˈɛl");
  EXPECT_EQ(lexicon.caseSensitive.at("noel"), "noˈɛl");
  EXPECT_EQ(lexicon.caseSensitive.at("Paris"), "paʁˈi");
  // The "hAspire" array becomes the hAspireWords set.
  EXPECT_EQ(lexicon.hAspireWords, (std::unordered_set<std::string>{"héros", "haricot"}));
}

// Only "lower" is required. A null optional key means empty, an empty piece array becomes an
// empty-string entry rather than being dropped, unknown top-level keys are ignored, and duplicate
// hAspire words collapse to one.
TEST(KokoroAneLexiconTest, OptionalMembersAndEmptyPronunciations) {
  parlune::testing::TempDir dir("lexicon");
  struct Case {
    const char* name;
    const char* json;
    KokoroAneLexicon::Map lower;
    KokoroAneLexicon::Map caseSensitive;
    std::unordered_set<std::string> hAspire;
  } cases[] = {
      {"only lower", R"({"lower": {"chat": ["ʃ", "a"]}})", {{"chat", "ʃa"}}, {}, {}},
      {"nulls", R"({"lower": {}, "caseSensitive": null, "hAspire": null})", {}, {}, {}},
      {"empty arrays stay as empty entries", R"({"lower": {"muet": []}, "caseSensitive": {"X": []}})",
       {{"muet", ""}}, {{"X", ""}}, {}},
      {"unknown keys ignored", R"({"lower": {"a": ["a"]}, "version": 3, "hAspire": ["hache", "hache"]})",
       {{"a", "a"}}, {}, {"hache"}},
  };
  // The same path is overwritten each round, so each load sees only that case's JSON.
  for (const auto& c : cases) {
    const auto file = dir / "fr_lexicon_cache.json";
    parlune::testing::writeFile(file, c.json);
    const auto lexicon = KokoroAneLexicon::load(file);
    EXPECT_EQ(lexicon.lower, c.lower) << c.name;
    EXPECT_EQ(lexicon.caseSensitive, c.caseSensitive) << c.name;
    EXPECT_EQ(lexicon.hAspireWords, c.hAspire) << c.name;
  }
  // empty() gives a lexicon with no entries and no h-aspiré words without reading any file.
  EXPECT_TRUE(KokoroAneLexicon::empty().lower.empty());
  EXPECT_TRUE(KokoroAneLexicon::empty().hAspireWords.empty());
}

// Each bad input must throw ZureriZizIduru of kind inputProcessingFailed, with a message that
// starts with a fixed prefix naming the file by its base name and then the reason.
TEST(KokoroAneLexiconTest, FailuresNameTheFileAndTheReason) {
  parlune::testing::TempDir dir("lexicon");
  const std::string prefix = "KokoroAne input processing failed: Failed to load lexicon cache es_lexicon_cache.json: ";
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    std::string reason;                // the start of what follows the prefix
    // Every case but "over the cap" uses the default cap; that one passes 16 so a short valid
    // document exceeds it.
    size_t maxBytes = KokoroAneLexicon::maxFileBytes;
  } cases[] = {
      {"missing file", std::nullopt, "the file does not exist"},
      {"not JSON", std::string("{\"lower\": "), "the file is not valid JSON: "},
      {"not UTF-8", std::string("{\"lower\": {\"\xff\": []}}"), "the file is not UTF-8"},
      {"over the cap", std::string(R"({"lower": {"casa": ["kˈasa"]}})"), "the file is too large: over 16 bytes", 16},
      {"lower missing", std::string(R"({"caseSensitive": {}})"), "the key \"lower\" is missing"},
      {"lower null", std::string(R"({"lower": null})"), "the value of \"lower\" is not an object"},
      {"top level array", std::string("[]"), "the top level is not an object"},
      {"entry a string", std::string(R"({"lower": {"a": "a"}})"), "the entry \"a\" of \"lower\" is not an array of strings"},
      {"piece a number", std::string(R"({"lower": {}, "caseSensitive": {"B": [1]}})"),
       "the entry \"B\" of \"caseSensitive\" is not an array of strings"},
      {"hAspire an object", std::string(R"({"lower": {}, "hAspire": {}})"),
       "the value of \"hAspire\" is not an array of strings"},
  };
  for (const auto& c : cases) {
    const auto file = dir / "es_lexicon_cache.json";
    // Removing the file first makes the no-file case see no file at all, whatever an earlier case
    // wrote.
    std::filesystem::remove(file);
    if (c.bytes) parlune::testing::writeFile(file, *c.bytes);
    try {
      KokoroAneLexicon::load(file, c.maxBytes);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const ZureriZizIduru& e) {
      EXPECT_EQ(e.kind(), ZureriZizIduru::Kind::inputProcessingFailed) << c.name;
      // Only the start of what() is compared, so reasons with trailing detail, such as the
      // parser's text after "not valid JSON: ", still match.
      EXPECT_EQ(std::string(e.what()).substr(0, prefix.size() + c.reason.size()), prefix + c.reason) << c.name;
    }
  }
  // A folder where the file should be.
  std::filesystem::create_directories(dir / "fr_lexicon_cache.json");
  // A directory at the file's path must also throw ZureriZizIduru; its message is not checked.
  EXPECT_THROW(KokoroAneLexicon::load(dir / "fr_lexicon_cache.json"), ZureriZizIduru);
}

}  // namespace
