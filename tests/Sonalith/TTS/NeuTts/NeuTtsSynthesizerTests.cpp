// The top-k draw, the output reader and the decode loop over scripted models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"
#include "Sonalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"
#include "tests/Sonalith/TTS/NeuTts/NeuTtsTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Synth = NeuTtsSynthesizer;
using sonalith::testing::neuTtsScript;

// Infinities and NaN are mixed into logits to test which values can enter the top-k slots.
constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Turns any std::exception into its what() text, and a normal return into "no failure", so exact
// messages can be compared with EXPECT_EQ.
std::string failureText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(NeuTtsSampleTopK, GreedyCasesAndGeneratorSteps) {
  struct Case {
    std::vector<float> logits;
    int k;
    float temperature;
    std::optional<int64_t> excluding;
    int64_t expected;
  };
  const std::vector<Case> cases{
      {{1, 5, 3, 5}, 1, 1.0f, std::nullopt, 1},         // k = 1: the lowest index among equal maxima
      {{1, 5, 3, 5}, 1, 1.0f, 1, 3},                    // the excluded id never enters
      {{nan, 2, nan}, 1, 1.0f, std::nullopt, 1},        // NaN never enters
      {{0, 0, 9, 0}, 3, 0.0f, std::nullopt, 2},         // temperature 0 samples almost greedily
      {{0, 0, 9, 0}, 3, -2.0f, std::nullopt, 2},        // and so does a negative one
      {{-inf, 4, -inf}, 50, 1.0f, std::nullopt, 1},     // k above the admissible count: only filled slots
      {{inf, 1, 2}, 2, 1.0f, std::nullopt, 0},          // the sum is NaN: slot 0 without a draw
  };
  // Each case starts from the same seed 42, so the draw in the temperature cases is the same every
  // run.
  for (const auto& c : cases) {
    uint64_t state = 42;
    EXPECT_EQ(Synth::sampleTopK(c.logits, c.k, c.temperature, c.excluding, state), c.expected);
  }
  // Every draw advances the generator by one step, k = 1 included; slot 0 alone does not.
  uint64_t state = 42, twin = 42;
  // One call with k = 1 must move the state exactly as one SplitMix64::next does on the twin.
  Synth::sampleTopK(std::vector<float>{1, 2}, 1, 1.0f, std::nullopt, state);
  SplitMix64::next(twin);
  EXPECT_EQ(state, twin);
  // With an infinite top logit, exp(r·(inf − inf)) is NaN and so is the sum. Slot 0 comes back
  // without a draw, which is why the state still equals the twin.
  Synth::sampleTopK(std::vector<float>{inf, 1}, 2, 1.0f, std::nullopt, state);
  EXPECT_EQ(state, twin);
}

