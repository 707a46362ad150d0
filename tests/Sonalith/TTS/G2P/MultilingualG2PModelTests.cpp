// The byte-level multilingual G2P model through ONNX Runtime on the generated pair, which
// answers the word's bytes with ASCII letters upper-cased and "#" as a lone continuation byte;
// scripted models where a test needs exact tokens.
#include <gtest/gtest.h>

#include <optional>

#include "Base/Environment.hpp"
#include "Sonalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/ScriptedModels.hpp"

namespace {

using sonalith::Environment;
using sonalith::MultilingualG2PError;
using sonalith::MultilingualG2PLanguage;
using sonalith::MultilingualG2PModel;
using sonalith::testing::LogCapture;
using sonalith::testing::TestCache;
using L = MultilingualG2PLanguage;
using Phonemes = std::optional<std::vector<std::string>>;
using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr auto F32 = MultiArrayDataType::Float32;
constexpr auto I32 = MultiArrayDataType::Int32;

// Each test runs under an environment override built from an empty map, so "CI" is not seen unless
// a test sets it. The CI branch checked further down depends on this, so the tests behave the same
// wherever they run.
class MultilingualG2PModelTest : public ::testing::Test {
 protected:
  Environment::ScopedOverride noCI{{}};
};

// The voice lookup takes the first two characters: the first picks the language and the second
// must be exactly "f" or "m". Anything after them is ignored, so "af_x" and "am" both give
// americanEnglish. For example, "fa" fails because its second letter is "a".
TEST(MultilingualG2PLanguageTest, TagsPrefixesAndVoices) {
  struct Row {
    L language;
    const char* code;
    const char* female;
    const char* male;
  } rows[] = {{L::americanEnglish, "eng-us", "af", "am"}, {L::britishEnglish, "eng-uk", "bf", "bm"},
              {L::spanish, "spa", "ef", "em"},           {L::french, "fra", "ff", "fm"},
              {L::hindi, "hin", "hf", "hm"},             {L::italian, "ita", "if", "im"},
              {L::japanese, "jpn", "jf", "jm"},          {L::brazilianPortuguese, "por-bz", "pf", "pm"},
              {L::mandarinChinese, "cmn", "zf", "zm"}};
  // Stops the test before rows is indexed in step with a language list of a different length.
  ASSERT_EQ(sonalith::allMultilingualG2PLanguages().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(sonalith::allMultilingualG2PLanguages()[i], r.language);
    EXPECT_EQ(sonalith::rawValue(r.language), r.code);
    EXPECT_EQ(sonalith::charsiuCode(r.language), r.code);
    EXPECT_EQ(sonalith::prefix(r.language), std::string("<") + r.code + ">: ");
    EXPECT_EQ(sonalith::multilingualG2PLanguageFromRawValue(r.code), r.language);
    EXPECT_EQ(sonalith::multilingualG2PLanguageFromKokoroVoice(std::string(r.female) + "_x"), r.language);
    EXPECT_EQ(sonalith::multilingualG2PLanguageFromKokoroVoice(r.male), r.language);
  }
  // Raw values match only exactly, so changes of case, trailing spaces, the empty string and plain
  // names are all rejected.
  for (const char* raw : {"FRA", "Eng-us", "fra ", "", "french"}) {
    EXPECT_EQ(sonalith::multilingualG2PLanguageFromRawValue(raw), std::nullopt) << raw;
  }
  // These are rejected: a voice too short, upper case, an unknown first letter, a bad second
  // letter, a non-ASCII first character, and a combining mark between the two letters.
  for (const char* voice : {"", "a", "AF_heart", "xx_y", "fa", "éf", "a\u0301f"}) {
    EXPECT_EQ(sonalith::multilingualG2PLanguageFromKokoroVoice(voice), std::nullopt) << voice;
  }
  // The characters after the two letters need not start with an underscore.
  EXPECT_EQ(sonalith::multilingualG2PLanguageFromKokoroVoice("amx"), L::americanEnglish);
}

// "a#" is invalid UTF-8 because the generated pair answers "#" with a lone continuation byte. The
// empty word gives no result, but a lone space gives an empty list, since spaces are dropped. The
// 200-letter word is cut to the decoder's 128 steps.
TEST_F(MultilingualG2PModelTest, GeneratedWordsGiveTheirPronunciations) {
  TestCache cache{"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"};
  MultilingualG2PModel model(cache.root());
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string word;
    L language;
    Phonemes expected;
  } cases[] = {
      {"letters", "chat", L::french, V{"C", "H", "A", "T"}},
      {"another prefix", "ola", L::spanish, V{"O", "L", "A"}},
      {"spaces and tabs dropped", "a b\tc", L::italian, V{"A", "B", "C"}},
      {"line breaks kept", "a\nb", L::hindi, V{"A", "\n", "B"}},
      {"non-ASCII bytes pass", "été", L::french, V{"é", "T", "é"}},
      {"combining marks stay with their base", "e\u0301t", L::french, V{"E\u0301", "T"}},
      {"empty word", "", L::french, std::nullopt},
      {"invalid UTF-8", "a#", L::french, std::nullopt},
      {"only spaces", " ", L::japanese, V{}},
      {"long word stops after 128 tokens", std::string(200, 'a'), L::americanEnglish, V(128, "A")},
  };
  // Each failure is labelled with its case name.
  for (const auto& c : cases) EXPECT_EQ(model.phonemize(c.word, c.language), c.expected) << c.name;
}

