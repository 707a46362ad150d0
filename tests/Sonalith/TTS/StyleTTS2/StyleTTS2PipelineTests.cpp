// The StyleTTS2 pipeline through ONNX Runtime on the generated models
// (tools/make_styletts2_models.py), whose audio echoes what each step handed on; end to end from
// the loopback hub and a reference WAV.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Sonalith/Download/RetryPolicy.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/Sonalith/TTS/StyleTTS2/StyleTTS2TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace C = sonalith::StyleTTS2Constants;
using namespace sonalith;
using sonalith::testing::StyleEcho;

// Deterministic ids below 41 from (j*7+3)%41: j=1 gives 10 and j=2 gives 17, with the pad id 0
// forced first. n must be at least 1 because ids[0] is written.
std::vector<int32_t> tokens(int64_t n) {
  std::vector<int32_t> ids;
  for (int64_t j = 0; j < n; ++j) ids.push_back(static_cast<int32_t>((j * 7 + 3) % 41));
  ids[0] = 0;  // the pad id leads, as the text cleaner writes it
  return ids;
}

// The mel extractor built from the pipeline's own constants, so the reference matches what the
// pipeline expects.
StyleTTS2MelExtractor extractor() {
  return {C::melNFFT,    C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
          C::melLogMean, C::melLogStd,    C::melLogEpsilon};
}

struct Reference {
  std::vector<float> mel;
  int64_t frames = 0;
  std::vector<float> style;
};

// Loads the WAV resampled to 24000 Hz, computes its mel and frame count, and derives the style
// StyleEcho expects the reference encoder to yield.
Reference reference() {
  const auto audio = AudioConverter(24000.0).resampleAudioFile(sonalith::testing::styleData() / "reference.wav");
  auto r = extractor().compute(audio);
  Reference out{std::move(r.mel), r.frames, {}};
  out.style = StyleEcho::referenceStyle(out.mel, out.frames);
  return out;
}

// Returns what() of any std::exception, or an empty string when nothing is thrown, so a missing
// failure shows up as a text mismatch.
std::string failure(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Checks the audio against what the models must have received for these ids, style and weights.
void expectEcho(const std::vector<float>& audio, const std::vector<int32_t>& ids, int64_t t, const Reference& ref,
                float alpha, float beta, uint64_t seed) {
  // owner repeats each token index once per frame of its duration; frames >= n means every token
  // got at least one frame.
  const auto n = static_cast<int64_t>(ids.size());
  std::vector<int64_t> owner;  // the token of every frame
  for (int64_t j = 0; j < n; ++j) owner.insert(owner.end(), static_cast<size_t>(StyleEcho::duration(ids[j])), j);
  const auto frames = static_cast<int64_t>(owner.size());
  ASSERT_GE(frames, n);
  // 300 samples per frame less 50: for example, 20 frames give 5950 samples.
  ASSERT_EQ(static_cast<int64_t>(audio.size()), 300 * frames - 50) << "the upsampler's output less 50 samples";

  // The sampler's style for bucket t and seed is blended with the reference: the first 128 values
  // use alpha and the second 128 use beta. With alpha 0.3 that is 0.3 predicted plus 0.7
  // reference.
  const auto predicted = StyleEcho::predictedStyle(ids, t, ref.style, seed);
  std::vector<float> ref128(128), s128(128);
  for (size_t i = 0; i < 128; ++i) {
    ref128[i] = alpha * predicted[i] + (1 - alpha) * ref.style[i];
    s128[i] = beta * predicted[128 + i] + (1 - beta) * ref.style[128 + i];
  }
  // Relative tolerance of 1e-3, becoming absolute when the expected value is under 1 in size.
  const auto near = [](float got, float want) {
    return std::abs(got - want) <= 1e-3f * std::max(1.0f, std::abs(want));
  };
  // The last frame is skipped because the one-frame shift moves its token out of the audio.
  for (int64_t f = 0; f + 1 < frames; ++f) {
    const auto e = sonalith::testing::echoedFrame(audio, static_cast<size_t>(f));
    // One frame later: frame 0 twice, the last frame's token dropped.
    const auto j = owner[static_cast<size_t>(std::max<int64_t>(0, f - 1))];
    ASSERT_EQ(e.id, static_cast<float>(ids[static_cast<size_t>(j)])) << "frame " << f;
    ASSERT_EQ(e.position, static_cast<float>(j)) << "frame " << f;
    ASSERT_EQ(e.length, static_cast<float>(n));
    // The id and position echoed through the F0 and N paths must match the direct ones.
    ASSERT_EQ(e.idViaF0, e.id) << "frame " << f;
    ASSERT_EQ(e.positionViaN, e.position) << "frame " << f;
    for (size_t i = 0; i < 128; ++i) {
      ASSERT_TRUE(near(e.ref128[i], ref128[i])) << "ref128[" << i << "] " << e.ref128[i] << " vs " << ref128[i];
      ASSERT_TRUE(near(e.s128[i], s128[i])) << "s128[" << i << "] " << e.s128[i] << " vs " << s128[i];
    }
    // The first 39 values carried through the pre path must equal ref128 exactly.
    for (size_t i = 0; i < 39; ++i) ASSERT_EQ(e.ref128ViaPre[i], e.ref128[i]);
  }
}

// Before each test the bundles are copied into temp/Models and the store is loaded. store reads
// root(), which needs temp, so temp is declared first.
class StyleTTS2PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonalith::testing::copyStyleBundles(root());
    store->loadIfNeeded();
  }
  fs::path root() const { return temp.path() / "Models"; }

  parlune::testing::TempDir temp{"styletts2-pipeline"};
  std::shared_ptr<StyleTTS2ModelStore> store =
      std::make_shared<StyleTTS2ModelStore>(root(), platform::ComputeUnits::cpuOnly);
  StyleTTS2Synthesizer synthesizer{store};
  Reference ref = reference();
};