// The slots as they were first written: each replacement rescans all k slots for the smallest
// value, the lowest slot among equals. The faster pick must fill the same slots in the same places.
int64_t scannedPick(std::span<const float> logits, int k, float temperature, std::optional<int64_t> excluding,
                    uint64_t& rng) {
  // The slot count is capped at the vocabulary. With 600 logits and k = INT_MAX there are 600
  // slots, so k above the vocabulary acts as the vocabulary.
  const size_t slots = std::min(static_cast<size_t>(k), logits.size());
  // An id of -1 marks an empty slot. An empty slot's -inf value admits any logit above -inf, while
  // -inf and NaN never pass the `>` test and never enter.
  std::vector<int64_t> id(slots, -1);
  std::vector<float> value(slots, -inf);
  size_t m = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    // m is always the slot with the smallest kept value. A logit enters only when strictly greater
    // than it, so among equal logits the lower index stays. Example: with k = 1 and {1, 5, 3, 5},
    // index 1 enters and index 3 does not.
    if ((excluding && static_cast<int64_t>(i) == *excluding) || !(logits[i] > value[m])) continue;
    id[m] = static_cast<int64_t>(i);
    value[m] = logits[i];
    // After each replacement all slots are rescanned for the new smallest, with `<` so the lowest
    // slot wins among equals.
    m = 0;
    for (size_t s = 1; s < slots; ++s) {
      if (value[s] < value[m]) m = s;
    }
  }
  // Subtracting the largest kept value keeps every finite exp term at most 1, so the weights
  // cannot overflow.
  const float top = *std::max_element(value.begin(), value.end());
  // The temperature is clamped at 1e-6, so 0 or a negative value gives r = 1e6 and a near-greedy
  // draw rather than a division by zero.
  const float r = 1.0f / (temperature > 0.000001f ? temperature : 0.000001f);
  std::vector<float> p(slots, 0.0f);
  float sum = 0;
  for (size_t j = 0; j < slots; ++j) sum += p[j] = id[j] < 0 ? 0.0f : std::exp(r * (value[j] - top));
  // A zero or NaN sum returns slot 0 before the generator is touched, as the twin check above
  // requires.
  if (!(sum > 0)) return id[0];
  // The top 53 bits of the draw times 2^-53 give u in [0, 1).
  double u = static_cast<double>(SplitMix64::next(rng) >> 11) * 0x1p-53;
  int64_t last = id[0];
  // Walks the slots taking away each normalized weight; the first slot that brings u to zero or
  // below wins. If rounding leaves u above zero, the last filled slot is returned.
  for (size_t j = 0; j < slots; ++j) {
    if (id[j] < 0) continue;
    last = id[j];
    u -= p[j] / sum;
    if (u <= 0) return id[j];
  }
  return last;
}

// Logits with many ties (a few levels), NaN and both infinities, against every size of k: the same
// token and the same generator state as the scan, and any k above the vocabulary acts as the vocabulary.
TEST(NeuTtsSampleTopK, PicksAsTheSlotScanDidForEveryK) {
  // About 2% each of NaN, -inf and +inf. The rest are among twelve levels 0, 0.25 … 2.75, so ties
  // are plentiful.
  constexpr size_t vocabulary = 600;
  uint64_t noise = 99;
  std::vector<float> logits(vocabulary);
  for (auto& x : logits) {
    const auto draw = SplitMix64::next(noise);
    switch (draw % 50) {
      case 0: x = nan; break;
      case 1: x = -inf; break;
      case 2: x = inf; break;
      default: x = static_cast<float>((draw >> 8) % 12) * 0.25f;
    }
  }
  // The finite copy replaces every non-finite value with 0.5, itself one of the levels, so ties
  // remain without infinities.
  std::vector<float> finite = logits;
  for (auto& x : finite) x = std::isfinite(x) ? x : 0.5f;
  constexpr int big = std::numeric_limits<int>::max();
  for (const auto* values : {&logits, &finite}) {
    // The k values cover 1, small, just below, at and above the vocabulary of 600, and INT_MAX.
    for (const int k : {1, 2, 7, 100, 599, 600, 601, big}) {
      for (const std::optional<int64_t> excluding : {std::optional<int64_t>{}, std::optional<int64_t>{17}}) {
        for (const float temperature : {1.0f, 0.3f, 0.0f}) {
          for (uint64_t seed = 1; seed <= 4; ++seed) {
            uint64_t fast = seed, scanned = seed;
            ASSERT_EQ(Synth::sampleTopK(*values, k, temperature, excluding, fast),
                      scannedPick(*values, k, temperature, excluding, scanned))
                << "k " << k << " seed " << seed << " temperature " << temperature;
            // The generator states must match too, so both versions draw on exactly the same
            // calls.
            ASSERT_EQ(fast, scanned);
          }
        }
      }
    }
  }
  // Twenty seeds check that k = INT_MAX picks the same token as k = 600.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    uint64_t whole = seed, above = seed;
    EXPECT_EQ(Synth::sampleTopK(finite, big, 1.0f, std::nullopt, above),
              Synth::sampleTopK(finite, static_cast<int>(vocabulary), 1.0f, std::nullopt, whole));
  }
}

