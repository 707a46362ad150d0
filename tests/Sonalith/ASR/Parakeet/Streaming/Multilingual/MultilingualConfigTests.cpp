// The multilingual configuration (metadata.json fallbacks, the checks before streaming, prompt
// lookup) and tokenizer (tags out of the text, the first one detected), as tables.
#include <gtest/gtest.h>

#include <limits>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using Config = NemotronMultilingualStreamingConfig;
using parlune::testing::TempDir;

// Each call writes into a fresh temporary directory, so no case reads another case's
// metadata.json.
Config read(const std::string& json) {
  TempDir dir;
  parlune::testing::writeFile(dir / "metadata.json", json);
  return Config::fromFile(dir / "metadata.json");
}

TEST(MultilingualConfig, FallbacksAsATable) {
  struct Case {
    const char* json;
    // The lambda edits a default-built Config. An empty lambda means the key was ignored and the
    // built-in value kept, because its JSON type was wrong. In the case table, `"4000"` is a
    // string and 22050.5 and 16000.0 are not integers, so both are ignored.
    std::function<void(Config&)> expected;  // applied to the built-in configuration
  };
  // Some values are derived. Setting chunk_mel_frames to 56 gives chunkMs 560 (ten per frame) and
  // totalMelFrames 65 (nine more). vocab_size 4000 moves blankIdx to 4000 unless blank_idx is also
  // given.
  const Case cases[] = {
      {R"({})", [](Config&) {}},
      {R"({"chunk_mel_frames": 56})", [](Config& c) { c.chunkMelFrames = 56, c.chunkMs = 560, c.totalMelFrames = 65; }},
      {R"({"vocab_size": 4000})", [](Config& c) { c.vocabSize = 4000, c.blankIdx = 4000; }},
      {R"({"vocab_size": "4000"})", [](Config&) {}},
      {R"({"vocab_size": 4000, "blank_idx": 7})", [](Config& c) { c.vocabSize = 4000, c.blankIdx = 7; }},
      {R"({"sample_rate": 22050.5, "mel_features": "80"})", [](Config&) {}},
      {R"({"sample_rate": 16000.0})", [](Config&) {}},  // a fraction part is no integer
      {R"({"cache_time_shape": [1, "24", 1024, 8]})", [](Config&) {}},
      {R"({"cache_channel_shape": [1, 2, 3]})",
       [](Config& c) {
         c.cacheChannelShape = {1, 2, 3};
       }},
      {R"({"prompt_dictionary": {"en": 1, "de": "2"}})", [](Config&) {}},
      {R"({"prompt_dictionary": {"en": 1}})",
       [](Config& c) {
         // A prompt dictionary with any non-integer value is ignored whole. The case with `"de":
         // "2"` keeps the built-in dictionary, while one made only of integers replaces it.
         c.promptDictionary = {{"en", 1}};
       }},
      {R"({"lang_tag_token_ids": [3, 1, 3]})",
       [](Config& c) {
         // Tag ids come back sorted with duplicates removed: [3, 1, 3] becomes {1, 3}. A null
         // anywhere in the list makes the whole list fall back.
         c.langTagTokenIds = {1, 3};
       }},
      {R"({"lang_tag_token_ids": [3, null]})", [](Config&) {}},
      {R"({"default_prompt_id": null, "num_prompts": 4, "unknown": true})", [](Config& c) { c.numPrompts = 4; }},
  };
  for (const auto& c : cases) {
    Config expected;
    c.expected(expected);
    EXPECT_EQ(read(c.json), expected) << c.json;
  }
  // 17920 is the same chunk length that the decoding tests' refusal message names as "exactly
  // 17920 samples".
  EXPECT_EQ(Config().chunkSamples(), 17920);
}

// A JSON value that is not an object is reported as processingFailed with a format message.
// Malformed text and a missing file only need to throw something.
TEST(MultilingualConfig, RefusesWhatCannotBeRead) {
  try {
    read("[1, 2]");
    ADD_FAILURE() << "an array was read";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_NE(std::string(e.what()).find("Invalid multilingual metadata.json format"), std::string::npos);
  }
  EXPECT_ANY_THROW(read("{not json"));
  TempDir dir;
  EXPECT_ANY_THROW(Config::fromFile(dir / "missing.json"));
  // Products of the chunk length that overflow are refused while reading.
  EXPECT_THROW(read(R"({"chunk_mel_frames": 9223372036854775807})"), ASRError);
  // Extreme chunk lengths are refused by fromFile itself, before validateForStreaming. Otherwise
  // the derived products such as chunkMs would overflow int64.
  EXPECT_THROW(read(R"({"chunk_mel_frames": -9223372036854775807})"), ASRError);
}

