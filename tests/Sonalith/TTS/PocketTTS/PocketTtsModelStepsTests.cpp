// The frame step through ONNX Runtime on generated models: voice and text prefill, twenty FlowLM
// steps, seeded flow decoding and the Mimi decoder, on the joint, split, 16-bit and state forms.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFlowDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsTestSupport.hpp"

namespace {

using namespace sonalith;
using namespace sonalith::PocketTtsSynthesizer;
using platform::MultiArray;
namespace fs = std::filesystem;
using Kind = PocketTtsLayerKeys::ModelKind;

// Root of the generated test models.
fs::path models() { return pocket_tts_testing::testdata() / "models"; }

// The optional function name selects one function of a multi-function bundle, as the state tests
// do with "prefill" and "generate".
std::shared_ptr<platform::Model> load(const fs::path& bundle, std::optional<std::string> function = std::nullopt) {
  platform::ModelConfiguration configuration;
  configuration.functionName = std::move(function);
  return platform::Model::load(bundle, configuration);
}

constexpr int kLayers = 6;
// With 3 rows per layer, the voice adds 3 to each layer's checksum.
constexpr int kSeqLen = 3;  // snapshot rows, key element 0 = 1 each

// 32 values: 0.25, 0.5, …, 8.0.
std::vector<float> bos() {
  std::vector<float> values(32);
  for (int i = 0; i < 32; ++i) values[i] = 0.25f * static_cast<float>(i + 1);
  return values;
}

// Row r: element 0 = 2 + r (the checksum), element 1 = the step the row names for end of speech.
std::vector<std::vector<float>> textRows(int count, float eosAt) {
  // Rows are 1024 wide. Only row 0 carries the end-of-speech step; the others carry -1, which
  // matches no position.
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < count; ++r) {
    std::vector<float> row(1024, 0.0f);
    row[0] = static_cast<float>(2 + r);
    row[1] = r == 0 ? eosAt : -1.0f;
    rows.push_back(row);
  }
  return rows;
}

// Each layer holds seqLen × 2048 floats. Element 0 of each of the first seqLen rows of 1024 is set
// to 1 and the rest stays zero. The offset equals seqLen, so a restore continues after the voice.
PocketTtsVoiceCacheSnapshot snapshot(int layers, int seqLen) {
  PocketTtsVoiceCacheSnapshot s;
  s.cacheSeqLen = seqLen;
  for (int i = 0; i < layers; ++i) {
    PocketTtsVoiceCacheSnapshot::LayerCache layer;
    layer.cache.assign(static_cast<std::size_t>(seqLen) * 2048, 0.0f);
    for (int p = 0; p < seqLen; ++p) layer.cache[static_cast<std::size_t>(p) * 1024] = 1.0f;
    layer.offset = seqLen;
    s.layers.push_back(layer);
  }
  return s;
}

struct Frame {
  std::vector<float> latent;
  bool eos = false;
};

// What the generated functions give: latent = [position, checksum, fed sequence] + noise.
std::vector<Frame> predictedFrames(int startPosition, float checksum, float eosAt, uint64_t seed, int steps,
                                   bool halfOutput) {
  // Mirrors the generated models. The latent of step k is [position, checksum, first 30 values fed
  // in] plus frameNoise drawn from the same seed in the same order. Only the frame whose position
  // equals eosAt is flagged. With halfOutput, the head is rounded through fp16 before the noise is
  // added.
  SeededRNG rng(seed);
  std::vector<Frame> frames;
  std::vector<float> fed = bos();
  auto round = [&](float v) { return halfOutput ? platform::halfToFloat(platform::floatToHalf(v)) : v; };
  for (int k = 0; k < steps; ++k) {
    const float position = static_cast<float>(startPosition + k);
    const auto noise = frameNoise(rng, 0.7f);
    std::vector<float> head{round(position), round(checksum)};
    for (int j = 0; j < 30; ++j) head.push_back(round(fed[j]));
    Frame frame;
    for (int j = 0; j < 32; ++j) frame.latent.push_back(head[j] + noise[j]);
    frame.eos = position == eosAt;
    frames.push_back(frame);
    // Each later step is fed the previous latent, as the loops under test do.
    fed = frame.latent;
  }
  return frames;
}