TEST(NeuTtsSampleTopK, RefusesWhatCannotGiveAToken) {
  uint64_t state = 1;
  // A k of zero or below is an invalid argument. Below, an empty vector, one holding only -inf and
  // NaN, or {7} with id 0 excluded leaves no admissible logit and gets the logits message.
  EXPECT_THROW(Synth::sampleTopK(std::vector<float>{1}, 0, 1.0f, std::nullopt, state), std::invalid_argument);
  EXPECT_THROW(Synth::sampleTopK(std::vector<float>{1}, -3, 1.0f, std::nullopt, state), std::invalid_argument);
  for (const auto& logits : {std::vector<float>{}, std::vector<float>{-inf, nan}, std::vector<float>{7}}) {
    EXPECT_EQ(failureText([&] { Synth::sampleTopK(logits, 5, 1.0f, 0, state); }),
              "Model output 'logits' missing or has unexpected type");
  }
}

TEST(NeuTtsSampleTopK, DrawsFollowTheSeedAndTheWeights) {
  // With k = 3 the slots hold 0, log 3 and the 0 at index 3, while -inf never enters. Weights 1/3,
  // 1, 1/3 sum to 5/3, which gives probabilities 0.2, 0.6 and 0.2.
  const std::vector<float> logits{0.0f, std::log(3.0f), -inf, 0.0f};
  std::map<int64_t, int> counts;
  uint64_t state = 7;
  for (int i = 0; i < 5000; ++i) ++counts[Synth::sampleTopK(logits, 3, 1.0f, std::nullopt, state)];
  EXPECT_EQ(counts.count(2), 0u);
  EXPECT_NEAR(counts[1] / 5000.0, 0.6, 0.03);
  EXPECT_NEAR(counts[0] / 5000.0, 0.2, 0.03);
  // The same seed gives the same sequence.
  uint64_t a = 99, b = 99;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Synth::sampleTopK(logits, 3, 1.0f, std::nullopt, a), Synth::sampleTopK(logits, 3, 1.0f, std::nullopt, b));
  }
}

TEST(NeuTtsFloatBuffer, ReadsThroughStridesAndRefusesOtherTypes) {
  // Row stride 3 on a 2×2 array leaves a gap after each row, and strides {1, 2} store it
  // column-major. In both cases floatBuffer must return the elements in logical order.
  MultiArray padded({2, 2}, MultiArrayDataType::Float16, {3, 1});
  for (int64_t i = 0; i < 4; ++i) padded.setValue(i, 0.5 + static_cast<double>(i));
  EXPECT_EQ(Synth::floatBuffer(padded), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
  MultiArray transposed({2, 2}, MultiArrayDataType::Float32, {1, 2});
  for (int64_t i = 0; i < 4; ++i) transposed.setValue(i, static_cast<double>(i));
  EXPECT_EQ(Synth::floatBuffer(transposed), (std::vector<float>{0, 1, 2, 3}));
  // A Float64 output is refused, and the message carries the data type's number.
  EXPECT_EQ(failureText([] { Synth::floatBuffer(MultiArray({2}, MultiArrayDataType::Float64)); }),
            "Model output 'unexpected dataType 65600' missing or has unexpected type");
}

// ---- the loop over scripted models ----

class NeuTtsLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // neuTtsScript is one static shared by every test, so each field the tests change is reset
    // before the bundles are written.
    auto& s = neuTtsScript();
    s.stopAfter = 60;
    s.endFirst = s.flat = s.dropKv = false;
    s.logitsType = "float32";
    s.prefillCalls = s.decodeCalls = 0;
    load();
  }
  void load() {
    // The bundles are rewritten on each load so a changed logitsType reaches the Decode output
    // declaration.
    sonalith::testing::writeScriptedNeuTts(temp / "bundles");
    synth.models.prefill = platform::Model::load(temp / "bundles" / "Prefill.mlmodelc");
    synth.models.decode = platform::Model::load(temp / "bundles" / "Decode.mlmodelc");
    synth.models.codec = platform::Model::load(temp / "bundles" / "Codec.mlmodelc");
    synth.models.tokenizer = tokenizer;
    useHubReferences();
  }
  void useHubReferences() {
    for (const char* speaker : {"emily", "paul", "sophie", "steven"})
      synth.models.references[speaker] = NeuTtsPrompt::readSpeakerReference(
          sonalith::testing::neuTtsHub() / "samples" / (std::string(speaker) + ".json"));
  }
  // An emily reference that makes the prompt for `text` exactly `length` ids.
  void referenceForLength(const std::string& text, size_t length) {
    // bare is the prompt length with no codes. Adding codes 0, 1, 2 … until the total is `length`
    // makes the prompt exactly that long; for example, bare 10 and length 768 means 758 codes.
    const auto bare = NeuTtsPrompt::buildIds(*tokenizer, text, {{}, "yo"}, "neutral").size();
    NeuTtsPrompt::SpeakerReference reference{{}, "yo"};
    for (size_t i = 0; i + bare < length; ++i) reference.codes.push_back(static_cast<int64_t>(i));
    synth.models.references["emily"] = reference;
  }
  parlune::testing::TempDir temp{"neutts-loop"};
  std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer =
      std::make_shared<const NeuTtsBpeTokenizer>(sonalith::testing::neuTtsHub() / "tokenizer.json");
  Synth synth;
};

