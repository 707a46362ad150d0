/*
 * Exercises offline speaker-embedding extraction: PLDA projection batching and checks, how the
 * extractor reads its models' input shapes, window placement in the audio, per-speaker frame
 * weights, mask-similarity reuse, span embedding, batched prediction and profiling output.
 * ScriptedStack builds filter-bank, embedding and PLDA models whose outputs encode their inputs,
 * so each result can be traced back to its window and weights. run() sends chunks through a closed
 * Channel into extractEmbeddings. The scripted callbacks record into vectors shared with the test
 * body under one mutex, and the profiling test collects standard-error lines in a function-local
 * static list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numeric>
#include <vector>

#include "Platform/NeuralRuntime/BatchPrediction.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "tests/Sonalith/Diarizer/LogCapture.hpp"
#include "tests/Sonalith/Diarizer/Offline/OfflineTestModels.hpp"
#include "tests/support/ScriptedModels.hpp"

using namespace sonalith;
using namespace parlune::testing;
constexpr auto F32 = platform::MultiArrayDataType::Float32;

namespace {

// Loads the PLDA model from the repository directory, for tests that need the real network rather
// than a scripted one.
std::shared_ptr<platform::Model> realPlda() { return loadOfflineModel(offlineRepoDir() / "PldaRho.mlmodelc"); }

// Scripted filter bank and embedding for a 160-sample window and `weightFrames` weights: the
// features are the window's first sample; the embedding is 256 values, the first holding the
// weights' sum and the second the feature. Every call is recorded.
struct ScriptedStack {
  // The leading 1..32 dimension of the audio shape is the batch range the scripted filter bank
  // declares, which the 32-window batches in the tests below fit into.
  explicit ScriptedStack(int weightFrames = 4, const std::string& audioShape = "1..32x1x160")
      : fbank(dir / "FBank.mlmodelc", {.inputs = {{"audio", F32, audioShape}}, .outputs = {{"fbank_features", F32, "1..32x1x1"}}},
              [this](const platform::ScriptedCall& call) {
                const auto& audio = call.inputs.at("audio");
                const auto n = audio.shape()[0];
                std::vector<float> first;
                const auto values = audio.toFloats();
                // Picks the first sample of each window in the batch; with n = 2 and 320 values,
                // rows take indices 0 and 160.
                for (int64_t i = 0; i < n; ++i) first.push_back(values[static_cast<std::size_t>(i * audio.count() / n)]);
                // The recorded vectors are read by the test body, so every callback writes them
                // under the shared lock.
                std::lock_guard lock(mutex);
                fbankBatches.push_back(n);
                fbankInputs.push_back(values);
                return ScriptedModel::Outputs{{"fbank_features", arrayOf({n, 1, 1}, first)}};
              }),
        embedding(dir / "Embedding.mlmodelc",
                  {.inputs = {{"fbank_features", F32, "1x1x1"}, {"weights", F32, "1x" + std::to_string(weightFrames)}},
                   .outputs = {{"embedding", F32, "1x256"}}},
                  [this](const platform::ScriptedCall& call) {
                    const auto weights = call.inputs.at("weights").toFloats();
                    std::vector<float> e(256, 0.0f);
                    // The weights' sum goes into slot 0, which the PLDA callback copies into rho,
                    // letting a test match each rho row to its own embedding.
                    e[0] = std::accumulate(weights.begin(), weights.end(), 0.0f);
                    e[1] = call.inputs.at("fbank_features").toFloats()[0];
                    std::lock_guard lock(mutex);
                    embeddingWeights.push_back(weights);
                    return ScriptedModel::Outputs{{"embedding", arrayOf({1, 256}, e)}};
                  }),
        plda(dir / "PldaRho.mlmodelc", {.inputs = {{"embeddings", F32, "1..32x256"}}, .outputs = {{"rho", F32, "1..32x128"}}},
             [this](const platform::ScriptedCall& call) {
               const auto& e = call.inputs.at("embeddings");
               const auto n = e.shape()[0];
               const auto values = e.toFloats();
               std::vector<float> rho(static_cast<std::size_t>(n * 128), 0.0f);
               // Row i of rho gets the first value of embedding row i and zeros elsewhere, so
               // ordering errors between embeddings and projections show up.
               for (int64_t i = 0; i < n; ++i) rho[i * 128] = values[i * 256];
               std::lock_guard lock(mutex);
               pldaBatches.push_back(n);
               return ScriptedModel::Outputs{{"rho", arrayOf({n, 128}, rho)}};
             }) {}

  OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config) {
    // The PLDA step gets psi {1.0} and the scripted PLDA model.
    return OfflineEmbeddingExtractor(fbank.load(), embedding.load(), PLDATransform(plda.load(), {1.0}), config);
  }

  // Members initialize in declaration order, so dir, mutex and the recording vectors exist before
  // the three models are built from them; the models must stay declared last.
  TempDir dir{"offline-emb"};
  std::mutex mutex;
  std::vector<int64_t> fbankBatches, pldaBatches;
  std::vector<std::vector<float>> fbankInputs, embeddingWeights;
  ScriptedModel fbank, embedding, plda;
};


// A chunk of `frames` rows in which slot s is active where `active(f, s)`.
SegmentationChunk chunkOf(int64_t index, int64_t frames, const std::function<bool(int64_t, int64_t)>& active,
                          double offset = -1, double frameDuration = 0.0025) {
  SegmentationChunk chunk;
  chunk.chunkIndex = index;
  // A negative offset means "derive it": chunk 2 starts at 0.005 s.
  chunk.chunkOffsetSeconds = offset < 0 ? 0.0025 * static_cast<double>(index) : offset;
  chunk.frameDuration = frameDuration;
  // Three speaker slots per frame, each weight either 1 or 0.
  chunk.speakerWeights = FrameRows(frames, 3);
  for (int64_t f = 0; f < frames; ++f)
    for (int64_t s = 0; s < 3; ++s) chunk.speakerWeights.row(f)[static_cast<std::size_t>(s)] = active(f, s) ? 1.0f : 0.0f;
  return chunk;
}

std::vector<TimedEmbedding> run(const OfflineEmbeddingExtractor& extractor, const std::vector<SegmentationChunk>& chunks,
                                const std::vector<float>& audio) {
  Channel<SegmentationChunk> stream;
  for (const auto& c : chunks) stream.send(c);
  // Closing after sending marks the end of the stream, so extractEmbeddings stops after the last
  // queued chunk.
  stream.close();
  return extractor.extractEmbeddings(ArrayAudioSampleSource(audio), stream);
}


}  // namespace

TEST(PLDATransform, BatchesLengthsAndOutputs) {
  TempDir dir("offline-plda");
  std::vector<int64_t> batches;
  ScriptedModel counted(dir / "P.mlmodelc", {.inputs = {{"embeddings", F32, "1..32x256"}}, .outputs = {{"rho", F32, "1..32x128"}}},
                        [&](const platform::ScriptedCall& call) {
                          const auto n = call.inputs.at("embeddings").shape()[0];
                          batches.push_back(n);
                          return ScriptedModel::Outputs{{"rho", arrayOf({n, 128}, std::vector<float>(n * 128, 1.0f))}};
                        });
  const PLDATransform plda(counted.load(), {});
  struct Case {
    std::size_t count;
    std::vector<int64_t> calls;  // warm-up first
  } cases[] = {{0, {}}, {33, {1, 32, 1}}, {64, {1, 32, 32}}};
  for (const auto& c : cases) {
    batches.clear();
    EXPECT_EQ(plda.transform(std::vector<std::vector<float>>(c.count, std::vector<float>(256, 0.5f))).size(), c.count);
    EXPECT_EQ(batches, c.calls) << c.count;
  }
  batches.clear();
  std::vector<std::vector<float>> bad(40, std::vector<float>(256, 0.0f));
  // One 255-long row among 40 must fail the whole batch with its length named.
  bad[35].resize(255);
  EXPECT_EQ(offlineFailure([&] { plda.transform(bad); }), "Invalid configuration: Expected 256-dim embeddings, got 255");
  EXPECT_EQ(offlineFailure([&] { plda.transform(std::vector<float>(300, 0.0f)); }),
            "Invalid configuration: Expected 256-dim embedding, got 300");
  // Both bad inputs were refused before any prediction, warm-up included.
  EXPECT_TRUE(batches.empty());

  // A model variant whose output is not named rho must be reported as missing rho.
  const PLDATransform renamed(loadOfflineModel(offlineDataDir() / "variants/PldaRho-projection.mlmodelc"), {});
  EXPECT_EQ(offlineFailure([&] { renamed.transform(std::vector<float>(256, 0.1f)); }),
            "Processing failed: PldaRho model did not produce rho output");

  ScriptedModel shortRows(dir / "Q.mlmodelc", {.inputs = {{"embeddings", F32, "1..32x256"}}, .outputs = {{"rho", F32, "1..32x128"}}},
                          [](const platform::ScriptedCall&) {
                            return ScriptedModel::Outputs{{"rho", arrayOf({1, 128}, std::vector<float>(128, 1.0f))}};
                          });
  // The model answers one row for three inputs, and the shape mismatch is reported.
  EXPECT_EQ(offlineFailure([&] { PLDATransform(shortRows.load(), {}).transform(std::vector<std::vector<float>>(3, std::vector<float>(256))); }),
            "Processing failed: PldaRho output \"rho\" has shape 1x128, expected 3x128");

  std::vector<double> a(128, 0.5), zero(128, 0.0), shortVector(127, 1.0);
  // A vector scores 1 with itself, 0 against zeros, and a 127-long vector scores 0 even against
  // itself.
  EXPECT_DOUBLE_EQ(plda.score(a, a), 1.0);
  EXPECT_EQ(plda.score(a, zero), 0.0);
  EXPECT_EQ(plda.score(shortVector, shortVector), 0.0);
}

// A PLDA step without its model refuses every embedding, and the extractor refuses such a step,
// both naming the model: before, the projection ran on a missing model and crashed.
TEST(PLDATransform, AStepWithoutItsModelIsRefused) {
  // A null model with psi {1.0, 2.0}: psi is still readable and an empty batch still succeeds.
  const PLDATransform none(nullptr, {1.0, 2.0});
  EXPECT_TRUE(none.transform(std::vector<std::vector<float>>{}).empty());  // nothing to project
  EXPECT_EQ(none.psi(), (std::vector<double>{1.0, 2.0}));
  const std::string refused = "Model not loaded: PldaRho";
  EXPECT_EQ(offlineFailure([&] { none.transform(std::vector<std::vector<float>>(3, std::vector<float>(256))); }),
            refused);
  EXPECT_EQ(offlineFailure([&] { none.transform(std::vector<float>(256, 0.1f)); }), refused);
  EXPECT_EQ(offlineFailure([&] {
              // Building an extractor around the model-less step fails with the same message.
              OfflineEmbeddingExtractor(loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc"),
                                        loadOfflineModel(offlineRepoDir() / "Embedding.mlmodelc"), none,
                                        OfflineDiarizerConfig::defaultConfig());
            }),
            refused);
}

TEST(OfflineEmbeddingExtractor, ConstructionReadsTheModelsFeatures) {
  const auto fbank = loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc");
  const auto embedding = loadOfflineModel(offlineRepoDir() / "Embedding.mlmodelc");
  const PLDATransform plda(realPlda(), {});
  const auto config = OfflineDiarizerConfig::defaultConfig();
  const OfflineEmbeddingExtractor standard(fbank, embedding, plda, config);
  // Input shapes and the 589 weight frames come from the real models' declared inputs.
  EXPECT_EQ(standard.fbankInputShape(), (std::vector<int64_t>{1, 1, 160000}));
  EXPECT_EQ(standard.weightInputShape(), (std::vector<int64_t>{1, 589}));
  EXPECT_EQ(standard.weightFrameCount(), 589);

  struct Case {
    std::string fbank;
    int64_t samples;
  } cases[] = {{"FBank-80000", 80000}, {"FBank-240000", 160000}};
  for (const auto& c : cases) {
    const OfflineEmbeddingExtractor x(loadOfflineModel(offlineDataDir() / ("variants/" + c.fbank + ".mlmodelc")), embedding, plda,
                                      config);
    EXPECT_EQ(x.audioSampleCount(), c.samples) << c.fbank;
  }
  // 240000 declared: 160000 samples placed, the rest of the input stays 0.
  const OfflineEmbeddingExtractor wide(loadOfflineModel(offlineDataDir() / "variants/FBank-240000.mlmodelc"), embedding, plda, config);
  const std::vector<float> ones(200000, 1.0f);
  // 200000 samples are offered to a 240000-wide input; only the first 160000 are copied.
  const auto input = wide.prepareFbankInput(ones.data(), 200000);
  const auto values = input.toFloats();
  EXPECT_EQ(values[159999], 1.0f);
  EXPECT_EQ(values[160000], 0.0f);

  EXPECT_EQ(offlineFailure([&] {
              OfflineEmbeddingExtractor(fbank, loadOfflineModel(offlineDataDir() / "variants/Embedding-noweights.mlmodelc"), plda,
                                        config);
            }),
            "Processing failed: Embedding model missing `weights` multiarray input");
  // The embedding model passed as filter bank lacks an audio input, so construction fails.
  EXPECT_EQ(offlineFailure([&] { OfflineEmbeddingExtractor(embedding, embedding, plda, config); }),
            "Processing failed: FBANK model is missing `audio` multiarray input; required for offline pipeline");

  // Batch size is clamped to 1..32: 0 gives 1, 100 gives 32, 7 stays 7.
  for (auto [batch, limit] : {std::pair{0, 1}, {100, 32}, {7, 7}}) {
    auto c = config;
    c.embedding.batchSize = batch;
    EXPECT_EQ(OfflineEmbeddingExtractor(fbank, embedding, plda, c).modelBatchLimit(), limit);
  }
}

TEST(OfflineEmbeddingExtractor, BatchesOfWindowsAndOfEmbeddingsKeepTheirOrder) {
  // Windows of 4 frames with speakers 0 and 1 each active in two of them.
  const auto windows = [](int64_t count) {
    std::vector<SegmentationChunk> chunks;
    // Speaker 0 speaks frames 0 and 1, speaker 1 frames 2 and 3, speaker 2 never, so each window
    // yields two embeddings.
    for (int64_t c = 0; c < count; ++c) chunks.push_back(chunkOf(c, 4, [](int64_t f, int64_t s) { return s == 0 ? f < 2 : s == 1 && f >= 2; }));
    return chunks;
  };
  ScriptedStack stack;
  const auto extractor = stack.extractor(smallWindow());
  run(extractor, windows(33), ramp(160 * 40));
  // 33 windows: a one-window warm-up, then 32 and 1.
  EXPECT_EQ(stack.fbankBatches, (std::vector<int64_t>{1, 32, 1}));  // warm-up, then 32 + 1

  stack.pldaBatches.clear();
  const auto results = run(extractor, windows(35), ramp(160 * 40));
  ASSERT_EQ(results.size(), 70u);
  // 35 windows give 70 embeddings; each window batch's embeddings go through a transform with its
  // own warm-up, so 64, 64 and 6 embeddings become 1+32+32, 1+32+32... recorded as 1, 32, 1, 32,
  // 1, 6 per call.
  EXPECT_EQ(stack.pldaBatches, (std::vector<int64_t>{1, 32, 1, 32, 1, 6}));  // each call after its warm-up
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& e = results[i];
    EXPECT_EQ(e.chunkIndex, static_cast<int64_t>(i / 2));
    EXPECT_EQ(e.speakerIndex, static_cast<int64_t>(i % 2));
    ASSERT_EQ(e.rho128.size(), 128u);
    EXPECT_EQ(e.rho128[0], e.embedding256[0]);  // the row of its own embedding
    // Chunk c starts at 0.0025c s, 40c samples at the rate these offsets imply, where the ramp
    // holds 40c + 1.
    EXPECT_EQ(e.embedding256[1], static_cast<float>(40 * e.chunkIndex + 1));  // its own window's features
  }
  // Result 0 is chunk 0, speaker 0, frames 0 to 1; the end frame is inclusive.
  EXPECT_EQ(results[0].startFrame, 0);
  EXPECT_EQ(results[0].endFrame, 1);
  // Result 3 is chunk 1, speaker 1: 0.0025 s offset plus frame 2 at 0.0025 s each gives 0.0075 s,
  // and the end is the start of frame 4, 0.0125 s.
  EXPECT_DOUBLE_EQ(results[3].startTime, 0.0025 + 0.005);
  EXPECT_DOUBLE_EQ(results[3].endTime, 0.0025 + 0.01);
}

TEST(OfflineEmbeddingExtractor, WindowStartsAndSkippedChunks) {
  ScriptedStack stack;
  auto config = smallWindow();
  // With one window per batch, fbankInputs[0] is the warm-up and fbankInputs[1] the chunk's own
  // window.
  config.embedding.batchSize = 1;
  const auto extractor = stack.extractor(config);
  const auto everyone = [](int64_t, int64_t s) { return s == 0; };
  struct Case {
    double offset;
    // An infinite or NaN offset falls back to chunk 1 times one 160-sample window, sample 160,
    // whose ramp value is 161.
    std::optional<float> firstSample;  // none: skipped
  } cases[] = {
      {0.00003, 1.0f},      // 0.48 samples: sample 0
      {0.00003125, 2.0f},   // 0.5 samples: sample 1
      {std::numeric_limits<double>::infinity(), 161.0f},  // chunk 1: starts at one window
      {std::numeric_limits<double>::quiet_NaN(), 161.0f},
      {1e300, std::nullopt},  // no representable sample
      {1.0, std::nullopt},    // past the end
  };
  for (const auto& c : cases) {
    stack.fbankInputs.clear();
    auto chunk = chunkOf(1, 4, everyone, 0);
    chunk.chunkOffsetSeconds = c.offset;
    // The second chunk has no frames, so it adds neither an embedding nor a filter-bank call.
    const auto results = run(extractor, {chunk, chunkOf(2, 0, everyone)}, ramp(400));
    ASSERT_EQ(results.size(), c.firstSample ? 1u : 0u) << c.offset;
    ASSERT_EQ(stack.fbankInputs.size(), c.firstSample ? 2u : 1u);
    if (c.firstSample) EXPECT_EQ(stack.fbankInputs[1][0], *c.firstSample) << c.offset;
  }
  // The last window is padded: 400 samples, a window from 320 holds 80 of them.
  stack.fbankInputs.clear();
  // 0.02 s is sample 320; the window holds ramp values 321 to 400 in its first 80 slots and zeros
  // after.
  run(extractor, {chunkOf(0, 4, everyone, 0.02)}, ramp(400));
  EXPECT_EQ(stack.fbankInputs[1][79], 400.0f);
  EXPECT_EQ(stack.fbankInputs[1][80], 0.0f);
}

TEST(OfflineEmbeddingExtractor, SpeakerFrameWeights) {
  // Eight weight frames, so a 100-frame mask must be resampled.
  ScriptedStack stack(8);
  auto config = smallWindow();
  struct Case {
    std::string name;
    int64_t frames;
    std::function<bool(int64_t, int64_t)> active;
    double minSegment;
    bool excludeOverlap;
    std::vector<int64_t> embedded;     // slots that give an embedding
    std::vector<float> slot0Weights;   // frameWeights of slot 0 when embedded
  } cases[] = {
      {"silent slots are empty", 4, [](int64_t f, int64_t s) { return s == 0 && f < 2; }, 0, true, {0}, {1, 1, 0, 0}},
      {"overlap only is empty", 4, [](int64_t f, int64_t s) { return s == 0 || (s == 1 && f >= 2); }, 0, true, {0}, {1, 1, 0, 0}},
      {"overlap kept when off", 4, [](int64_t f, int64_t s) { return s == 0 || (s == 1 && f >= 2); }, 0, false, {0, 1}, {1, 1, 1, 1}},
      {"19 of 100 frames are too few", 100, [](int64_t f, int64_t s) { return s == 0 && f < 19; }, 0, true, {}, {}},
      {"20 of 100 frames are enough", 100, [](int64_t f, int64_t s) { return s == 0 && f >= 80; }, 0, true, {0}, {}},
      // Clean mask of 3 frames below the minimum of 4: the raw mask, overlap included.
      {"short clean mask falls back", 5, [](int64_t f, int64_t s) { return s == 0 || (s == 1 && f >= 3); }, 0.01, true, {0},
       {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    config.embedding.minSegmentDurationSeconds = c.minSegment;
    config.embedding.excludeOverlap = c.excludeOverlap;
    const auto results = run(stack.extractor(config), {chunkOf(0, c.frames, c.active)}, ramp(160));
    std::vector<int64_t> slots;
    for (const auto& e : results) slots.push_back(e.speakerIndex);
    EXPECT_EQ(slots, c.embedded) << c.name;
    if (!c.slot0Weights.empty() && !results.empty()) EXPECT_EQ(results[0].frameWeights, c.slot0Weights) << c.name;
  }
  // 20 of 100 frames: the span is the selected mask's, resampled to the 8 weights.
  config.embedding.minSegmentDurationSeconds = 0;
  // Speaker 0 active from frame 80 to 99 of 100.
  const auto late = run(stack.extractor(config), {chunkOf(0, 100, [](int64_t f, int64_t s) { return s == 0 && f >= 80; })}, ramp(160));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].startFrame, 80);
  EXPECT_EQ(late[0].endFrame, 99);
  EXPECT_EQ(stack.embeddingWeights.back().size(), 8u);
  // Mapped onto 8 weights, the early part of the chunk stays 0 and the last weight is 1.
  EXPECT_EQ(stack.embeddingWeights.back()[0], 0.0f);
  EXPECT_EQ(stack.embeddingWeights.back()[7], 1.0f);
}

TEST(OfflineEmbeddingExtractor, MaskSimilarityReusesWithinABatchOnly) {
  ScriptedStack stack;
  auto config = smallWindow();
  config.embedding.batchSize = 2;
  // With batches of 2, windows 0 and 1 share a batch and window 2 starts the next.
  config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f);
  const auto same = [](int64_t f, int64_t s) { return s == 0 && f < 3; };
  stack.embeddingWeights.clear();
  const auto results = run(stack.extractor(config), {chunkOf(0, 4, same), chunkOf(1, 4, same), chunkOf(2, 4, same)}, ramp(400));
  ASSERT_EQ(results.size(), 3u);
  // Window 2 has the same mask but sits in another batch, so it is embedded again.
  EXPECT_EQ(stack.embeddingWeights.size(), 3u);  // warm-up, window 0, window 2 (window 1 reused)
  EXPECT_EQ(results[1].embedding256, results[0].embedding256);
  EXPECT_EQ(results[1].chunkIndex, 1);
}

TEST(OfflineEmbeddingExtractor, EmbedSpan) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  // Same 160000-sample, 589-frame shapes as the default configuration.
  ScriptedStack wide(589, "1..32x1x160000");
  const auto extractor = wide.extractor(config);
  const ArrayAudioSampleSource audio(std::vector<float>(320000, 0.25f));
  wide.embeddingWeights.clear();
  extractor.embedSpan(audio, 2.0, 7.0);
  const auto& weights = wide.embeddingWeights.back();
  // 5 s of a 10 s window is 294.5 of 589 frames, rounded to 295 weights set from index 0.
  EXPECT_EQ(std::accumulate(weights.begin(), weights.end(), 0.0f), 295.0f);  // 294.5 rounds up
  EXPECT_EQ(weights[294], 1.0f);
  EXPECT_EQ(weights[295], 0.0f);
  extractor.embedSpan(audio, 0, 15);
  // A span longer than the window sets every weight.
  EXPECT_EQ(std::accumulate(wide.embeddingWeights.back().begin(), wide.embeddingWeights.back().end(), 0.0f), 589.0f);
  struct Case {
    double start, end;
    std::string message;
  } cases[] = {
      {2.0, 1.25, "Processing failed: embedSpan: empty span [2.0s, 1.25s)"},
      {std::numeric_limits<double>::quiet_NaN(), 3, "Processing failed: embedSpan: empty span [nans, 3.0s)"},
      {0, 1e300, "Processing failed: embedSpan: empty span [0.0s, 1e+300s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(offlineFailure([&] { extractor.embedSpan(audio, c.start, c.end); }), c.message);
}

TEST(NeuralRuntime, BatchPredictionStacksWhereTheNetworkTakesABatch) {
  const auto plda = realPlda();
  std::vector<platform::DictionaryFeatureProvider> providers;
  for (int i = 0; i < 3; ++i) {
    std::vector<float> e(256, 0.0f);
    e[static_cast<std::size_t>(i)] = 1.0f;
    providers.push_back(features({{"embeddings", arrayOf({1, 256}, e)}}));
  }
  std::vector<const platform::FeatureProvider*> inputs;
  for (const auto& p : providers) inputs.push_back(&p);
  // Three separate one-row inputs go through one batched call on the real PLDA model.
  const auto results = platform::predictions(*plda, inputs);
  ASSERT_EQ(results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(results[i].multiArray("rho")->shape(), (std::vector<int64_t>{1, 128}));
    // Each batched row must equal the single-input prediction for the same embedding.
    EXPECT_EQ(floatsOf(results[i], "rho"), floatsOf(plda->prediction(providers[i]), "rho"));
  }
  // A fixed [1, 1, 160000] input: one call each, in order; one bad input fails the whole batch.
  const auto fbank = loadOfflineModel(offlineRepoDir() / "FBank.mlmodelc");
  const auto a = features({{"audio", arrayOf({1, 1, 160000}, std::vector<float>(160000, 0.0f))}});
  const auto bad = features({{"audio", arrayOf({1, 1, 16}, std::vector<float>(16, 0.0f))}});
  EXPECT_EQ(platform::predictions(*fbank, std::vector<const platform::FeatureProvider*>{&a, &a}).size(), 2u);
  // A 16-sample input among valid ones makes the whole call throw.
  EXPECT_ANY_THROW(platform::predictions(*fbank, std::vector<const platform::FeatureProvider*>{&a, &bad}));
  EXPECT_TRUE(platform::predictions(*fbank, std::vector<const platform::FeatureProvider*>{}).empty());
}

namespace {
std::vector<std::string>& standardErrorLines() {
  // Function-local static, so the plain function pointer handed to LogChannel can reach it.
  static std::vector<std::string> lines;
  return lines;
}
bool captureLine(std::string_view line) {
  standardErrorLines().emplace_back(line);
  // Returning true reports the line as written.
  return true;
}
}  // namespace

TEST(OfflineEmbeddingExtractor, ProfilingLinesAndAnEmptySequence) {
  ScriptedStack stack;
  const auto extractor = stack.extractor(smallWindow());
  sonalith::testing::LogCapture log("OfflineEmbedding");
  // Standard-error output is redirected into standardErrorLines for the rest of this test.
  LogChannel::setStandardErrorWriterForTesting(&captureLine);
  standardErrorLines().clear();
  // An empty stream yields no embeddings, a debug log entry and no profiling line.
  EXPECT_TRUE(run(extractor, {}, ramp(160)).empty());
  EXPECT_TRUE(log.has(LogLevel::debug, "Embedding extractor produced no valid speaker masks"));
  EXPECT_TRUE(standardErrorLines().empty());

  run(extractor, {chunkOf(0, 4, [](int64_t f, int64_t s) { return s == 0 && f < 2; })}, ramp(160));
  // The writer is reset before the assertions, so an early ASSERT return cannot leave it installed
  // for later tests.
  LogChannel::setStandardErrorWriterForTesting(nullptr);
  ASSERT_EQ(standardErrorLines().size(), 1u);
  const auto& line = standardErrorLines()[0];
  // rfind at position 0 checks that the line starts with the profiling prefix.
  EXPECT_EQ(line.rfind("[Profiling] Embedding timings: fbankTotal=", 0), 0u) << line;
  // One window means one filter-bank batch and one PLDA batch, the line ending in a newline.
  EXPECT_NE(line.find("batches(fbank=1, plda=1)\n"), std::string::npos) << line;
}