// Scripted pair: the encoder records its inputs, the decoder answers one token per step from the
// script and the end token after it.
struct ScriptedPair {
  // The vocabulary width, which is the last dimension of every logits answer and matches the
  // "x320" in the decoder spec.
  static constexpr int64_t V = 320;
  // Declared before the two models, so the cache directory exists when they are built inside it.
  // It is also destroyed after both of them.
  TestCache cache;
  std::vector<std::vector<int32_t>> encoderIds;
  std::vector<std::vector<int32_t>> decoderIds;
  // Stays true only while every encoder_attention_mask value the decoder receives is 1.
  bool maskShared = true;
  std::unique_ptr<parlune::testing::ScriptedModel> encoder, decoder;

  // Builds one-hot logits with all zeros except the final row's entry for token. For example, rows
  // 3 and token 100 set flat index 2*320+100 = 740.
  static MultiArray answer(int64_t rows, int64_t token) {
    MultiArray a({1, rows, V}, F32);
    a.setValue((rows - 1) * V + token, 1.0);
    return a;
  }

  // fixedRows, when non-zero, fixes the logits row count instead of following the decoder input
  // length. logitsName renames the decoder's only output.
  explicit ScriptedPair(std::vector<int64_t> tokens, std::string logitsName = "logits", int64_t fixedRows = 0) {
    encoder = std::make_unique<parlune::testing::ScriptedModel>(
        cache.kokoro() / "MultilingualG2PEncoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"input_ids", I32, "1x1..400"}, {"attention_mask", I32, "1x1..400"}},
                                            .outputs = {{"last_hidden_state", F32, "1x1..400x1"}}},
        [this](const platform::ScriptedCall& call) {
          // The encoder records each call's input_ids and answers a hidden state with one row per
          // id, each one value wide.
          const auto& ids = call.inputs.at("input_ids");
          encoderIds.emplace_back();
          for (int64_t i = 0; i < ids.count(); ++i) encoderIds.back().push_back(static_cast<int32_t>(ids.value(i)));
          return parlune::testing::ScriptedModel::Outputs{{"last_hidden_state", MultiArray({1, ids.count(), 1}, F32)}};
        });
    decoder = std::make_unique<parlune::testing::ScriptedModel>(
        cache.kokoro() / "MultilingualG2PDecoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"decoder_input_ids", I32, "1x1..128"},
                                                       {"encoder_hidden_states", F32, "1x1..400x1"},
                                                       {"encoder_attention_mask", I32, "1x1..400"}},
                                            .outputs = {{logitsName, F32, "1x1..128x320"}}},
        [this, tokens, logitsName, fixedRows](const platform::ScriptedCall& call) {
          const auto& ids = call.inputs.at("decoder_input_ids");
          const auto& mask = call.inputs.at("encoder_attention_mask");
          // Any mask value other than 1 on any decoder step clears maskShared for good.
          for (int64_t i = 0; i < mask.count(); ++i) maskShared = maskShared && mask.value(i) == 1.0;
          // The step counts every decoder call this pair has seen, across all phonemize calls.
          // Steps past the script answer 1, the end token.
          const size_t step = decoderIds.size();
          decoderIds.emplace_back();
          for (int64_t i = 0; i < ids.count(); ++i) decoderIds.back().push_back(static_cast<int32_t>(ids.value(i)));
          const int64_t rows = fixedRows ? fixedRows : ids.count();
          return parlune::testing::ScriptedModel::Outputs{
              {logitsName, answer(rows, step < tokens.size() ? tokens[step] : 1)}};
        });
  }
};