// Latents must match exactly, with no tolerance. ASSERT on the size returns before any
// out-of-range indexing.
void expectFrames(const std::vector<Frame>& actual, const std::vector<Frame>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_EQ(actual[k].latent, expected[k].latent) << "frame " << k;
    EXPECT_EQ(actual[k].eos, expected[k].eos) << "frame " << k;
  }
}

// split layouts use fixed ANE key names and begin from a bos-latent sequence; half layouts compare
// against fp16-rounded heads.
struct Layout {
  const char* name;
  const char* prefill;
  const char* step;
  bool split;
  bool half;
};

class StatelessSteps : public ::testing::TestWithParam<Layout> {};

TEST_P(StatelessSteps, VoiceAndChunkPrefillThenTwentyStepsGiveThePredictedFrames) {
  const Layout& layout = GetParam();
  const fs::path base = models() / "layers6";
  auto prefillModel = load(base / layout.prefill);
  auto stepModel = load(base / layout.step);
  auto flow = load(models() / "flow_decoder_fused.mlmodelc");
  auto mimi = load(models() / "mimi_decoder.mlmodelc");
  // Non-split models have their keys discovered from the model itself, under the given prefix.
  const auto prefillKeys = layout.split ? PocketTtsLayerKeys::aneKeys(kLayers, Kind::conditioner)
                                        : PocketTtsLayerKeys::discover(*prefillModel, Kind::conditioner, kLayers, "cond_prefill");
  const auto stepKeys = layout.split ? PocketTtsLayerKeys::aneKeys(kLayers, Kind::flowLM)
                                     : PocketTtsLayerKeys::discover(*stepModel, Kind::flowLM, kLayers, "flowlm_step");
  const auto mimiKeys = PocketTtsMimiKeys::discover(*mimi);

  PocketTtsVoiceData voice;
  voice.cacheSnapshot = snapshot(kLayers, kSeqLen);
  const int textCount = 4;
  const float eosAt = 12;
  // Fast prefill: the step model stands in for the per-token model, which this path never calls.
  KVCacheState state = prefillKVCache(voice, textRows(textCount, eosAt), std::nullopt, *stepModel, stepKeys,
                                      prefillModel.get(), prefillKeys, true);
  // 3 voice rows plus 4 text rows give position 7.
  ASSERT_EQ(kvCachePosition(state), kSeqLen + textCount);

  const uint64_t seed = 42;
  // One generator feeds flowDecode across all 20 frames; predictedFrames replays the same seed.
  SeededRNG rng(seed);
  MimiState mimiState = loadMimiInitialState(models() / "pack", mimiKeys);
  const MultiArray bosEmb = createBosEmbedding(bos());
  // split starts from the bos latent as a sequence; the other layouts start from a NaN sequence.
  MultiArray sequence = layout.split ? createSequenceFromLatent(bos()) : createNaNSequence();
  std::vector<Frame> frames;
  for (int k = 0; k < 20; ++k) {
    auto [transformerOut, logit] = runFlowLMStep(sequence, bosEmb, state, *stepModel, stepKeys);
    Frame frame;
    frame.latent = flowDecode(transformerOut, 0.7f, *flow, rng);
    // Strictly greater, matching the loop's rule that exactly -4 is no end.
    frame.eos = logit > PocketTtsConstants::eosThreshold;
    const auto audio = runMimiDecoder(frame.latent, mimiState, *mimi, mimiKeys);
    // 1920 samples per frame. The generated decoder echoes the latent in the first 32 samples and
    // puts a frame counter at sample 32, which begins at 5 from the pack's initial state.
    ASSERT_EQ(audio.size(), 1920u);
    EXPECT_EQ(std::vector<float>(audio.begin(), audio.begin() + 32), frame.latent);
    EXPECT_EQ(audio[32], 5.0f + static_cast<float>(k)) << "the frame counter carried in the codec state";
    frames.push_back(frame);
    // The new latent becomes the next step's input.
    sequence = createSequenceFromLatent(frame.latent);
  }
  // Per layer: 3 voice rows of 1 plus text rows 2 + 3 + 4 + 5 make 17, so six layers give 102.
  const float checksum = static_cast<float>(kLayers * (kSeqLen + (2 + 3 + 4 + 5)));
  expectFrames(frames, predictedFrames(kSeqLen + textCount, checksum, eosAt, seed, 20, layout.half));
  // One cache slot per step: 7 + 20 = 27.
  EXPECT_EQ(kvCachePosition(state), kSeqLen + textCount + 20);
}

