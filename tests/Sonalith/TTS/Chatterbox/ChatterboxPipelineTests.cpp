// The pipeline's pure steps: reading outputs and seeding a state, the alignment watch, the
// sampler and its draws, the limits and the end of the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/Files.hpp"

namespace {

using namespace sonalith;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Analyzer = ChatterboxAlignmentAnalyzer;

// Runs f and returns the ChatterboxError message after checking that its kind is processingFailed.
// It returns "no error" if nothing throws; other exception types propagate.
std::string failureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::processingFailed);
    return e.what();
  }
  return "no error";
}

// Writes each storage slot's index, padding included, as float32 i or float16 i + 0.5. The values
// read back therefore show which slots a reader visited. Other data types are left as constructed.
MultiArray filled(std::vector<int64_t> shape, MultiArrayDataType type, std::vector<int64_t> strides) {
  MultiArray a(std::move(shape), type, std::move(strides));
  const int64_t span = a.spanElements();
  for (int64_t i = 0; i < span; ++i) {
    if (type == MultiArrayDataType::Float16) {
      a.data<uint16_t>()[i] = platform::floatToHalf(static_cast<float>(i) + 0.5f);
    } else if (type == MultiArrayDataType::Float32) {
      a.data<float>()[i] = static_cast<float>(i);
    }
  }
  return a;
}