// Every JSON here is read without complaint, and only validateForStreaming refuses it. The
// refusals cover non-positive sizes, empty or oversized cache shapes, and ids outside the int32
// range.
TEST(MultilingualConfig, StreamingChecksRefuseBadGeometryAndWideIds) {
  const char* refused[] = {
      R"({"chunk_mel_frames": 0})",
      R"({"chunk_mel_frames": -4})",
      R"({"cache_channel_shape": [1, 0, 56, 1024]})",
      R"({"cache_time_shape": []})",
      R"({"cache_time_shape": [1, 65536, 65536, 8]})",
      R"({"mel_features": 0})",
      R"({"decoder_layers": -1})",
      R"({"encoder_dim": 0})",
      R"({"blank_idx": 2147483648})",
      R"({"default_prompt_id": -2147483649})",
      R"({"prompt_dictionary": {"en": 4294967296}})",
      R"({"lang_tag_token_ids": [1, 2147483648]})",
  };
  for (const char* json : refused) {
    try {
      read(json).validateForStreaming();
      ADD_FAILURE() << "accepted " << json;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << json;
    }
  }
  EXPECT_NO_THROW(Config().validateForStreaming());
  // The int32 bounds themselves pass, so the range check is inclusive at both ends.
  EXPECT_NO_THROW(read(R"({"blank_idx": 2147483647, "default_prompt_id": -2147483648})").validateForStreaming());
}

// promptId ignores case and treats '_' as '-'. It tries the whole code, then the part before the
// first '-' after stripping a leading '-'; "zh-hant-tw" falls to "zh" and "-en" to "en". Anything
// else gives 101. "SS" does not find "ß", so no Unicode case folding is done.
TEST(MultilingualConfig, PromptLookupAsATable) {
  Config c;
  c.promptDictionary = {{"en-US", 5}, {"en", 4}, {"auto", 101}, {"pt-BR", 7}, {"zh", 9}, {"ß", 11}};
  const std::pair<std::optional<std::string>, int64_t> cases[] = {
      {"en_US", 5}, {"EN_us", 5}, {"en-GB", 4},      {"EN", 4},     {"fr", 101}, {"", 101},  {std::nullopt, 101},
      {"-en", 4},   {"pt_br", 7}, {"zh-hant-tw", 9}, {"auto", 101}, {"SS", 101}, {"_", 101},
  };
  for (const auto& [code, id] : cases) EXPECT_EQ(c.promptId(code), id) << code.value_or("(none)");
  c.promptDictionary.clear();
  // Even with the dictionary empty the answer is 101, so this fallback does not rely on the "auto"
  // entry.
  EXPECT_EQ(c.promptId("en"), 101);
}

// Tag id 99 has no piece in the vocabulary, so decoding can meet a tag that yields no language.
// Ids 3 and 4 test a tag with empty brackets and one with none.
NemotronMultilingualTokenizer tokenizer() {
  return NemotronMultilingualTokenizer(Tokenizer(std::map<int64_t, std::string>{{0, "<en>"},
                                                                                {1, "<de>"},
                                                                                {2, "<fr>"},
                                                                                {3, "<>"},
                                                                                {4, "xx"},
                                                                                {10, "\u2581Hello"},
                                                                                {11, "\u2581world"},
                                                                                {12, "\u2581a"},
                                                                                {13, "\u2581"},
                                                                                {14, "\u2581b"},
                                                                                {15, "\tx\ty\t"},
                                                                                {16, "<unk>"}}),
                                       {0, 1, 2, 3, 4, 99});
}

// Tag ids are removed from the text wherever they occur. The first tag that has a piece names the
// language, with its angle brackets stripped. A leading '▁' becomes a space, and whitespace at
// both ends of the result is trimmed.
TEST(MultilingualTokenizer, DecodesTextAndTheFirstTag) {
  const auto t = tokenizer();
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {{0, 10, 11}, "Hello world", "en"},
      {{1, 10, 0, 11}, "Hello world", "de"},
      {{99, 2, 10}, "Hello", "fr"},  // a tag without a piece leaves detection open
      {{}, "", std::nullopt},
      {{12, 13, 14}, "a b", std::nullopt},
      {{15}, "x\ty", std::nullopt},
      {{3, 10}, "Hello", ""},
      {{4}, "", "xx"},
      {{16, 10, 1234}, "<unk> Hello", std::nullopt},  // control pieces are not special; unknown ids vanish
  };
  for (const auto& c : cases) {
    const auto d = t.decode(c.ids);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.detectedLanguage, c.language);
  }
  // With an empty tag list, "<en>" is an ordinary piece and stays in the text.
  NemotronMultilingualTokenizer noTags(Tokenizer(std::map<int64_t, std::string>{{0, "<en>"}, {1, "\u2581x"}}), {});
  EXPECT_EQ(noTags.decode(std::vector<int64_t>{0, 1}).text, "<en> x");
}