TEST_F(StyleTTS2PipelineTest, TheAudioGivesBackAlignmentStyleAndTrim) {
  ASSERT_GT(ref.frames, 1);
  // 57 fills the default models; 58 takes the 64 bucket; larger counts the larger buckets. The
  // sampler's style names T, the number of ones in the mask and where they stand.
  const struct {
    int64_t n, t;
    float alpha, beta;
    uint64_t seed;
  } cases[] = {
      {57, 57, 1.0f, 1.0f, 3},   {12, 57, 0.3f, 0.7f, 42},  {58, 64, 1.0f, 0.0f, 1},
      {100, 128, 0.0f, 1.0f, 9}, {256, 256, 0.5f, 0.5f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.n));
    const auto ids = tokens(c.n);
    sonalith::testing::LogCapture log("StyleTTS2Synthesizer");
    const auto audio = synthesizer.synthesize(ids, ref.mel, ref.frames, c.alpha, c.beta, c.seed);
    expectEcho(audio, ids, c.t, ref, c.alpha, c.beta, c.seed);
    // Sums token durations to get the frame count that the single alignment log line must report.
    int64_t frames = 0;
    for (const auto id : ids) frames += StyleEcho::duration(id);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].message,
              "StyleTTS2 alignment: " + std::to_string(c.n) + " tokens \u2192 " + std::to_string(frames) + " frames");
  }
}

TEST_F(StyleTTS2PipelineTest, OneSeedOneNoise) {
  const auto ids = tokens(20);
  const auto first = synthesizer.synthesize(ids, ref.mel, ref.frames, 1.0f, 1.0f, 42);
  // Same seed, same audio; a different seed changes it. The test also requires seeds 0 and
  // 0xDEADBEEFCAFEBABE to give identical audio.
  EXPECT_EQ(synthesizer.synthesize(ids, ref.mel, ref.frames, 1.0f, 1.0f, 42), first);
  EXPECT_NE(synthesizer.synthesize(ids, ref.mel, ref.frames, 1.0f, 1.0f, 43), first);
  EXPECT_EQ(synthesizer.synthesize(ids, ref.mel, ref.frames, 1.0f, 1.0f, 0),
            synthesizer.synthesize(ids, ref.mel, ref.frames, 1.0f, 1.0f, 0xDEADBEEFCAFEBABEULL));
  // With both weights 0 the reference alone survives: no seed shows in the audio.
  EXPECT_EQ(synthesizer.synthesize(ids, ref.mel, ref.frames, 0.0f, 0.0f, 5),
            synthesizer.synthesize(ids, ref.mel, ref.frames, 0.0f, 0.0f, 6));
}