// Each layout's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Layouts, StatelessSteps,
                         ::testing::Values(Layout{"joint", "cond_prefill.mlmodelc", "flowlm_step.mlmodelc", false, false},
                                           Layout{"split", "cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc", true, false},
                                           Layout{"half", "cond_prefill_fp16.mlmodelc", "flowlm_step_fp16.mlmodelc", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fed one token at a time: the bos row (6), the two prompt rows (7, 8), then the two text rows (2,
// 3). That makes position 5 and leaves slot 5 at zero.
TEST(StatelessSteps, ClonedVoiceByTokenStepsFillsTheCacheInOrder) {
  const fs::path base = models() / "layers6";
  auto condStep = load(base / "cond_step.mlmodelc");
  const auto keys = PocketTtsLayerKeys::discover(*condStep, Kind::conditioner, kLayers, "cond_step");
  PocketTtsVoiceData voice;
  voice.promptLength = 2;
  // Two prompt rows of 1024; row r starts at r × 1024.
  voice.audioPrompt.assign(2048, 0.0f);
  voice.audioPrompt[0] = 7;
  voice.audioPrompt[1024] = 8;
  std::vector<float> bosRow(1024, 0.0f);
  bosRow[0] = 6;
  KVCacheState state = prefillKVCache(voice, textRows(2, -1), bosRow, *condStep, keys, nullptr, std::nullopt, false);
  EXPECT_EQ(kvCachePosition(state), 5);
  const auto keysOfLayer = readFloats(state.caches[kLayers - 1]);
  for (int slot = 0; slot < 6; ++slot)
    EXPECT_EQ(keysOfLayer[static_cast<std::size_t>(slot) * 1024], (std::vector<float>{6, 7, 8, 2, 3, 0}[slot])) << slot;
  // Values land in the second block too.
  EXPECT_EQ(keysOfLayer[512 * 1024 + 1024], 7.0f);
}

// With no prompt rows, no bos row is needed: 3 text rows give position 3, and layer 0's first key
// is text row 0, that is, 2.
TEST(StatelessSteps, ClonedVoiceOfNoPromptRowsNeedsNoBosBeforeVoice) {
  auto condPrefill = load(models() / "layers6" / "cond_prefill.mlmodelc");
  const auto keys = PocketTtsLayerKeys::discover(*condPrefill, Kind::conditioner, kLayers, "cond_prefill");
  PocketTtsVoiceData voice;
  KVCacheState state = prefillKVCache(voice, textRows(3, -1), std::nullopt, *condPrefill, keys, condPrefill.get(), keys, true);
  EXPECT_EQ(kvCachePosition(state), 3);
  EXPECT_EQ(readFloats(state.caches[0], 1)[0], 2.0f);
  voice.promptLength = 1;
  voice.audioPrompt.assign(1024, 0.0f);
  try {
    // Even with no text, one prompt row without a bos row is refused.
    prefillKVCache(voice, {}, std::nullopt, *condPrefill, keys, condPrefill.get(), keys, true);
    FAIL();
  } catch (const PocketTTSError& e) {
    EXPECT_NE(std::string(e.what()).find("requires bos_before_voice"), std::string::npos) << e.what();
  }
}

TEST(StatelessSteps, PrefillOf300TokensMakesTwoCallsAfterOneCheck) {
  auto condPrefill = load(models() / "layers6" / "cond_prefill.mlmodelc");
  const auto keys = PocketTtsLayerKeys::discover(*condPrefill, Kind::conditioner, kLayers, "cond_prefill");
  KVCacheState state = emptyKVCacheState(kLayers, false);
  std::vector<float> flat(300 * 1024, 0.0f);
  // Element 0 of row r is r + 1, so a cache slot shows which row filled it.
  for (int r = 0; r < 300; ++r) flat[static_cast<std::size_t>(r) * 1024] = static_cast<float>(r + 1);
  // Only 299 rows given: the last stays zero.
  flat.resize(299 * 1024);
  // The count says 300 but only 299 rows are given, so row 299 reads as zero. Rows 255 and 256
  // check the seam between the two calls.
  runCondPrefill(flat, 300, state, *condPrefill, keys);
  EXPECT_EQ(kvCachePosition(state), 300);
  const auto cache = readFloats(state.caches[2]);
  EXPECT_EQ(cache[255 * 1024], 256.0f);
  EXPECT_EQ(cache[256 * 1024], 257.0f);
  EXPECT_EQ(cache[298 * 1024], 299.0f);
  EXPECT_EQ(cache[299 * 1024], 0.0f);
  // 300 + 213 = 513 exceeds the capacity of 512. The call throws and leaves the cache at 300.
  EXPECT_THROW(runCondPrefill(flat, 213, state, *condPrefill, keys), PocketTTSError);
  EXPECT_EQ(kvCachePosition(state), 300) << "refused before any call";
}

// A 24-layer set through one prefill and a step: discovery sorts layers 10 and up numerically.
TEST(StatelessSteps, TwentyFourLayersStepThrough) {
  const fs::path base = models() / "layers24";
  auto prefillModel = load(base / "cond_prefill.mlmodelc");
  auto stepModel = load(base / "flowlm_step.mlmodelc");
  const auto prefillKeys = PocketTtsLayerKeys::discover(*prefillModel, Kind::conditioner, 24, "cond_prefill");
  const auto stepKeys = PocketTtsLayerKeys::discover(*stepModel, Kind::flowLM, 24, "flowlm_step");
  // Discovery sorts numerically, so index 10 is not the string-sorted neighbour of index 1.
  EXPECT_EQ(stepKeys.cacheKeys[10], "new_cache_21_out");
  EXPECT_EQ(stepKeys.positionKeys[10], "var_pos_11");
  PocketTtsVoiceData voice;
  KVCacheState state = prefillKVCache(voice, textRows(2, 2), std::nullopt, *stepModel, stepKeys, prefillModel.get(),
                                      prefillKeys, true);
  auto [out, logit] = runFlowLMStep(createNaNSequence(), createBosEmbedding(bos()), state, *stepModel, stepKeys);
  const auto values = readFloats(out, 3);
  // Position 2 after two text rows, checksum 24 layers × (2 + 3) = 120, and the first bos value
  // 0.25. The logit passes because row 0 names step 2.
  EXPECT_EQ(values, (std::vector<float>{2, 24 * 5, 0.25f}));
  EXPECT_GT(logit, PocketTtsConstants::eosThreshold);
}

TEST(FlowDecoder, AnOutputOfAnotherNameStillDecodes) {
  auto renamed = load(models() / "flow_decoder_renamed.mlmodelc");
  MultiArray tout({1, 1, 1024}, platform::MultiArrayDataType::Float16);
  // Element i holds i, so at temperature 0 the latent must equal the first 32 inputs.
  for (int i = 0; i < 32; ++i) tout.setValue(i, i);
  SeededRNG rng(7);
  const auto latent = flowDecode(tout, 0.0f, *renamed, rng);
  ASSERT_EQ(latent.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(latent[i], static_cast<float>(i));
  SeededRNG fresh(7);
  for (int i = 0; i < 64; ++i) fresh.next();
  // Temperature 0 still draws 64 values per frame, so the generator stays in step with a nonzero
  // temperature.
  EXPECT_EQ(rng.state(), fresh.state()) << "temperature 0 still draws the frame's 64 values";
  MultiArray shortOut({1, 1, 1000}, platform::MultiArrayDataType::Float32);
  // An input only 1000 wide is refused.
  EXPECT_THROW(flowDecode(shortOut, 0.7f, *renamed, rng), PocketTTSError);
}

class StateModelSteps : public ::testing::TestWithParam<const char*> {};

TEST_P(StateModelSteps, SnapshotRestoredThenChunkPrefillAndTwentyFramesGiveThePredictedFrames) {
  const fs::path bundle = models() / "layers6" / GetParam();
  // Both engine models come from functions of the same bundle.
  PocketTtsStateEngine engine({load(bundle, "prefill"), load(bundle, "generate")}, kLayers);
  const auto voice = PocketTtsStateEngine::fp16Snapshot(snapshot(kLayers, kSeqLen), kLayers);
  auto mimi = load(models() / "mimi_decoder.mlmodelc");
  const auto mimiKeys = PocketTtsMimiKeys::discover(*mimi);
  const float eosAt = 9;
  // Two chunks from one engine: reset restores the voice, so the second chunk must repeat the
  // first chunk's frames exactly.
  for (int chunk = 0; chunk < 2; ++chunk) {
    engine.reset(voice);
    std::vector<float> flat;
    for (const auto& row : textRows(4, eosAt)) flat.insert(flat.end(), row.begin(), row.end());
    engine.prefill(flat, 4);
    ASSERT_EQ(engine.position(), kSeqLen + 4);
    SeededRNG rng(0);
    // A folder that does not exist leaves the Mimi counter starting at zero.
    MimiState mimiState = loadMimiInitialState(models() / "no-such-pack", mimiKeys);
    std::vector<float> sequence = bos();
    std::vector<Frame> frames;
    for (int k = 0; k < 20; ++k) {
      // Here the test draws the noise and passes it in, in the same order predictedFrames uses
      // with seed 0.
      const auto noise = frameNoise(rng, 0.7f);
      auto result = engine.generateFrame(sequence, noise);
      frames.push_back({result.latent, result.eosLogit > PocketTtsConstants::eosThreshold});
      const auto audio = runMimiDecoder(result.latent, mimiState, *mimi, mimiKeys);
      EXPECT_EQ(audio[32], static_cast<float>(k)) << "no init folder: the counter starts at zero";
      sequence = result.latent;
    }
    const float checksum = static_cast<float>(kLayers * (kSeqLen + (2 + 3 + 4 + 5)));
    expectFrames(frames, predictedFrames(kSeqLen + 4, checksum, eosAt, 0, 20, false));
  }
}

INSTANTIATE_TEST_SUITE_P(Bundles, StateModelSteps,
                         ::testing::Values("pocket_state.mlmodelc", "pocket_state_no_position.mlmodelc"));

TEST(StateEngine, ClonedVoiceCapturedAndPositionBounds) {
  const fs::path bundle = models() / "layers6" / "pocket_state.mlmodelc";
  PocketTtsStateEngine engine({load(bundle, "prefill"), load(bundle, "generate")}, kLayers);
  // An empty prefill leaves the position at 0.
  engine.prefill({}, 0);
  EXPECT_EQ(engine.position(), 0.0f);
  std::vector<float> flat(2 * 1024, 0.0f);
  flat[0] = 3;
  flat[1024] = 4;
  engine.resetToZero();
  engine.prefill(flat, 2);
  // After two rows, layer 5's key row 1 holds 4 and layer 0's value row 0 holds 3, stored as fp16.
  const auto captured = engine.captureSnapshot();
  EXPECT_EQ(captured.position, 2.0f);
  EXPECT_EQ(platform::halfToFloat(captured.kBuffers[5][1024]), 4.0f);
  EXPECT_EQ(platform::halfToFloat(captured.vBuffers[0][0]), 3.0f);

  auto at511 = captured;
  // From 511, one frame reaches the capacity of 512. The next frame is refused and the position
  // stays put.
  at511.position = 511;
  engine.reset(at511);
  const std::vector<float> zeros(32, 0.0f);
  engine.generateFrame(zeros, zeros);
  EXPECT_EQ(engine.position(), 512.0f);
  EXPECT_THROW(engine.generateFrame(zeros, zeros), PocketTTSError);
  EXPECT_EQ(engine.position(), 512.0f);
  // A sequence of 31 values instead of 32 is refused.
  EXPECT_THROW(engine.generateFrame(std::vector<float>(31, 0.0f), zeros), PocketTTSError);
}

}  // namespace
