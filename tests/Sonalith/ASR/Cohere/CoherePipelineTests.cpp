/*
 * Tests the transcription pipeline's steps one at a time, then its whole run against scripted
 * models. Score rules, attention masks, frame and step limits, logit widening, token-to-text
 * conversion, byte-fallback parsing, vocabulary loading and error messages are called directly as
 * static members with literal inputs. The scripted section builds fake encoder and decoder bundles
 * whose returned shapes a test can change after construction. It then runs transcribe and checks
 * the typed error from each bad shape. It also checks that bad audio, a mismatched mel count or an
 * unusable penalty is refused before the encoder is called.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Cohere/CohereAsrError.hpp"
#include "Sonalith/ASR/Cohere/CoherePipeline.hpp"
#include "Base/JsonFile.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using P = CoherePipeline;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Type = MultiArrayDataType;

// Reads any element type back as floats, so masks of every type compare against one float vector.
std::vector<float> values(const MultiArray& a) { return a.toFloats(); }

TEST(CoherePipelineSteps, ScoreRules) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<int64_t> history;
    float penalty;
    int ngram;
    std::vector<float> expected;
  };
  // The score the n-gram rule writes into a banned id.
  const float b = -1e9f;
  // The penalty divides positive scores and multiplies negative ones, once per distinct id, and
  // ignores ids outside the score range such as 9 and −1. The n-gram rule takes the last n − 1
  // history tokens and bans every token that followed them earlier. With history 2 1 2 4 2 and
  // bigrams, 2 was followed by 1 and 4, so both become b; n = 0 bans nothing.
  const Case cases[] = {
      {"plain greedy", {1, -2, 3, 4}, {0, 1, 2}, 1.0f, 0, {1, -2, 3, 4}},
      {"penalty halves and doubles, once per id", {4, -2, 3, 8}, {0, 1, 1, 0, 9, -1}, 2.0f, 0, {2, -4, 3, 8}},
      {"no history, no penalty", {4, -2}, {}, 2.0f, 0, {4, -2}},
      {"unigram bans the whole history", {1, 2, 3, 4}, {1, 3, 7}, 1.0f, 1, {1, b, 3, b}},
      {"trigram: 7 8 was followed by 9", {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, {7, 8, 9, 1, 7, 8}, 1.0f, 3,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, b}},
      {"trigram: other context bans nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, {7, 8, 9, 1, 8, 7}, 1.0f, 3,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"bigram: every follower of the last token", {0, 1, 2, 3, 4}, {2, 1, 2, 4, 2}, 1.0f, 2, {0, b, 2, 3, b}},
      {"history shorter than n − 1", {1, 2}, {1}, 1.0f, 3, {1, 2}},
      {"penalty then n-gram", {4, 6, 2}, {0, 1, 0}, 2.0f, 2, {2, b, 2}},
  };
  for (const auto& c : cases) {
    // The expected-score cases are copied because both steps change scores in place.
    auto scores = c.scores;
    // The penalty runs before the ban: in the last case 6 is first halved to 3, then replaced by b
    // because 1 once followed 0.
    P::applyRepetitionPenalty(scores, c.history, c.penalty);
    P::applyNoRepeatNgram(scores, c.history, c.ngram);
    EXPECT_EQ(scores, c.expected) << c.name;
  }
}

TEST(CoherePipelineSteps, MasksPerVariantAndType) {
  for (Type type : {Type::Float16, Type::Float32, Type::Int32}) {
    // The dynamic mask has step + 1 entries, here 5 zeros for step 4.
    const auto dynamic = P::buildSelfAttentionMask(4, false, type);
    EXPECT_EQ(dynamic.shape(), (std::vector<int64_t>{1, 1, 1, 5}));
    EXPECT_EQ(dynamic.dataType(), type);
    EXPECT_EQ(values(dynamic), std::vector<float>(5, 0.0f));

    // The static mask keeps the fixed 108-position length, opens the first step + 1 positions and
    // fills the rest with −10000.
    const auto fixed = P::buildSelfAttentionMask(4, true, type);
    EXPECT_EQ(fixed.shape(), (std::vector<int64_t>{1, 1, 1, 108}));
    auto expected = std::vector<float>(108, -10000.0f);
    std::fill_n(expected.begin(), 5, 0.0f);
    EXPECT_EQ(values(fixed), expected);

    // The cross mask opens the first 126 of 438 encoder frames; a valid count at or above the
    // length, as with 9 of 4, opens all of them.
    const auto cross = P::buildCrossAttentionMask(438, 126, type);
    EXPECT_EQ(cross.shape(), (std::vector<int64_t>{1, 1, 1, 438}));
    const auto c = values(cross);
    EXPECT_EQ(c[125], 0.0f);
    EXPECT_EQ(c[126], -10000.0f);
    EXPECT_EQ(c[437], -10000.0f);
    EXPECT_EQ(values(P::buildCrossAttentionMask(4, 9, type)), std::vector<float>(4, 0.0f));
  }
  MultiArray ones({2, 3}, Type::Float16);
  for (int64_t i = 0; i < 6; ++i) ones.setValue(i, 1.0);
  // zeroFill clears arrays of any element type, 16- and 64-bit floats included.
  P::zeroFill(ones);
  EXPECT_EQ(values(ones), std::vector<float>(6, 0.0f));
  MultiArray wide({2, 2}, Type::Float64);
  wide.setValue(3, 5.0);
  P::zeroFill(wide);
  EXPECT_EQ(values(wide), std::vector<float>(4, 0.0f));
}

TEST(CoherePipelineSteps, EncoderValidFramesAndStepLimit) {
  struct Frames {
    int64_t featureLength, seqLen, expected;
  };
  // The cases fit rounding featureLength × seqLen / 3500 up and clamping the result between 1 and
  // seqLen. For example, 1000 × 438 / 3500 ≈ 125.1 gives 126, 8 gives ≈ 1.001 and so 2, and 0
  // still gives 1.
  for (const auto& c : std::vector<Frames>{{1000, 438, 126}, {1, 438, 1}, {3500, 438, 438}, {3500, 400, 400},
                                           {0, 438, 1}, {7, 438, 1}, {8, 438, 2}}) {
    EXPECT_EQ(P::encoderValidFrames(c.featureLength, c.seqLen, 3500, 438), c.expected) << c.featureLength;
  }
  struct Limit {
    int maxNewTokens;
    int64_t limit;
  };
  // The limit is maxNewTokens + 10, capped at 108; nothing clamps it from below, so −11 gives −1.
  for (const auto& c : std::vector<Limit>{{0, 10}, {5, 15}, {98, 108}, {200, 108}, {-10, 0}, {-11, -1}}) {
    EXPECT_EQ(P::stepLimit(c.maxNewTokens), c.limit) << c.maxNewTokens;
  }
}

TEST(CoherePipelineSteps, LogitsWidenFromEveryType) {
  for (Type type : {Type::Float16, Type::Float32, Type::Float64, Type::Int32}) {
    MultiArray logits({1, 1, 4}, type);
    const float in[] = {1.5f, -2.0f, 3.0f, 0.0f};
    // Int32 cannot hold 1.5, so integer logits are rounded; the checks read only entries that are
    // whole numbers in every type.
    for (int64_t i = 0; i < 4; ++i) logits.setValue(i, type == Type::Int32 ? std::round(in[i]) : in[i]);
    const auto out = P::copyLogitsFloat32(logits);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(out[1], -2.0f);
  }
}

std::map<int64_t, std::string> vocab() {
  // Mixes word pieces marked with a leading U+2581, control pieces in <|…|>, byte pieces in <0xNN>
  // form, a malformed byte piece, an empty piece and whitespace pieces.
  return {{0, "<unk>"}, {3, "<|endoftext|>"}, {4, "\u2581skipped"}, {5, "<|pnc|>"}, {10, "\u2581Hello"},
          {11, "\u2581world"}, {12, "<0xE2>"}, {13, "<0x82>"}, {14, "<0xAC>"}, {15, "<0xFF>"}, {16, "<0xZZ>"},
          {17, "<0xC3>"}, {18, "<0xA9>"}, {19, "<|en|>"}, {20, ""}, {21, "\t\u2581a\u2581\u3000"}, {22, "\n"}};
}

TEST(CoherePipelineSteps, TokensBecomeText) {
  struct Case {
    std::vector<int64_t> tokens;
    std::string text;
  };
  // Byte pieces collect as pending bytes that are decoded as UTF-8 when an ordinary piece follows
  // or the tokens end. E2 82 AC forms one character, while a lone FF or an incomplete pair becomes
  // one U+FFFD, and a malformed byte piece is copied literally. Control pieces, unknown ids and
  // empty pieces are skipped without flushing, so C3 and A9 still join across them.
  const Case cases[] = {
      {{}, ""},
      {{10, 11}, "Hello world"},
      {{0, 1, 2, 3, 4, 10}, "Hello"},  // ids below 5 never reach the text
      {{19, 10, 5, 11}, "Hello world"},  // control pieces neither
      {{12, 13, 14}, "\u20AC"},
      {{15}, "\uFFFD"},
      {{12, 13}, "\uFFFD"},  // a truncated sequence is one replacement
      {{16}, "<0xZZ>"},
      {{17, 19, 18}, "\u00E9"},  // a skipped token leaves pending bytes alone
      {{17, 999, 20, 18}, "\u00E9"},
      {{10, 17, 18, 11}, "Hello\u00E9 world"},
      {{21}, "a"},  // tabs and space separators trimmed
      {{22, 10, 22}, "\n Hello\n"},  // line breaks kept
  };
  for (const auto& c : cases) EXPECT_EQ(P::convertTokensToText(c.tokens, vocab()), c.text);
  // With an empty vocabulary every id is unknown and the text is empty.
  EXPECT_EQ(P::convertTokensToText(std::vector<int64_t>{10, 11}, {}), "");
}

TEST(CoherePipelineSteps, BytePieces) {
  struct Case {
    const char* piece;
    std::optional<uint8_t> byte;
  };
  // Only "<0x", exactly two hex digits in either case and ">" parse. A sign, one or three digits,
  // an upper-case X or the wrong brackets give nullopt.
  const Case cases[] = {{"<0x00>", 0}, {"<0xff>", 255}, {"<0xA9>", 0xA9}, {"<0xZZ>", std::nullopt},
                        {"<0x1>", std::nullopt}, {"<0x100>", std::nullopt}, {"<0x+1>", std::nullopt},
                        {"<0X41>", std::nullopt}, {"x0x41>", std::nullopt}, {"<0x41]", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(P::parseByteFallback(c.piece), c.byte) << c.piece;
}

TEST(CoherePipelineSteps, Vocabularies) {
  parlune::testing::TempDir dir("cohere-vocab");
  struct Case {
    const char* json;
    std::map<int64_t, std::string> loaded;  // empty: "Invalid vocab.json format"
  };
  // A key is kept only if it reads as a whole integer with an optional sign; "abc", "1.5" and a
  // key with a leading space are dropped. A non-string value, a top-level array or a null value
  // rejects the whole file.
  const Case cases[] = {
      {R"({"0":"<unk>","5":"\u2581a","abc":"skipped","+7":"b","-2":"c","1.5":"d"," 3":"e"})",
       {{0, "<unk>"}, {5, "\u2581a"}, {7, "b"}, {-2, "c"}}},
      {R"({"0":1,"1":"a"})", {}},
      {R"(["a","b"])", {}},
      {R"({"0":null})", {}},
  };
  for (const auto& c : cases) {
    parlune::testing::writeFile(dir / "vocab.json", c.json);
    if (c.loaded.empty()) {
      try {
        P::loadVocabulary(dir.path());
        ADD_FAILURE() << c.json;
      } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
        EXPECT_STREQ(e.what(), "Model not found: Invalid vocab.json format");
      }
    } else {
      EXPECT_EQ(P::loadVocabulary(dir.path()), c.loaded);
    }
  }
  // Text that is not JSON, and then a missing file, fail with JsonFileError rather than the
  // pipeline's own error type.
  parlune::testing::writeFile(dir / "vocab.json", "{not json");
  EXPECT_THROW(P::loadVocabulary(dir.path()), JsonFileError);
  std::filesystem::remove(dir / "vocab.json");
  EXPECT_THROW(P::loadVocabulary(dir.path()), JsonFileError);
}

TEST(CoherePipelineSteps, ErrorsAndVariants) {
  struct Case {
    CohereAsrError error;
    const char* what;
  };
  // Each message is the kind's fixed prefix, a colon, a space and the detail passed in.
  const Case cases[] = {{CohereAsrError::modelNotFound("x"), "Model not found: x"},
                        {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
                        {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
                        {CohereAsrError::invalidInput("x"), "Invalid input: x"},
                        {CohereAsrError::generationFailed("x"), "Generation failed: x"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.what);
    EXPECT_EQ(c.error.errorDescription(), c.what);
    EXPECT_EQ(c.error.message(), "x");
  }
  EXPECT_EQ(P::compiledFileName(P::DecoderVariant::v2), "cohere_decoder_cache_external_v2.mlmodelc");
  EXPECT_EQ(P::compiledFileName(P::DecoderVariant::v1), "cohere_decoder_cache_external.mlmodelc");
  EXPECT_TRUE(P::usesStaticSelfMask(P::DecoderVariant::v2));
  EXPECT_FALSE(P::usesStaticSelfMask(P::DecoderVariant::v1));
}


// Scripted models whose outputs are of the wrong shape: each step fails with its own case,
// naming the feature, instead of reading past an array.
namespace scripted {

using parlune::testing::ScriptedFeature;
using parlune::testing::ScriptedModel;
using F = platform::ScriptedCall;

// The five named inputs are followed by a k and a v cache for each of 8 layers, each 1x8x108x128
// Float16, giving 21 inputs.
std::vector<ScriptedFeature> decoderInputs() {
  std::vector<ScriptedFeature> in{{"input_id", Type::Int32, "1x1"},
                                  {"position_id", Type::Int32, "1x1"},
                                  {"encoder_hidden_states", Type::Float32, "1x1..x4"},
                                  {"cross_attention_mask", Type::Float16, "1x1x1x1.."},
                                  {"attention_mask", Type::Float16, "1x1x1x108"}};
  for (int layer = 0; layer < 8; ++layer) {
    for (const char* kind : {"k", "v"}) {
      in.push_back({std::string(kind) + "_cache_" + std::to_string(layer), Type::Float16, "1x8x108x128"});
    }
  }
  return in;
}

// The callbacks capture this and read hiddenShape, logitsShape and cacheShape at call time, so a
// test can change a shape after construction to alter what the model returns.
struct Fixture {
  parlune::testing::TempDir dir{"cohere-scripted"};
  std::vector<int64_t> hiddenShape{1, 5, 4};
  std::vector<int64_t> logitsShape{1, 1, 8};
  std::vector<int64_t> cacheShape{1, 8, 108, 128};
  // Counts encoder runs, so a test can show that a refusal came before encoding.
  int encoderCalls = 0;
  std::unique_ptr<ScriptedModel> encoder, decoder;

  Fixture(const std::string& hiddenDecl, const std::string& logitsDecl, const std::string& cacheDecl) {
    encoder = std::make_unique<ScriptedModel>(
        dir / "cohere_encoder.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = {{"input_features", Type::Float32, "1x128x3500"},
                                                       {"feature_length", Type::Int32, "1"}},
                                            .outputs = {{"hidden_states", Type::Float32, hiddenDecl}}},
        [this](const F&) {
          ++encoderCalls;
          return ScriptedModel::Outputs{{"hidden_states", MultiArray(hiddenShape, Type::Float32)}};
        });
    std::vector<ScriptedFeature> outs{{"logits", Type::Float32, logitsDecl}};
    for (int layer = 0; layer < 8; ++layer) {
      for (const char* kind : {"k", "v"}) {
        outs.push_back({std::string(kind) + "_cache_" + std::to_string(layer) + "_out", Type::Float16, cacheDecl});
      }
    }
    decoder = std::make_unique<ScriptedModel>(
        dir / "cohere_decoder_cache_external_v2.mlmodelc",
        parlune::testing::ScriptedModelSpec{.inputs = decoderInputs(), .outputs = outs}, [this](const F&) {
          ScriptedModel::Outputs out{{"logits", MultiArray(logitsShape, Type::Float32)}};
          for (int layer = 0; layer < 8; ++layer) {
            for (const char* kind : {"k", "v"}) {
              out[std::string(kind) + "_cache_" + std::to_string(layer) + "_out"] = MultiArray(cacheShape, Type::Float16);
            }
          }
          return out;
        });
  }

  // Loads both bundles on every call and tags them as the v2 variant; the third member is left
  // empty.
  P::LoadedModels models() const { return {encoder->load(), decoder->load(), {}, P::DecoderVariant::v2}; }
};

// Runs transcribe on constant 0.1 audio in English with 3 new tokens, penalty 1.0 and a final 0.
// nMels lets a test build features that the declared encoder input does not accept.
P::TranscriptionResult run(const P::LoadedModels& models, std::size_t samples = 16000, int nMels = 128) {
  const P pipeline{CohereMelSpectrogram({16000, 400, 160, nMels, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f})};
  return pipeline.transcribe(std::vector<float>(samples, 0.1f), models, CohereAsrConfig::Language::english, 3, 1.0f,
                             0);
}

// Passes only if the call throws a CohereAsrError of the given kind whose message contains naming.
// Returning normally counts as a failure, and other exception types escape the try.
void expectFailure(const std::function<void()>& call, CohereAsrError::Kind kind, const std::string& naming) {
  try {
    call();
    ADD_FAILURE() << "no failure naming " << naming;
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    EXPECT_NE(std::string(e.what()).find(naming), std::string::npos) << e.what();
  }
}

}  // namespace scripted

TEST(CoherePipelineShapes, OutputsOfTheWrongShapeFailTheirStep) {
  using namespace scripted;
  {
    Fixture f("1..", "1x1x8", "1x8x108x128");
    // A one-dimensional hidden state fits the loose "1.." declaration, but it is not the
    // three-dimensional array the other fixtures return, so encoding must fail.
    f.hiddenShape = {438};
    expectFailure([&] { run(f.models()); }, CohereAsrError::Kind::encodingFailed, "'hidden_states'");
  }
  {
    Fixture f("1x1..x4", "1x1x0..", "1x8x108x128");
    // An empty last dimension leaves no logit to pick from.
    f.logitsShape = {1, 1, 0};
    expectFailure([&] { run(f.models()); }, CohereAsrError::Kind::decodingFailed, "'logits'");
  }
  {
    Fixture f("1x1..x4", "1x1x8", "1x8x1..x128");
    // Gives 107 cache positions instead of 108; the error names the first cache output checked.
    f.cacheShape = {1, 8, 107, 128};
    expectFailure([&] { run(f.models()); }, CohereAsrError::Kind::decodingFailed, "k_cache_0_out");
  }
  {
    Fixture f("1x1..x4", "1x1x8", "1x8x108x128");
    // 80 mel rows do not fit the declared 1x128x3500 input_features, and 159 samples give no valid
    // frame.
    expectFailure([&] { run(f.models(), 16000, 80); }, CohereAsrError::Kind::invalidInput, "'input_features'");
    expectFailure([&] { run(f.models(), 159); }, CohereAsrError::Kind::invalidInput, "Audio too short");
    EXPECT_EQ(f.encoderCalls, 0);
    // A well-shaped run: all-zero logits pick token 0 four times (maxNewTokens 3, plus one).
    EXPECT_EQ(run(f.models()).tokenIds, (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(f.encoderCalls, 1);
  }
  {
    // A penalty no decoding can use is refused before the encoder runs, on either road.
    Fixture f("1x1..x4", "1x1x8", "1x8x108x128");
    const P pipeline{CohereMelSpectrogram({16000, 400, 160, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f})};
    const std::vector<float> audio(16000, 0.1f);
    // NaN, infinity, zero and a negative value are all unusable as penalties.
    for (const float penalty : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.0f,
                                -1.5f}) {
      SCOPED_TRACE(penalty);
      EXPECT_THROW(pipeline.transcribe(audio, f.models(), CohereAsrConfig::Language::english, 3, penalty, 0),
                   std::invalid_argument);
      EXPECT_THROW(pipeline.transcribeLong(audio, f.models(), CohereAsrConfig::Language::english, 3, penalty, 0),
                   std::invalid_argument);
    }
    EXPECT_EQ(f.encoderCalls, 0);
  }
}

}  // namespace
}  // namespace sonalith
