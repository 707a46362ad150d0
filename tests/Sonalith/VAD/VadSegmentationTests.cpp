/*
 * Checks how VadManager turns per-chunk probabilities into speech ranges without real inference.
 * resultsOf builds results directly from probabilities, one chunk of 4096 samples at 16 kHz each,
 * and a scripted Silero model sits behind the manager. A table of cases drives segmentSpeech
 * through the thresholds, minimum speech, minimum silence, padding and forced splits at
 * maxSpeechDuration, and each range is read back as sample indexes. Further tests cover empty
 * inputs and segmenting raw samples into both time ranges and audio pieces.
 */
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "Sonalith/VAD/VadManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VadTestModels.hpp"

using namespace sonalith;
using parlune::testing::ScriptedSileroModel;
using parlune::testing::TempDir;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

std::vector<float> repeat(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> p;
  for (auto [value, count] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
  return p;
}

std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
  std::vector<VadResult> results;
  // Voice activity uses the same 0.85 threshold as the manager, with zero processing time and the
  // initial state.
  for (float p : probabilities) results.push_back(VadResult{p, p >= 0.85f, 0.0, VadState::initial()});
  return results;
}

class VadSegmentation : public ::testing::Test {
 protected:
  TempDir dir{"vad-segments"};
  ScriptedSileroModel silero{dir.path()};
  VadManager manager{VadConfig{0.85f, false, platform::ComputeUnits::cpuOnly}, silero.load()};

  Ranges ranges(const std::vector<float>& probabilities, int64_t total, const VadSegmentationConfig& config) {
    Ranges out;
    for (const auto& s : manager.segmentSpeech(resultsOf(probabilities), total, config)) {
      // Converts each segment's seconds back to sample indexes at 16 kHz, so the expected ranges
      // can be written in samples.
      out.emplace_back(s.startSample(16000), s.endSample(16000));
    }
    return out;
  }
};

// Starts from a default-constructed config and applies change, so each case names only the fields
// it alters.
VadSegmentationConfig with(auto change) {
  VadSegmentationConfig config;
  change(config);
  return config;
}

}  // namespace