TEST_F(StyleTTS2PipelineTest, RefusesWhatWouldReadPastAnArray) {
  const auto ids = tokens(10);
  // Too many tokens: refused before any model runs, even on a store that never loaded.
  StyleTTS2Synthesizer unloaded(
      std::make_shared<StyleTTS2ModelStore>(temp.path() / "none", platform::ComputeUnits::cpuOnly));
  // The bucket check runs before the loaded check: 257 tokens fail on the size, while 10 tokens
  // reach notInitialized.
  EXPECT_EQ(failure([&] { unloaded.synthesize(tokens(257), ref.mel, ref.frames, 0.3f, 0.7f, 1); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  EXPECT_EQ(failure([&] { unloaded.synthesize(ids, ref.mel, ref.frames, 0.3f, 0.7f, 1); }),
            StyleTTS2Error::notInitialized().what());
  // An empty id list fails on the text encoder's [1, N] shape.
  EXPECT_EQ(failure([&] { synthesizer.synthesize({}, ref.mel, ref.frames, 0.3f, 0.7f, 1); }),
            "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
  // One value short of 80 times frames fails the reference encoder's size check.
  const std::vector<float> shortMel(ref.mel.begin(), ref.mel.end() - 1);
  EXPECT_EQ(failure([&] { synthesizer.synthesize(ids, shortMel, ref.frames, 0.3f, 0.7f, 1); }),
            "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 1, 80, " + std::to_string(ref.frames) + "] (" +
                std::to_string(80 * ref.frames) + " values), got " + std::to_string(80 * ref.frames - 1) + " values");
}

// Weights that are not finite would make the blended style, and so the audio, NaN.
TEST_F(StyleTTS2PipelineTest, RefusesWeightsThatAreNotFinite) {
  const auto ids = tokens(10);
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float alpha, beta;
    std::string message;
  } cases[] = {
      {std::nanf(""), 0.7f, "StyleTTS2 alpha tensor shape mismatch: expected a finite weight, got nan"},
      {inf, 0.7f, "StyleTTS2 alpha tensor shape mismatch: expected a finite weight, got inf"},
      {0.3f, std::nanf(""), "StyleTTS2 beta tensor shape mismatch: expected a finite weight, got nan"},
      {0.3f, -inf, "StyleTTS2 beta tensor shape mismatch: expected a finite weight, got -inf"},
  };
  // Each non-finite weight is named with its value, and alpha is checked before beta.
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { synthesizer.synthesize(ids, ref.mel, ref.frames, c.alpha, c.beta, 1); }), c.message);
  }
  // Weights beyond 0 to 1 extrapolate the style and stay finite.
  const auto wide = synthesizer.synthesize(ids, ref.mel, ref.frames, 2.0f, -1.0f, 1);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](float s) { return std::isfinite(s); }));
}

TEST_F(StyleTTS2PipelineTest, ModelsThatDoNotFitTheirStep) {
  const auto ids = tokens(10);
  // Copies the bundles into a new folder, swaps one bundle for the variant of the same name, and
  // loads it. Loading succeeds, so the mismatch only surfaces at synthesis.
  const auto variant = [&](const std::string& folder, const std::string& bundle) {
    const auto other = temp.path() / folder;
    sonalith::testing::copyStyleBundles(other);
    fs::remove_all(other / "styletts2" / bundle);
    fs::copy(sonalith::testing::styleData() / "variants" / folder / bundle, other / "styletts2" / bundle,
             fs::copy_options::recursive);
    auto s = std::make_shared<StyleTTS2ModelStore>(other, platform::ComputeUnits::cpuOnly);
    s->loadIfNeeded();
    return StyleTTS2Synthesizer(s);
  };
  // For 10 tokens the bucket is 57, so a d_en of width 64 is refused.
  EXPECT_EQ(
      failure([&] { variant("bad-d-en", "bert_fp16.mlmodelc").synthesize(ids, ref.mel, ref.frames, 0.3f, 0.7f, 1); }),
      "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 512, 64]");
  EXPECT_EQ(
      failure([&] {
        // A duration predictor with a third output is refused instead of having the extra one
        // ignored.
        variant("extra-output", "duration_predictor_fp16.mlmodelc").synthesize(ids, ref.mel, ref.frames, 0.3f, 0.7f, 1);
      }),
      "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3");
}

// ---- end to end ----

TEST(StyleTTS2EndToEnd, FromTheHubAndAReferenceRecordingForEveryBucket) {
  parlune::testing::TempDir temp{"styletts2-e2e"};
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp.path() / "cache").string()}}};
  parlune::testing::TestHubServer hub;
  ModelRegistry::resetForTesting();
  ModelRegistry::setBaseURL(hub.baseURL());
  HFClient::setOfflineMode(false);
  RetryPolicy::setSleeperForTesting([](double, std::stop_token) {});
  // The hub serves the StyleTTS2 and front-end repositories for the download.
  sonalith::testing::serveStyleRepositories(hub);

  // No directory: the default cache root under the cache folder.
  auto store = std::make_shared<StyleTTS2ModelStore>(std::nullopt, platform::ComputeUnits::cpuAndGPU);
  store->loadIfNeeded();
  // The store's folder is styletts2 under the default Models root inside the XDG cache.
  EXPECT_EQ(store->repoDir(), temp.path() / "cache" / "sonalith" / "Models" / "styletts2");
  const StyleTTS2Synthesizer synthesizer(store);
  const auto ref = reference();
  // Token counts with the bucket each must use: 30→57, 64→64, 65→128, 200→256.
  const std::pair<int64_t, int64_t> counts[] = {{30, 57}, {64, 64}, {65, 128}, {200, 256}};
  for (const auto& [n, t] : counts) {
    SCOPED_TRACE("N=" + std::to_string(n));
    const auto ids = tokens(n);
    expectEcho(synthesizer.synthesize(ids, ref.mel, ref.frames, C::defaultAlpha, C::defaultBeta, 77), ids, t, ref,
               C::defaultAlpha, C::defaultBeta, 77);
  }
  // Restores the global sleeper and registry so that later tests start clean.
  RetryPolicy::setSleeperForTesting(nullptr);
  ModelRegistry::resetForTesting();
}

}  // namespace