TEST_F(NeuTtsLoopTest, AFullPromptRunsToTheLastPositionAndLongRunsKeepTheirCount) {
  // A stopAfter of -1 means the end token never peaks, so only the position limit ends the run.
  neuTtsScript().stopAfter = -1;
  referenceForLength("hi", 768);
  auto full = synth.synthesize("hi", "emily", "neutral", 1.0f, 50, 3);
  // A 768-id prompt leaves positions 768 through 2046, which is 2047 − 768 = 1279 tokens, each one
  // a decode call and 480 samples.
  EXPECT_EQ(full.generatedTokenCount, 1279);  // positions 768 … 2046
  EXPECT_EQ(full.codeCount, 1279);
  EXPECT_EQ(neuTtsScript().decodeCalls.load(), 1279);
  EXPECT_EQ(full.samples.size(), 1279u * 480);

  useHubReferences();
  auto longRun = synth.synthesize("hi", "emily", "neutral", 1.0f, 50, 3);
  // The hub references give a run of more than 2000 codes, but the codec gets 2000, the upper
  // bound its bundle declares for `codes`. The audio is therefore 2000 × 480 samples.
  EXPECT_GT(longRun.codeCount, 2000);
  EXPECT_EQ(longRun.codeCount, longRun.generatedTokenCount);
  EXPECT_EQ(neuTtsScript().codecCodes.load(), 2000);
  EXPECT_EQ(longRun.samples.size(), 2000u * 480);
}

TEST_F(NeuTtsLoopTest, TheEndTokenWaitsForFiftyTokens) {
  // endFirst puts the end token on top from the first step with the speech token second. The end
  // is only accepted after fifty speech codes, so the run is 51 tokens with the end last.
  neuTtsScript().endFirst = true;
  auto r = synth.synthesize("hi", "paul", "happy", 1.0f, 50, 3);
  EXPECT_EQ(r.generatedTokenCount, 51);
  EXPECT_EQ(r.generatedTokens.back(), sonalith::testing::neuTtsEndId);
  EXPECT_EQ(r.codeCount, 50);
}