TEST(ChatterboxFloatBuffer, LayoutsAndTypes) {
  // Contiguous half precision reads back in order as i + 0.5.
  EXPECT_EQ(ChatterboxMLSupport::floatBuffer(filled({2, 3}, MultiArrayDataType::Float16, {3, 1})),
            (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
  // With a row stride of 4 on two-wide rows, rows start at slots 0 and 4, so the padding slots 2,
  // 3 are skipped.
  EXPECT_EQ(ChatterboxMLSupport::floatBuffer(filled({2, 2}, MultiArrayDataType::Float32, {4, 1})),
            (std::vector<float>{0, 1, 4, 5}));
  // Padded outer strides on three axes.
  EXPECT_EQ(ChatterboxMLSupport::floatBuffer(filled({2, 2, 2}, MultiArrayDataType::Float32, {12, 4, 1})),
            (std::vector<float>{0, 1, 4, 5, 12, 13, 16, 17}));
  // A zero-length axis gives an empty buffer, not an error.
  EXPECT_TRUE(ChatterboxMLSupport::floatBuffer(MultiArray({3, 0}, MultiArrayDataType::Float16)).empty());
  // An innermost stride other than 1 is refused, and the message lists all strides.
  EXPECT_EQ(failureText([] { ChatterboxMLSupport::floatBuffer(filled({3, 4}, MultiArrayDataType::Float32, {1, 3})); }),
            "Chatterbox synthesis failed: innermost stride [1, 3] unsupported");
  // Float64 is refused, and the message reports the raw type code.
  EXPECT_EQ(failureText([] { ChatterboxMLSupport::floatBuffer(MultiArray({2}, MultiArrayDataType::Float64)); }),
            "Chatterbox synthesis failed: unexpected MLMultiArray dataType 65600");
  // The stride is reported before the type.
  EXPECT_EQ(failureText([] { ChatterboxMLSupport::floatBuffer(filled({2, 2}, MultiArrayDataType::Int32, {1, 2})); }),
            "Chatterbox synthesis failed: innermost stride [1, 2] unsupported");
}

// A stateful bundle with two layers of four half-precision values, to seed by hand.
class ChatterboxSeedState : public ::testing::Test {
 protected:
  // The manifest declares four 1x4 float16 state buffers, kv_k_i and kv_v_i for layers 0 and 1. It
  // registers a scripted backend that returns no outputs, then loads the bundle from
  // coremldata.bin.
  void SetUp() override {
    std::string manifest = "sonalith-model-bundle 1\nbackend scripted chatterbox-seed-test\n";
    for (const char* s : {"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}) {
      manifest += std::string("state ") + s + " float16 1x4 " + s + "_out\n";
    }
    manifest += "function main -\ninput x float32 1\noutput y float32 1\n";
    platform::ScriptedModelRegistry::add("chatterbox-seed-test", [](const platform::ScriptedCall&) {
      return std::map<std::string, MultiArray>{};
    });
    parlune::testing::writeFile(temp / "Seed.mlmodelc" / "coremldata.bin", manifest);
    model = platform::Model::load(temp / "Seed.mlmodelc");
  }
  std::vector<float> buffer(platform::ModelState& state, const std::string& name) {
    return state.stateBuffer(name).toFloats();
  }
  parlune::testing::TempDir temp{"chatterbox-seed"};
  std::shared_ptr<platform::Model> model;
};

// seedState copies n values per layer, in logical order, into kv_k_L and kv_v_L. With strides {8,
// 3, 1} the logical values sit at slots 0, 1, 3, 4 and 8, 9, 11, 12, which split into layer 0 and
// layer 1.
TEST_F(ChatterboxSeedState, LayerByLayerFromStridedArrays) {
  auto state = model->makeState();
  // Keys in half precision, contiguous; values in single precision with padded rows.
  const auto keys = filled({2, 4}, MultiArrayDataType::Float16, {4, 1});
  const auto values = filled({2, 2, 2}, MultiArrayDataType::Float32, {8, 3, 1});
  ChatterboxMLSupport::seedState(*state, keys, values, 2, 4);
  EXPECT_EQ(buffer(*state, "kv_k_0"), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  EXPECT_EQ(buffer(*state, "kv_k_1"), (std::vector<float>{4.5f, 5.5f, 6.5f, 7.5f}));
  EXPECT_EQ(buffer(*state, "kv_v_0"), (std::vector<float>{0, 1, 3, 4}));
  EXPECT_EQ(buffer(*state, "kv_v_1"), (std::vector<float>{8, 9, 11, 12}));
}

TEST_F(ChatterboxSeedState, ShortArraysMissingBuffersAndUnreadableArrays) {
  auto state = model->makeState();
  const auto keys = filled({8}, MultiArrayDataType::Float32, {1});
  const auto shortValues = filled({7}, MultiArrayDataType::Float32, {1});
  // Two layers of 4 need 8 values, so 7 are refused before any buffer is written.
  EXPECT_EQ(failureText([&] { ChatterboxMLSupport::seedState(*state, keys, shortValues, 2, 4); }),
            "Chatterbox synthesis failed: kv_v holds fewer values than the decode state");
  EXPECT_EQ(buffer(*state, "kv_k_0"), (std::vector<float>{0, 0, 0, 0}));  // nothing written
  // Three layers of 2 need only 6 of the 8 values, so the length check passes and the missing
  // third layer's buffer fails instead.
  EXPECT_EQ(failureText([&] { ChatterboxMLSupport::seedState(*state, keys, keys, 3, 2); }),
            "Chatterbox synthesis failed: state buffer kv_k_2 missing");
  // One layer of 8 fits in the arrays but not in a 1x4 state buffer.
  EXPECT_EQ(failureText([&] { ChatterboxMLSupport::seedState(*state, keys, keys, 1, 8); }),
            "Chatterbox synthesis failed: state buffer kv_k_0 smaller than 8 half-precision values");
  // No layers: both arrays are still read.
  EXPECT_NO_THROW(ChatterboxMLSupport::seedState(*state, keys, keys, 0, 4));
  // The arrays are read even with zero layers, so the bad stride is still reported.
  const auto transposed = filled({2, 4}, MultiArrayDataType::Float32, {1, 2});
  EXPECT_EQ(failureText([&] { ChatterboxMLSupport::seedState(*state, keys, transposed, 0, 4); }),
            "Chatterbox synthesis failed: innermost stride [1, 2] unsupported");
}

// ---- alignment watch ----

std::vector<float> logits() { return std::vector<float>(8194, 1.0f); }

// A row over `length` context positions with `weight` at text column `column` (text from 2).
std::vector<float> rowAt(int column, int length = 40, float weight = 1.0f) {
  // The row has `length` zeros with `weight` at context index 2 + column, matching the analyzer's
  // text start of 2.
  std::vector<float> r(static_cast<size_t>(length), 0.0f);
  r[static_cast<size_t>(2 + column)] = weight;
  return r;
}

// True only when every logit is suppressed except index 6562, the id passed as the analyzer's
// third argument, which holds the forced value.
bool forcedStop(const std::vector<float>& l) {
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i] != (i == 6562 ? Analyzer::forced : Analyzer::suppressed)) return false;
  }
  return true;
}

TEST(ChatterboxAlignment, TheFirstStepAndThePositionWindow) {
  Analyzer a(2, 22, 6562);  // S = 20
  auto l = logits();
  // Two rows on the first step both enter the alignment. The first-step mask lets only column 0
  // through, so the position stays 0 despite the peak at 5, and the stop logit is suppressed.
  a.step(l, {rowAt(5), rowAt(5)}, 6561);
  EXPECT_EQ(a.alignment.size(), 2u);
  EXPECT_EQ(a.textPosition, 0);  // only column 0 survives the first mask
  EXPECT_EQ(l[6562], Analyzer::suppressed);
  struct Case {
    int from, to, expected;
  };
  // The position moves only within 3 back to 6 ahead: from 10, 16 and 7 are taken. Targets 17 and
  // 6 fall outside that window and leave the position at 10.
  for (const auto& c : {Case{10, 17, 10}, Case{10, 16, 16}, Case{10, 7, 7}, Case{10, 6, 10}}) {
    Analyzer b(2, 22, 6562);
    // Setting currFramePos and textPosition directly places the analyzer mid-utterance.
    b.currFramePos = 30;
    b.textPosition = c.from;
    auto m = logits();
    b.step(m, {rowAt(c.to)}, std::nullopt);
    EXPECT_EQ(b.textPosition, c.expected) << c.from << " -> " << c.to;
  }
}

TEST(ChatterboxAlignment, CompletionStaysAndALongTailForcesTheStop) {
  Analyzer a(2, 22, 6562);
  a.currFramePos = 30;
  a.textPosition = 15;
  auto l = logits();
  // Reaching column 17 (S − 3 with S = 20) marks completion and records the step argument, 1, as
  // completedAt.
  a.step(l, {rowAt(17)}, 1);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.completedAt, 1);
  EXPECT_EQ(l[6562], 1.0f);  // at S − 3 the stop is allowed
  // Moving back to column 14 neither clears completion nor changes completedAt.
  a.step(l, {rowAt(14)}, 2);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.completedAt, 1);
  // Rows on the last column since completion: the fifth makes the tail long.
  for (int i = 0; i < 4; ++i) {
    l = logits();
    a.step(l, {rowAt(19)}, 10 + i);
    EXPECT_FALSE(forcedStop(l)) << i;
  }
  l = logits();
  // The fifth row on the last column since completion forces the stop.
  a.step(l, {rowAt(19)}, 20);
  EXPECT_TRUE(forcedStop(l));
}

