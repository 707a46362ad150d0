/*
 * Checks VadManager's Silero chunk path against a scripted model. The model reports each chunk's
 * probability, echoes the context it was fed into the hidden state, and its cell state grows by
 * one per chunk. Tests cover shaping each chunk to 4096 samples behind 64 of context, carrying
 * context and state between chunks in batch and streaming use, and slicing long input. They also
 * cover the streaming state machine: start and end events, pending silence, the sample count and
 * rounded event times. A last test covers a manager without a model and models lacking one of
 * their outputs.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Sonalith/VAD/VadManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VadTestModels.hpp"

using namespace sonalith;
using parlune::testing::ScriptedSileroModel;
using parlune::testing::TempDir;
using parlune::testing::vadChunk;

namespace {

VadConfig detectorConfig() { return VadConfig{0.85f, false, platform::ComputeUnits::cpuOnly}; }

class VadStreaming : public ::testing::Test {
 protected:
  TempDir dir{"vad-stream"};
  ScriptedSileroModel silero{dir.path()};
  VadManager manager{detectorConfig(), silero.load()};
};

// Returns the last n elements; n must not exceed v.size().
std::vector<float> tail(const std::vector<float>& v, std::size_t n) { return {v.end() - n, v.end()}; }

}  // namespace

TEST_F(VadStreaming, ChunksAreShapedToExactly4096Samples) {
  std::vector<float> ramp4000(4000);
  // The ramp's last value is set to 0.5, so padding with the last sample shows as 96 trailing
  // copies of 0.5.
  for (std::size_t i = 0; i < ramp4000.size(); ++i) ramp4000[i] = 0.1f + 0.0001f * static_cast<float>(i);
  ramp4000.back() = 0.5f;
  std::vector<float> ramp5000(5000);
  for (std::size_t i = 0; i < ramp5000.size(); ++i) ramp5000[i] = static_cast<float>(i);

  struct Case {
    const char* label;
    std::vector<float> given;
    std::vector<float> expected;  // the 4096 samples the model sees
  };
  std::vector<float> padded4000 = ramp4000;
  padded4000.resize(4096, 0.5f);
  Case cases[] = {
      {"exact", vadChunk(0.3f), vadChunk(0.3f)},
      {"short, extended with its last sample", ramp4000, padded4000},
      {"long, cut to its first 4096", ramp5000, {ramp5000.begin(), ramp5000.begin() + 4096}},
      {"empty, zeros", {}, std::vector<float>(4096, 0.0f)},
      {"one sample", {0.7f}, std::vector<float>(4096, 0.7f)},
  };
  for (const auto& c : cases) {
    const auto result = manager.processChunk(c.given);
    const auto audio = silero.lastAudioInput();
    // The model receives 4160 samples: 64 of context, then the shaped 4096. The context handed on
    // is the last 64 shaped samples, not the last 64 of the given input.
    ASSERT_EQ(audio.size(), 4160u) << c.label;
    EXPECT_EQ(std::vector<float>(audio.begin() + 64, audio.end()), c.expected) << c.label;
    EXPECT_EQ(result.outputState.context, tail(c.expected, 64)) << c.label;
  }
}

TEST_F(VadStreaming, EachChunkGetsThePreviousChunksContextAndState) {
  std::vector<float> samples;
  for (int k = 0; k < 3; ++k) {
    auto chunk = vadChunk(0.9f, 1000.0f * static_cast<float>(k + 1));
    samples.insert(samples.end(), chunk.begin(), chunk.end());
  }
  const auto results = manager.processAudioSamples(samples);
  ASSERT_EQ(results.size(), 3u);
  std::vector<float> expectedContext(64, 0.0f);
  for (std::size_t k = 0; k < results.size(); ++k) {
    const auto& state = results[k].outputState;
    // The scripted model echoes the context it was fed into the hidden state.
    EXPECT_EQ(std::vector<float>(state.hiddenState.begin(), state.hiddenState.begin() + 64), expectedContext) << k;
    // After chunk k the cell state is filled with k + 1, so the state returned by one call is the
    // one fed to the next.
    EXPECT_EQ(state.cellState, std::vector<float>(128, static_cast<float>(k + 1))) << k;
    // The context expected for the next chunk is this chunk's last 64 samples.
    expectedContext = std::vector<float>(samples.begin() + static_cast<long>((k + 1) * 4096 - 64),
                                         samples.begin() + static_cast<long>((k + 1) * 4096));
    EXPECT_EQ(state.context, expectedContext) << k;
    EXPECT_FLOAT_EQ(results[k].probability, 0.9f);
    EXPECT_TRUE(results[k].isVoiceActive);
    EXPECT_GE(results[k].processingTime, 0.0);
  }

  // The streaming step carries the same state from chunk to chunk.
  auto state = manager.makeStreamState();
  EXPECT_EQ(state, VadStreamState::initial());
  for (int k = 0; k < 3; ++k) {
    state = manager.processStreamingChunk(std::span(samples).subspan(k * 4096, 4096), state,
                                          VadSegmentationConfig::defaultConfig())
                .state;
  }
  // Three streaming steps from the initial state end in the same model state as the batch pass.
  EXPECT_EQ(state.modelState, results.back().outputState);
}

TEST_F(VadStreaming, BatchEvaluationSlicesIntoChunks) {
  std::vector<float> samples(10000, 0.2f);
  samples.back() = 0.6f;
  const auto results = manager.processAudioSamples(samples);
  ASSERT_EQ(results.size(), 3u);
  // 10000 samples split into 4096, 4096 and 1808. The last chunk is extended with its final
  // sample, 0.6, so its context is 64 copies of that value.
  EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, 0.6f));  // 1808 samples, extended
  EXPECT_FALSE(results[0].isVoiceActive);

  // Empty input must return before any model call, so the call count stays the same.
  const int calls = silero.callCount();
  EXPECT_TRUE(manager.processAudioSamples({}).empty());
  EXPECT_TRUE(manager.segmentSpeech(std::span<const float>{}, VadSegmentationConfig::defaultConfig()).empty());
  EXPECT_EQ(silero.callCount(), calls);
}

TEST_F(VadStreaming, StartAndEndEvents) {
  using K = VadStreamEvent::Kind;
  struct Expected {
    int chunk;
    K kind;
    int64_t sample;
  };
  struct Case {
    const char* label;
    std::vector<float> probabilities;
    std::vector<Expected> events;
    VadSegmentationConfig config = VadSegmentationConfig::defaultConfig();
  };
  // speechThen starts with ten speech chunks, so the first chunk of rest is chunk 10, beginning at
  // sample 40960.
  auto speechThen = [](std::vector<float> rest) {
    std::vector<float> p(10, 0.9f);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  VadSegmentationConfig noMinSilence;
  noMinSilence.minSilenceDuration = 0;
  VadSegmentationConfig negative;
  negative.negativeThreshold = 0.5f;  // speech threshold 0.65
  // Event samples include 1600 samples of padding. A start in chunk 2 is at 2 × 4096 − 1600 =
  // 6592. Silence from chunk 10 ends at 10 × 4096 + 1600 = 42560, reported on the fourth silent
  // chunk, 13. After a chunk at T on chunk 12, the silence restarts at 13 and ends on chunk 16 at
  // 54848 = 13 × 4096 + 1600. A restart on chunk 14 is at 14 × 4096 − 1600 = 55744.
  const Case cases[] = {
      {"start in the first chunk", {0.9f}, {{0, K::speechStart, 0}}},
      {"start in the third chunk", {0.1f, 0.1f, 0.9f}, {{2, K::speechStart, 6592}}},
      {"start exactly at the threshold", {0.85f}, {{0, K::speechStart, 0}}},
      {"no start below the threshold", {0.1f, 0.5f, 0.84f, 0.8f}, {}},
      {"end after four chunks below N", speechThen({0.1f, 0.1f, 0.1f, 0.1f}),
       {{0, K::speechStart, 0}, {13, K::speechEnd, 42560}}},
      {"three chunks below N are not enough", speechThen({0.1f, 0.1f, 0.1f}), {{0, K::speechStart, 0}}},
      {"a chunk between N and T keeps the silence pending", speechThen({0.1f, 0.1f, 0.8f, 0.1f}),
       {{0, K::speechStart, 0}, {13, K::speechEnd, 42560}}},
      {"a chunk at T cancels the silence", speechThen({0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}),
       {{0, K::speechStart, 0}, {16, K::speechEnd, 54848}}},
      {"chunks between N and T never start a silence", speechThen({0.8f, 0.8f, 0.8f, 0.8f, 0.8f}),
       {{0, K::speechStart, 0}}},
      {"no minimum silence ends at once", {0.9f, 0.1f}, {{0, K::speechStart, 0}, {1, K::speechEnd, 5696}},
       noMinSilence},
      {"speech again after an end", speechThen({0.1f, 0.1f, 0.1f, 0.1f, 0.9f}),
       {{0, K::speechStart, 0}, {13, K::speechEnd, 42560}, {14, K::speechStart, 55744}}},
      {"thresholds from the negative threshold", {0.6f, 0.7f, 0.55f, 0.4f},
       {{1, K::speechStart, 2496}}, negative},
  };
  for (const auto& c : cases) {
    auto state = VadStreamState::initial();
    std::vector<Expected> seen;
    for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
      const auto result = manager.processStreamingChunk(vadChunk(c.probabilities[i]), state, c.config);
      EXPECT_FLOAT_EQ(result.probability, c.probabilities[i]) << c.label;
      // processedSamples grows by 4096 per chunk here. After an event, triggered is true for a
      // start and false for an end.
      EXPECT_EQ(result.state.processedSamples, state.processedSamples + 4096) << c.label;
      if (result.event) {
        // Called without the time arguments, events carry no time value.
        EXPECT_FALSE(result.event->time.has_value()) << c.label;
        seen.push_back({static_cast<int>(i), result.event->kind, result.event->sampleIndex});
        EXPECT_EQ(result.state.triggered, result.event->isStart()) << c.label;
      }
      state = result.state;
    }
    ASSERT_EQ(seen.size(), c.events.size()) << c.label;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].chunk, c.events[i].chunk) << c.label;
      EXPECT_EQ(seen[i].kind, c.events[i].kind) << c.label;
      EXPECT_EQ(seen[i].sample, c.events[i].sample) << c.label;
    }
  }
}

TEST_F(VadStreaming, PendingSilenceAndSampleCountInTheState) {
  const auto& config = VadSegmentationConfig::defaultConfig();
  auto state = VadStreamState::initial();
  state = manager.processStreamingChunk(vadChunk(0.9f, 0, 5000), state, config).state;
  EXPECT_EQ(state.processedSamples, 5000);  // the given length, not the shaped one
  EXPECT_TRUE(state.triggered);
  state = manager.processStreamingChunk(vadChunk(0.1f), state, config).state;
  // The first silent chunk sets tempEndSample to the count after it, 5000 + 4096. The chunks below
  // N and between N and T that follow leave it there, and a chunk at T clears it.
  EXPECT_EQ(state.tempEndSample, 9096);
  state = manager.processStreamingChunk(vadChunk(0.5f), state, config).state;
  EXPECT_EQ(state.tempEndSample, 9096);  // a later chunk below N does not move it
  state = manager.processStreamingChunk(vadChunk(0.8f), state, config).state;
  EXPECT_EQ(state.tempEndSample, 9096);
  state = manager.processStreamingChunk(vadChunk(0.9f), state, config).state;
  EXPECT_FALSE(state.tempEndSample.has_value());
  EXPECT_TRUE(state.triggered);
  EXPECT_EQ(state.processedSamples, 5000 + 4 * 4096);

  // Silence while not triggered changes nothing but the count.
  auto silent = manager.processStreamingChunk(vadChunk(0.1f), VadStreamState::initial(), config).state;
  EXPECT_FALSE(silent.triggered);
  EXPECT_FALSE(silent.tempEndSample.has_value());
}

TEST_F(VadStreaming, EventTimesAreRoundedSeconds) {
  struct Case {
    int64_t sample;
    int resolution;
    double seconds;
  } cases[] = {{6592, 1, 0.4}, {6592, 3, 0.412}, {6592, 0, 0.0}, {0, 1, 0.0},   {800, 1, 0.1},
               {2400, 1, 0.2}, {8800, 1, 0.6},   {42560, 2, 2.66}, {8, 4, 0.0005}};
  // Times are sample / 16000 rounded to resolution decimals, with halves going up. 800 gives 0.05
  // → 0.1, 2400 gives 0.15 → 0.2, 8800 gives 0.55 → 0.6, and 6592 gives 0.412 → 0.4 at one decimal
  // or 0 at none.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(VadManager::roundedSeconds(c.sample, c.resolution), c.seconds) << c.sample << "@" << c.resolution;
  }
  auto state = VadStreamState::initial();
  state = manager.processStreamingChunk(vadChunk(0.1f), state, VadSegmentationConfig::defaultConfig()).state;
  state = manager.processStreamingChunk(vadChunk(0.1f), state, VadSegmentationConfig::defaultConfig()).state;
  // The extra arguments ask for a time at three decimals, so the start in the third chunk, at
  // 6592, carries 0.412.
  const auto result = manager.processStreamingChunk(vadChunk(0.9f), state, VadSegmentationConfig::defaultConfig(),
                                                    true, 3);
  ASSERT_TRUE(result.event && result.event->time);
  EXPECT_EQ(result.event->sampleIndex, 6592);
  EXPECT_DOUBLE_EQ(*result.event->time, 0.412);
}

TEST(VadManagerErrors, MissingModelAndMissingOutputs) {
  // Without a model the manager reports itself unavailable, processChunk throws notInitialized,
  // and the streaming step also throws VadError.
  VadManager empty(VadConfig::defaultConfig(), nullptr);
  EXPECT_FALSE(empty.isAvailable());
  try {
    empty.processChunk(vadChunk(0.5f));
    FAIL() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
  }
  EXPECT_THROW(empty.processStreamingChunk(vadChunk(0.5f), VadStreamState::initial(),
                                           VadSegmentationConfig::defaultConfig()),
               VadError);

  TempDir dir("vad-errors");
  struct Case {
    const char* label;
    ScriptedSileroModel::Options options;
    const char* message;  // nullptr: evaluates
  } cases[] = {
      {"probability under another case, inside a longer name", {.probabilityOutput = "Final_VAD_OUTPUT_0"}, nullptr},
      {"no probability", {.probabilityOutput = "speech_prob"}, "No VAD output"},
      {"no hidden state", {.hiddenOutput = false}, "No new hidden state output"},
      {"no cell state", {.cellOutput = false}, "No new cell state output"},
  };
  // Each case writes its model into its own numbered subfolder. An output named Final_VAD_OUTPUT_0
  // is still taken as the probability, but speech_prob is not. Each missing output fails with
  // modelProcessingFailed and its own message after the "Model processing failed: " prefix.
  int n = 0;
  for (const auto& c : cases) {
    ScriptedSileroModel model(dir / std::to_string(n++), c.options);
    VadManager manager(VadConfig::defaultConfig(), model.load());
    EXPECT_TRUE(manager.isAvailable());
    if (!c.message) {
      EXPECT_FLOAT_EQ(manager.processChunk(vadChunk(0.25f)).probability, 0.25f) << c.label;
      continue;
    }
    try {
      manager.processChunk(vadChunk(0.5f));
      ADD_FAILURE() << c.label << ": no error";
    } catch (const VadError& e) {
      EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed) << c.label;
      EXPECT_EQ(e.message(), c.message) << c.label;
      EXPECT_EQ(std::string(e.what()), std::string("Model processing failed: ") + c.message) << c.label;
    }
  }
}