TEST_F(NeuTtsLoopTest, SeedsDecideTheDrawsAndTheCodesReachTheCodec) {
  // Flat logits give 50 near-equal speech tokens, so only the seed decides. Seed 11 twice must
  // agree, and seed 12 must differ.
  neuTtsScript().flat = true;
  neuTtsScript().stopAfter = -1;
  const auto a = synth.synthesize("hi", "sophie", "neutral", 1.0f, 50, 11);
  const auto b = synth.synthesize("hi", "sophie", "neutral", 1.0f, 50, 11);
  const auto c = synth.synthesize("hi", "sophie", "neutral", 1.0f, 50, 12);
  EXPECT_EQ(a.generatedTokens, b.generatedTokens);
  EXPECT_NE(a.generatedTokens, c.generatedTokens);
  std::vector<int64_t> codes;
  // Speech tokens start at 512, so token − 512 is the code. Only the first 2000 reach the codec.
  for (auto t : a.generatedTokens) codes.push_back(t - 512);
  codes.resize(2000);
  EXPECT_EQ(sonalith::testing::echoedCodes(a.samples), codes);
}

// Nothing to speak, or settings no sampler can work with: refused before any model runs.
TEST_F(NeuTtsLoopTest, EmptyTextAndImpossibleSettingsAreRefusedUpFront) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::string text;
    float temperature;
    int topK;
    bool emptyText;  // else std::invalid_argument
  } cases[] = {
      {"empty text", "", 1.0f, 50, true},
      {"white space only", " \t\n\u00A0\u3000", 1.0f, 50, true},
      {"NaN temperature", "hi", nan, 50, false},
      {"infinite temperature", "hi", std::numeric_limits<float>::infinity(), 50, false},
      {"negative temperature", "hi", -1.0f, 50, false},
      {"top-k 0", "hi", 1.0f, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      synth.synthesize(c.text, "emily", "neutral", c.temperature, c.topK, 1);
      ADD_FAILURE() << "spoke";
    } catch (const Synth::SynthesisError& e) {
      // Only the empty-text cases may reach SynthesisError, and its kind must be emptyText; the
      // bad settings must throw std::invalid_argument.
      EXPECT_TRUE(c.emptyText) << e.what();
      EXPECT_EQ(e.kind(), Synth::SynthesisError::Kind::emptyText);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.emptyText) << e.what();
    }
  }
  // No prefill call in any case: all refusals come before any model runs.
  EXPECT_EQ(neuTtsScript().prefillCalls.load(), 0);
}

TEST_F(NeuTtsLoopTest, FaultsEndTheSynthesis) {
  // topK below 1 and an unknown speaker before any model runs.
  EXPECT_THROW(synth.synthesize("hi", "emily", "neutral", 1.0f, 0, 1), std::invalid_argument);
  EXPECT_EQ(failureText([&] { synth.synthesize("hi", "bob", "neutral", 1.0f, 50, 1); }),
            "Unknown speaker 'bob'. Available: emily, paul, sophie, steven");
  EXPECT_EQ(neuTtsScript().prefillCalls.load(), 0);

  // A float64 logits output fails in the float reader with the same message as floatBuffer gives.
  neuTtsScript().logitsType = "float64";
  load();
  EXPECT_EQ(failureText([&] { synth.synthesize("hi", "emily", "neutral", 1.0f, 50, 1); }),
            "Model output 'unexpected dataType 65600' missing or has unexpected type");
  neuTtsScript().logitsType = "float32";
  // With dropKv the prefill returns one-value caches. They are refused against 28 × 1048576 =
  // 29360128, the script's kvCount, before any decode call.
  neuTtsScript().dropKv = true;
  neuTtsScript().decodeCalls = 0;
  load();
  EXPECT_EQ(failureText([&] { synth.synthesize("hi", "emily", "neutral", 1.0f, 50, 1); }),
            "Model output 'kv_k holds 1 values, not 29360128' missing or has unexpected type");
  EXPECT_EQ(neuTtsScript().decodeCalls.load(), 0);
}

}  // namespace