TEST(ChatterboxAlignment, ReturningToEarlierTextForcesTheStop) {
  Analyzer a(2, 22, 6562);
  a.currFramePos = 30;
  a.textPosition = 17;
  auto l = logits();
  // Completes first, since the return to earlier text is judged after completion.
  a.step(l, {rowAt(17)}, 1);
  for (int i = 0; i < 5; ++i) {
    l = logits();
    a.step(l, {rowAt(3, 40, 0.9f)}, 10 + i);
  }
  EXPECT_FALSE(forcedStop(l));  // 4.5 is not above 5
  l = logits();
  // A sixth row of 0.9 lifts the total to 5.4, above 5, and forces the stop.
  a.step(l, {rowAt(3, 40, 0.9f)}, 30);
  EXPECT_TRUE(forcedStop(l));
}

TEST(ChatterboxAlignment, ShortTextsAndRepeatedTokens) {
  // S = 5: never suppressed, and no alignment repetition however long the speech returns.
  Analyzer a(2, 7, 6562);
  auto l = logits();
  // With only 5 text columns the stop logit stays at 1.0 even on the first step.
  a.step(l, {rowAt(0, 7), rowAt(0, 7)}, 6561);
  EXPECT_EQ(l[6562], 1.0f);
  // The same token twice in a row after an earlier one: 6561, 100, 100 forces at the third step.
  Analyzer b(2, 22, 6562);
  l = logits();
  b.step(l, {rowAt(0), rowAt(0)}, 6561);
  // Assigning inside the call resets the logits before this step.
  b.step(l = logits(), {rowAt(0)}, 100);
  EXPECT_FALSE(forcedStop(l));
  l = logits();
  b.step(l, {rowAt(0)}, 100);
  EXPECT_TRUE(forcedStop(l));
  // A row shorter than the text end is padded; one shorter than the text start is refused.
  Analyzer c(2, 22, 6562);
  l = logits();
  c.step(l, {std::vector<float>(5, 0.0f)}, std::nullopt);
  // A 5-value row is padded, and only the 20 text columns (2..<22) are kept.
  EXPECT_EQ(c.alignment[0].size(), 20u);
  EXPECT_EQ(failureText([&] { c.step(l, {std::vector<float>(1, 0.0f)}, std::nullopt); }),
            "Chatterbox synthesis failed: alignment row of 1 values shorter than the text start 2");
  std::vector<float> small(100, 0.0f);
  // Logits too short to hold index 6562 raise an error.
  EXPECT_NE(failureText([&] { c.step(small, {rowAt(0)}, std::nullopt); }), "no error");
}

// ---- sampler and draws ----