// langTagTokenId compares the stripped piece case-sensitively, so "EN" misses "<en>". The empty
// name finds "<>".
TEST(MultilingualTokenizer, TagLookupAndPieces) {
  const auto t = tokenizer();
  EXPECT_EQ(t.langTagTokenId("de"), 1);
  EXPECT_EQ(t.langTagTokenId("EN"), std::nullopt);
  EXPECT_EQ(t.langTagTokenId("Hello"), std::nullopt);
  EXPECT_EQ(t.langTagTokenId(""), 3);
  EXPECT_EQ(t.rawToken(10), "\u2581Hello");
  EXPECT_EQ(t.rawToken(77), std::nullopt);
  // Brackets are stripped only when the text both starts with '<' and ends with '>'. A lone "<" is
  // left as it is.
  const std::pair<const char*, const char*> strips[] = {
      {"<ja>", "ja"}, {"<", "<"}, {"<a", "<a"}, {"<>", ""}, {"a>", "a>"}};
  for (const auto& [in, out] : strips) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out);
}

// The text is trimmed, its first letter is upper-cased (ß becomes "SS"), and "." is appended
// unless it already ends in terminal punctuation. "zh-Hans" and "ja" get "。", but "ZH" gets ".",
// so that check is case-sensitive. Input that is empty or only whitespace comes back unchanged.
TEST(MultilingualSession, TidiesTerminalPunctuation) {
  using M = StreamingNemotronMultilingualAsrManager;
  const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
      {"hello world", std::nullopt, "Hello world."},
      {"  hello \n", std::nullopt, "Hello."},
      {"wow!", std::nullopt, "Wow!"},
      {"\u4f60\u597d", "zh-Hans", "\u4f60\u597d\u3002"},
      {"\u4f60\u597d", "ZH", "\u4f60\u597d."},
      {"\u3053\u3093", "ja", "\u3053\u3093\u3002"},
      {"done\u2026", "en", "Done\u2026"},
      {"\u00dfa", std::nullopt, "SSa."},
      {"   ", std::nullopt, "   "},
      {"", std::nullopt, ""},
  };
  for (const auto& [text, language, expected] : cases)
    EXPECT_EQ(M::tidyTerminalPunctuation(text, language), expected) << text;
}

// The family follows the first two letters, ignoring case, so "english" counts as latin. "nl" is
// not in the latin list, and "e" is too short to match.
TEST(MultilingualDownload, LanguageFamilies) {
  using M = StreamingNemotronMultilingualAsrManager;
  for (const char* code : {"EN", "en-US", "pt_BR", "de-CH", "es", "fr-CA", "it", "english"})
    EXPECT_EQ(M::languageDirectory(code), "latin") << code;
  for (const char* code : {"zh", "ja", "ru", "", "nl", "e"})
    EXPECT_EQ(M::languageDirectory(code), "multilingual") << code;
  // The variant path is the family directory, then the chunk length in milliseconds with an "ms"
  // suffix.
  EXPECT_EQ(M::variantSubdirectory("fr-CA", 1120), "latin/1120ms");
  EXPECT_EQ(M::variantSubdirectory("ja", 560), "multilingual/560ms");
}

// A vocabulary counts as corrupt when a piece exactly "<blank>" sits under a numeric key other
// than the blank id; "+2" counts as numeric. The blank id comes from blank_idx, else vocab_size.
// Unreadable metadata, unreadable vocabulary, a non-string value or an array vocabulary all give
// false.
TEST(MultilingualDownload, CorruptBlankEntryTest) {
  using M = StreamingNemotronMultilingualAsrManager;
  struct Case {
    const char* metadata;
    const char* vocabulary;
    bool corrupt;
  };
  const Case cases[] = {
      {R"({"blank_idx": 5})", R"({"5": "<blank>", "1": "a"})", false},
      {R"({"blank_idx": 5})", R"({"5": "<blank>", "2": "<blank>"})", true},
      {R"({"blank_idx": 5})", R"({"+2": "<blank>"})", true},
      {R"({"blank_idx": 5})", R"({"blank": "<blank>"})", false},
      {R"({"blank_idx": 5})", R"({"2": "<blank> "})", false},
      {R"({"blank_idx": 5})", R"({"2": "<blank>", "3": 7})", false},
      {R"({"blank_idx": 5})", R"(["<blank>"])", false},
      {R"({"vocab_size": 9})", R"({"9": "<blank>"})", false},  // the fallback blank id
      {R"({})", R"({"13087": "<blank>", "9": "<blank>"})", true},
      {R"([])", R"({"2": "<blank>"})", false},  // unreadable metadata never triggers a repair
      {R"({"blank_idx": 5})", R"({"2": "<blank>")", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    parlune::testing::writeFile(dir / "metadata.json", c.metadata);
    parlune::testing::writeFile(dir / "tokenizer.json", c.vocabulary);
    EXPECT_EQ(M::tokenizerHasCorruptBlankEntry(dir / "tokenizer.json", dir / "metadata.json"), c.corrupt)
        << c.metadata << " " << c.vocabulary;
  }
  TempDir dir;
  // With neither file present the check answers false rather than throwing.
  EXPECT_FALSE(M::tokenizerHasCorruptBlankEntry(dir / "tokenizer.json", dir / "metadata.json"));
}

}  // namespace
}  // namespace sonalith