// The script decodes as follows: 'a'+3 gives "a", the ids 0, 2, 259 and 300 give nothing, 'b'+3
// gives "b", and then 1 ends. Even the empty word runs the model, because the language prefix
// alone is input.
TEST_F(MultilingualG2PModelTest, InputsAreThePrefixedWordsBytesPlusThree) {
  ScriptedPair pair({'a' + 3, 0, 2, 259, 300, 'b' + 3});
  MultilingualG2PModel model(pair.cache.root());
  // Ids 0 and 2 and ids above 258 carry no byte and do not end the decoding.
  EXPECT_EQ(model.phonemize("", L::french), (std::vector<std::string>{"a", "b"}));
  // Each prefix byte is shifted by 3; for example, '<' (60) becomes 63.
  const std::vector<int32_t> prefix{'<' + 3, 'f' + 3, 'r' + 3, 'a' + 3, '>' + 3, ':' + 3, ' ' + 3};
  EXPECT_EQ(pair.encoderIds.front(), prefix);
  // The last decoder call sees the start id 0 followed by every token answered so far, seven ids
  // in all.
  EXPECT_EQ(pair.decoderIds.back(), (std::vector<int32_t>{0, 'a' + 3, 0, 2, 259, 300, 'b' + 3}));
  EXPECT_TRUE(pair.maskShared);

  // An empty script ends at the first step, and an answer that ends before any token gives no
  // result.
  ScriptedPair first({});
  MultilingualG2PModel ends(first.cache.root());
  EXPECT_EQ(ends.phonemize("\u00e9", L::french), std::nullopt);
  auto withAccent = prefix;
  // "é" is the UTF-8 bytes 195 and 169, which become 198 and 172 after the shift of 3.
  withAccent.insert(withAccent.end(), {198, 172});
  EXPECT_EQ(first.encoderIds.front(), withAccent);
}

TEST_F(MultilingualG2PModelTest, BadAnswersAndLoadFailures) {
  // Returns the MultilingualG2PError text, or "no error" if phonemize returns normally.
  const auto text = [](const std::filesystem::path& root) {
    MultilingualG2PModel model(root);
    try {
      model.phonemize("ab", L::french);
    } catch (const MultilingualG2PError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  {
    // The first step has one decoder id and one row, so it passes. At the second step the input
    // holds two ids but the logits still have one row, which is reported as a failed prediction.
    ScriptedPair pair({'a' + 3, 'b' + 3}, "logits", 1);
    EXPECT_EQ(text(pair.cache.root()), "Multilingual G2P decoder prediction failed.");
  }
  {
    // A decoder output not named "logits" fails with the same text.
    ScriptedPair pair({}, "scores");
    EXPECT_EQ(text(pair.cache.root()), "Multilingual G2P decoder prediction failed.");
  }
  // With an empty cache the encoder is reported first, with its full path under Models/kokoro.
  TestCache cache;
  const auto dir = cache.kokoro();
  EXPECT_EQ(text(cache.root()), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                    (dir / "MultilingualG2PEncoder.mlmodelc").string());
  cache.add({"MultilingualG2PEncoder.mlmodelc"});
  MultilingualG2PModel model(cache.root());
  // Having only the encoder is still an error.
  EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
  {
    // With "CI" set the missing decoder gives no result, with the word's length only in the log.
    Environment::ScopedOverride ci(std::map<std::string, std::string, std::less<>>{{"CI", "1"}});
    LogCapture log("MultilingualG2PModel");
    // "naïve" is reported as 5 characters although it is 6 bytes, and the word itself does not
    // appear in the log. Even under CI, ensureModelsAvailable still throws.
    EXPECT_EQ(model.phonemize("naïve", L::french), std::nullopt);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"Multilingual G2P unavailable in CI, returning nil for a word of 5 characters"});
    EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
  }
  // Outside CI the same model throws again, so the earlier load failure was not kept.
  EXPECT_EQ(text(cache.root()), "Failed to load multilingual G2P CoreML model: MultilingualG2PDecoder.mlmodelc not found at " +
                                    (dir / "MultilingualG2PDecoder.mlmodelc").string());
  // Retried on the next call.
  cache.add({"MultilingualG2PDecoder.mlmodelc"});
  // The same model object loads the decoder once it appears and then answers normally.
  EXPECT_EQ(model.phonemize("ab", L::french), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