TEST(ChatterboxRandomDraws, SeedAndMappings) {
  ChatterboxRandom zero(0);
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(zero.state, 0x9E3779B97F4A7C15ULL);
  ChatterboxRandom r(42);
  ChatterboxRandom copy(42);
  // unitDouble uses the top 53 bits of next() scaled by 2^-53, so it lies in [0, 1).
  EXPECT_EQ(r.unitDouble(), static_cast<double>(copy.next() >> 11) * 0x1.0p-53);
  EXPECT_TRUE(std::isfinite(ChatterboxRandom::gaussian(0.0, 0.25)));
  // A zero first uniform is raised to 1e-12 instead of reaching log(0). A zero second uniform
  // contributes a factor of one, so the result is sqrt(−2 ln 1e-12).
  EXPECT_NEAR(ChatterboxRandom::gaussian(0.0, 0.0), std::sqrt(-2.0 * std::log(1e-12)), 1e-4);
  ChatterboxRandom g(5), h(5);
  const double u1 = h.unitDouble(), u2 = h.unitDouble();
  // gaussianDraw takes two uniforms in order and passes them to gaussian.
  EXPECT_EQ(g.gaussianDraw(), ChatterboxRandom::gaussian(u1, u2));
}

TEST(ChatterboxSampler, PenaltyTemperatureAndOneDraw) {
  std::vector<float> l(8, 0.0f);
  l[1] = 3.0f;
  l[2] = -3.0f;
  ChatterboxRandom rng(1);
  // The arguments are temperature, penalty, min-p and top-p. Id 1 repeats four times but 3 is
  // divided once to 1.5, and −3 is multiplied to −6. Ids 99 and −4 lie outside the logits and are
  // ignored.
  chatterboxSample(l, {1, 2, 1, 1, 1, 1, 99, -4}, 1.0f, 2.0f, 0.0f, 1.0f, rng);
  EXPECT_EQ(l[1], 1.5f);
  EXPECT_EQ(l[2], -6.0f);
  EXPECT_EQ(rng.state, 1 + 0x9E3779B97F4A7C15ULL);  // exactly one draw
  std::vector<float> same{0.5f, 2.0f, -1.0f};
  // A penalty of 1 changes nothing, even for generated ids.
  chatterboxSample(same, {0, 1}, 1.0f, 1.0f, 0.0f, 1.0f, rng);
  EXPECT_EQ(same, (std::vector<float>{0.5f, 2.0f, -1.0f}));
  // Temperature 0 acts as 1e-6: the largest logit wins.
  for (uint64_t seed : {0ULL, 1ULL, 2ULL, 3ULL}) {
    // At a temperature of 1e-6 the gaps of 0.1 become huge, so id 1 (1.2) takes all the mass for
    // every seed.
    std::vector<float> greedy{1.0f, 1.2f, 1.1f};
    ChatterboxRandom s(seed);
    EXPECT_EQ(chatterboxSample(greedy, {}, 0.0f, 1.0f, 0.0f, 1.0f, s), 1);
  }
}

TEST(ChatterboxSampler, MinPTopPAndTheDraw) {
  // Top-p 0.5 over 0.4, 0.3, 0.3: ids 0 and 1 remain, as 0.4/0.7 and 0.3/0.7; id 2 is never drawn.
  const std::vector<float> l{std::log(0.4f), std::log(0.3f), std::log(0.3f)};
  auto kept = l;
  // Probabilities come back renormalized over the kept ids: 0.4 + 0.3 reach 0.5, so id 2 is cut
  // and the rest divide by 0.7.
  const auto p = chatterboxProbabilities(kept, {}, 1.0f, 1.0f, 0.0f, 0.5f);
  EXPECT_NEAR(p[0], 0.4f / 0.7f, 1e-6);
  EXPECT_NEAR(p[1], 0.3f / 0.7f, 1e-6);
  EXPECT_EQ(p[2], 0.0f);
  // Min-p 0 and top-p 1 leave the softmax as it is.
  auto all = l;
  const auto q = chatterboxProbabilities(all, {}, 1.0f, 1.0f, 0.0f, 1.0f);
  EXPECT_NEAR(q[2], 0.3f, 1e-6);
  int counts[3] = {0, 0, 0};
  // 200 seeds show that only kept ids are drawn and that they follow the renormalized weights.
  for (uint64_t seed = 0; seed < 200; ++seed) {
    auto copy = l;
    ChatterboxRandom s(seed);
    const auto id = chatterboxSample(copy, {}, 1.0f, 1.0f, 0.0f, 0.5f, s);
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 3);
    ++counts[id];
  }
  EXPECT_EQ(counts[2], 0);
  EXPECT_GT(counts[0], counts[1]);
  EXPECT_GT(counts[1], 0);
  // Min-p 0.5 removes what is below half the top probability.
  for (uint64_t seed = 0; seed < 50; ++seed) {
    // The top probability is 0.6, so min-p 0.5 cuts everything under 0.3, leaving only id 0.
    std::vector<float> m{std::log(0.6f), std::log(0.25f), std::log(0.15f)};
    ChatterboxRandom s(seed);
    EXPECT_EQ(chatterboxSample(m, {}, 1.0f, 1.0f, 0.5f, 1.0f, s), 0);
  }
  const std::vector<float> drawn{0.0f, 0.25f, 0.0f, 0.75f, 0.0f};
  // The pick walks cumulative sums: 0.2 and 0.25 fall within id 1's 0.25, an inclusive boundary,
  // while 0.26 reaches id 3.
  EXPECT_EQ(chatterboxPick(drawn, 0.2f), 1);
  EXPECT_EQ(chatterboxPick(drawn, 0.25f), 1);
  EXPECT_EQ(chatterboxPick(drawn, 0.26f), 3);
  // A draw past the total falls to the last id with mass, and all-zero probabilities give id 0.
  EXPECT_EQ(chatterboxPick(drawn, 1.0001f), 3);  // past the total
  EXPECT_EQ(chatterboxPick(std::vector<float>(3, 0.0f), 0.5f), 0);
}