TEST_F(VadSegmentation, EverySequence) {
  const auto defaults = VadSegmentationConfig::defaultConfig();
  // maxSpeech3 caps a speech at 3 s, or 48000 samples, which is under twelve chunks. The Recent
  // variant turns off useMaxPossibleSilenceAtMaxSpeech, so the split falls on the most recent
  // silence instead of the longest.
  const auto maxSpeech3 = with([](auto& c) { c.maxSpeechDuration = 3.0; });
  const auto maxSpeech3Recent = with([](auto& c) {
    c.maxSpeechDuration = 3.0;
    c.useMaxPossibleSilenceAtMaxSpeech = false;
  });
  // widePadding pads 0.3 s, or 4800 samples. In the shared-padding case the gap from 20480 to
  // 28672 is narrower than twice that, so both ranges meet at its middle, 24576.
  const auto widePadding = with([](auto& c) {
    c.speechPadding = 0.3;
    c.minSilenceDuration = 0.25;
  });
  const auto unlimited = with([](auto& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); });
  const auto noPadding = with([](auto& c) { c.speechPadding = 0; });

  // In the last-chunk cases only the tenth chunk is speech. With total 36864 + 2399 the range is
  // dropped, and with 36864 + 2400 it is kept: it starts 1600 samples before the chunk and ends at
  // total.
  struct Case {
    const char* label;
    std::vector<float> probabilities;
    int64_t total;
    VadSegmentationConfig config;
    Ranges expected;
  };
  // Default padding is 1600 samples: a four-chunk pause ends speech at 5 × 4096 + 1600 = 22080,
  // and the next speech starts at 9 × 4096 − 1600 = 35264. No range reaches past total.
  const Case cases[] = {
      {"open to the end, padding stays inside", repeat({{0.9f, 3}}), 12288, defaults, {{0, 12288}}},
      {"speech only in the last chunk", repeat({{0.1f, 9}, {0.9f, 1}}), 40960, defaults, {{35264, 40960}}},
      {"last-chunk speech shorter than minSpeech", repeat({{0.1f, 9}, {0.9f, 1}}), 36864 + 2399, defaults, {}},
      {"last-chunk speech of exactly minSpeech", repeat({{0.1f, 9}, {0.9f, 1}}), 36864 + 2400, defaults,
       {{35264, 39264}}},
      {"nothing reaches the threshold", repeat({{0.84f, 5}}), 20480, defaults, {}},
      {"chunks between N and T are no silence", repeat({{0.9f, 3}, {0.8f, 4}, {0.9f, 3}}), 40960, defaults,
       {{0, 40960}}},
      {"three chunks below N are too short", repeat({{0.9f, 3}, {0.5f, 3}, {0.9f, 3}}), 36864, defaults,
       {{0, 36864}}},
      {"four chunks below N end the speech", repeat({{0.9f, 5}, {0.1f, 4}, {0.9f, 5}}), 57344, defaults,
       {{0, 22080}, {35264, 57344}}},
      {"three chunks below N do not", repeat({{0.9f, 5}, {0.1f, 3}, {0.9f, 5}}), 53248, defaults, {{0, 53248}}},
      {"silence at the end closes without a final range", repeat({{0.9f, 5}, {0.1f, 4}}), 36864, defaults,
       {{0, 22080}}},
      {"a speech shorter than minSpeech is dropped", repeat({{0.1f, 1}, {0.9f, 1}, {0.1f, 4}}), 24576,
       with([](auto& c) { c.minSpeechDuration = 0.3; }), {}},
      {"forced split without a pause", repeat({{0.9f, 60}}), 245760, defaults, {{0, 218688}, {219584, 245760}}},
      {"no limit, no split", repeat({{0.9f, 60}}), 245760, unlimited, {{0, 245760}}},
      {"split prefers a silence that dipped to the split threshold",
       repeat({{0.9f, 3}, {0.5f, 2}, {0.9f, 3}, {0.2f, 1}, {0.9f, 10}}), 77824, maxSpeech3,
       {{0, 34368}, {35264, 77824}}},
      {"no dip: the longest silence, then a split without candidates",
       repeat({{0.9f, 3}, {0.5f, 2}, {0.9f, 3}, {0.5f, 1}, {0.9f, 10}}), 77824, maxSpeech3,
       {{0, 13888}, {18880, 63040}, {63936, 77824}}},
      {"no dip: the most recent silence", repeat({{0.9f, 3}, {0.5f, 2}, {0.9f, 3}, {0.5f, 1}, {0.9f, 10}}), 77824,
       maxSpeech3Recent, {{0, 34368}, {35264, 77824}}},
      {"split on a silent chunk continues the pending silence",
       repeat({{0.9f, 3}, {0.1f, 1}, {0.9f, 6}, {0.1f, 4}}), 57344, maxSpeech3, {{0, 13888}, {14784, 42560}}},
      {"close speeches share the padding", repeat({{0.9f, 5}, {0.1f, 2}, {0.9f, 5}}), 49152, widePadding,
       {{0, 24576}, {24576, 49152}}},
      {"without padding", repeat({{0.9f, 5}, {0.1f, 4}, {0.9f, 5}}), 57344, noPadding,
       {{0, 20480}, {36864, 57344}}},
      {"a total shorter than the chunks clamps the ranges", repeat({{0.9f, 3}}), 5000, defaults, {{0, 5000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges(c.probabilities, c.total, c.config), c.expected) << c.label;
}

TEST_F(VadSegmentation, EmptyInputsGiveNoSegments) {
  const auto& config = VadSegmentationConfig::defaultConfig();
  // An empty result list, a total of zero and a negative total all give no segments, even when the
  // results show speech.
  EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 16000, config).empty());
  EXPECT_TRUE(manager.segmentSpeech(resultsOf({0.9f, 0.9f}), 0, config).empty());
  EXPECT_TRUE(manager.segmentSpeech(resultsOf({0.9f, 0.9f}), -5, config).empty());
}

TEST_F(VadSegmentation, SegmentsAndSpeechPiecesFromSamples) {
  // The scripted model reads each chunk's probability from its first sample.
  std::vector<float> samples;
  for (float p : repeat({{0.9f, 5}, {0.1f, 4}, {0.9f, 5}})) {
    auto chunk = parlune::testing::vadChunk(p, 0.0f);
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  // Every sample except each chunk's first is set to its own index, so the cut pieces can be
  // checked by content while the probabilities stay as scripted.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i % 4096 != 0) samples[i] = static_cast<float>(i);
  }
  const auto& config = VadSegmentationConfig::defaultConfig();
  const auto segments = manager.segmentSpeech(samples, config);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (VadSegment{0.0, 22080.0 / 16000}));
  EXPECT_EQ(segments[1], (VadSegment{35264.0 / 16000, 57344.0 / 16000}));

  const auto pieces = manager.segmentSpeechAudio(samples, config);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::vector<float>(samples.begin(), samples.begin() + 22080));
  // segmentSpeechAudio returns the samples inside each range, and the last range runs to the end
  // of the input.
  EXPECT_EQ(pieces[1], std::vector<float>(samples.begin() + 35264, samples.end()));
}