// ---- limits and the end of the audio ----

TEST(ChatterboxLimits, PrefillLengthAndBudget) {
  // With 34 and 220 tokens the length is 256, two more than their sum. 222 tokens exceed the
  // maximum of 220 and throw textTooLong with both counts.
  EXPECT_EQ(ChatterboxSynthesizer::checkedPrefillLength(34, 220), 256);
  try {
    ChatterboxSynthesizer::checkedPrefillLength(34, 222);
    FAIL();
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::textTooLong);
    EXPECT_EQ(e.tokens(), 222);
    EXPECT_EQ(e.max(), 220);
  }
  // The budget is min(1000, 1023 − prefill): 1023 − 100 = 923, 1023 − 256 = 767, and 23 is capped
  // at 1000.
  EXPECT_EQ(ChatterboxSynthesizer::tokenBudget(100), 923);
  EXPECT_EQ(ChatterboxSynthesizer::tokenBudget(23), 1000);
  EXPECT_EQ(ChatterboxSynthesizer::tokenBudget(256), 767);
}

TEST(ChatterboxLimits, TrimSilenceAndFade) {
  std::vector<float> audio(5000, 1.0f);
  // With 4 the audio is cut to 4 × 480 = 1920 samples. Samples 0..479 are silenced, 480..959 fade
  // up from 0 to 1, and the rest is untouched.
  ChatterboxSynthesizer::finishAudio(audio, 4);
  ASSERT_EQ(audio.size(), 1920u);
  for (size_t i = 0; i < 480; ++i) ASSERT_EQ(audio[i], 0.0f);
  EXPECT_EQ(audio[480], 0.0f);
  EXPECT_NEAR(audio[959], 1.0f, 1e-6);
  EXPECT_LT(audio[600], audio[700]);
  EXPECT_EQ(audio[960], 1.0f);
  std::vector<float> tiny(300, 1.0f);
  // 2 × 480 = 960 exceeds the 300 samples, so nothing is cut. All 300 fall in the silenced first
  // 480.
  ChatterboxSynthesizer::finishAudio(tiny, 2);
  EXPECT_EQ(tiny, std::vector<float>(300, 0.0f));
}

TEST(ChatterboxAlignRows, MeansOfTheThreeHeads) {
  std::vector<float> prefill(6144, 0.0f);
  prefill[3] = 3.0f;              // head 0, row 0, key 3
  prefill[2048 + 1024 + 1] = 6.0f;  // head 1, row 1, key 1
  // Prefill heads are 2048 apart and rows 1024 apart. Each output row averages the three heads
  // over the first 4 keys: 3 / 3 = 1 and 6 / 3 = 2.
  const auto rows = ChatterboxSynthesizer::prefillAlignRows(prefill, 4);
  EXPECT_EQ(rows[0], (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(rows[1], (std::vector<float>{0, 2, 0, 0}));
  std::vector<float> decode(3072, 0.0f);
  decode[2] = decode[1024 + 2] = decode[2048 + 2] = 1.5f;
  // Decode heads are 1024 apart. Equal values of 1.5 in all three heads average to 1.5, truncated
  // to 3 keys.
  EXPECT_EQ(ChatterboxSynthesizer::decodeAlignRow(decode, 3), (std::vector<float>{0, 0, 1.5f}));
}

}  // namespace
