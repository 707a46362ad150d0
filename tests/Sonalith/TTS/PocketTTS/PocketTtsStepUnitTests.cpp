// Discovery over model descriptions, the seeded noise against the generator's reference, the cache
// operations, input sequences, the Mimi state and the state engine's buffer checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <concepts>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFlowDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsMimiDecoder.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"
#include "tests/Sonalith/TTS/PocketTTS/PocketTtsTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using namespace sonalith::PocketTtsSynthesizer;
using platform::MultiArray;
using platform::MultiArrayDataType;
namespace fs = std::filesystem;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = std::vector<int64_t>;

// The generated models and reference files used by these unit tests.
fs::path models() { return pocket_tts_testing::testdata() / "models"; }

// Builds an output or input description with a name and a fixed shape. Discovery reads only these
// two fields here.
platform::FeatureDescription feature(std::string name, Shape shape) {
  platform::FeatureDescription f;
  f.name = std::move(name);
  f.multiArrayConstraint.shapeConstraint = platform::ShapeConstraint::fixedShape(std::move(shape));
  return f;
}

// The cache shape used in these tests: a key block and a value block of 512 positions × 16 × 64,
// which is 1024 floats per position.
const Shape kCache{2, 1, 512, 16, 64};

// Builds a description with outputs only, which is what layer-key discovery reads.
platform::ModelDescription outputs(std::vector<platform::FeatureDescription> features) {
  platform::ModelDescription d;
  d.outputs = std::move(features);
  return d;
}

// Returns the PocketTTSError detail, or the what() of any other std::exception, or "no failure".
// This lets one comparison check both the message and that something was thrown.
template <class F>
std::string failure(F f) {
  try {
    f();
  } catch (const PocketTTSError& e) {
    return e.detail();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// --- discovery

TEST(LayerKeyDiscovery, OrdersCachesByLayerIndexThenName) {
  // Four cache outputs in shuffled order, with four position outputs. Asking for 2 layers fails on
  // the count, and asking for 4 sorts the caches by their layer number.
  auto d = outputs({feature("new_cache_4_x", kCache), feature("new_cache_2_x", kCache), feature("new_cache_1_x", kCache),
                    feature("new_cache_3_x", kCache), feature("p_1", {1}), feature("p_2", {1}), feature("p_3", {1}),
                    feature("p_4", {1})});
  EXPECT_EQ(failure([&] { PocketTtsLayerKeys::discover(d, Kind::conditioner, 2, "cond_prefill"); }),
            "PocketTTS layer-key discovery on cond_prefill: expected 2 cache outputs, found 4");
  const auto keys = PocketTtsLayerKeys::discover(d, Kind::conditioner, 4, "cond_prefill");
  EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_x", "new_cache_2_x", "new_cache_3_x", "new_cache_4_x"}));
}

// d has three caches and four positions, and d4 adds new_cache_1_a to make four of each. In the
// expected order new_cache_5 and zz_cache come after the _a names, and the position names sort by
// value, so pos_10 follows pos_2. The unnumbered pos sorts last.
TEST(LayerKeyDiscovery, UnnumberedNamesSortLastAndPositionsNumerically) {
  auto d = outputs({feature("zz_cache", kCache), feature("new_cache_5", kCache), feature("new_cache_9_a", kCache),
                    feature("pos", {1}), feature("pos_10", {1}), feature("pos_2", {1}), feature("pos_1", {1}),
                    feature("hidden", {1, 1, 1024}), feature("other", {1, 2})});
  auto d4 = d;
  d4.outputs.push_back(feature("new_cache_1_a", kCache));
  const auto keys = PocketTtsLayerKeys::discover(d4, Kind::conditioner, 4, "cond_prefill");
  EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_a", "new_cache_9_a", "new_cache_5", "zz_cache"}));
  EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"pos_1", "pos_2", "pos_10", "pos"}));
  // A conditioner's keys leave the flowLM-only fields empty.
  EXPECT_FALSE(keys.transformerOut) << "a conditioner never names a transformer output";
  EXPECT_FALSE(keys.vCacheKeys);
  // Discovery on d asks for 3 layers. The cache count matches, but the four positions do not, and
  // the message reports both counts.
  EXPECT_EQ(failure([&] { PocketTtsLayerKeys::discover(d, Kind::conditioner, 3, "c"); }),
            "PocketTTS layer-key discovery on c: 3 cache outputs but 4 position outputs");
}

// flowLM needs a [1, 1, 1024] transformer output and a [1, 1, 1] EOS output. With two candidates
// for each, the name that sorts first wins: hidden_a and eos_y.
TEST(LayerKeyDiscovery, FlowLMOutputsAndDuplicates) {
  auto d = outputs({feature("new_cache_1_a", kCache), feature("p0", {1}), feature("hidden_b", {1, 1, 1024}),
                    feature("hidden_a", {1, 1, 1024})});
  // Without an EOS output, discovery fails and names which of the two outputs it found.
  EXPECT_EQ(failure([&] { PocketTtsLayerKeys::discover(d, Kind::flowLM, 1, "flowlm_step"); }),
            "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
  d.outputs.push_back(feature("eos_z", {1, 1, 1}));
  d.outputs.push_back(feature("eos_y", {1, 1, 1}));
  const auto keys = PocketTtsLayerKeys::discover(d, Kind::flowLM, 1, "flowlm_step");
  EXPECT_EQ(keys.transformerOut, "hidden_a");
  EXPECT_EQ(keys.eosLogit, "eos_y");
}

// Neural-engine keys are built from fixed names with the layer index 0 to n − 1. flowLM gets split
// key and value lists.
TEST(LayerKeyDiscovery, NeuralEngineNamesAndTrailingNumbers) {
  const auto keys = PocketTtsLayerKeys::aneKeys(6, Kind::flowLM);
  EXPECT_EQ(keys.cacheKeys.front(), "new_k_cache0");
  EXPECT_EQ(keys.vCacheKeys->back(), "new_v_cache5");
  EXPECT_EQ(keys.positionKeys[3], "new_position3");
  EXPECT_EQ(keys.transformerOut, "transformer_out");
  EXPECT_EQ(keys.eosLogit, "is_eos");
  // A conditioner with zero layers still has an empty value list, and a conditioner has no EOS
  // key.
  EXPECT_TRUE(PocketTtsLayerKeys::aneKeys(0, Kind::conditioner).vCacheKeys->empty());
  EXPECT_FALSE(PocketTtsLayerKeys::aneKeys(2, Kind::conditioner).eosLogit);
  // trailingNumber parses the digits at the end of a name. A name without such digits, or with a
  // number too large to hold, gives nullopt.
  EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_1234"), 1234);
  EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("var_x"), std::nullopt);
  EXPECT_EQ(PocketTtsLayerKeys::trailingNumber("v99999999999999999999"), std::nullopt);
}

// Every test decoder takes the [1, 32] latent as its first input, ahead of the state inputs.
platform::ModelDescription mimi(std::vector<platform::FeatureDescription> in, std::vector<platform::FeatureDescription> out) {
  platform::ModelDescription d;
  d.inputs = std::move(in);
  d.inputs.insert(d.inputs.begin(), feature("latent", {1, 32}));
  d.outputs = std::move(out);
  return d;
}

// State inputs are paired with outputs. Outputs named like an input pair by name even when their
// shapes differ ({7}, {9}). Otherwise outputs pair by shape in trailing-number order, so conv0
// takes var_90 and conv1 takes var_120.
TEST(MimiKeyDiscovery, PairsByShapeAndTrailingNumber) {
  struct Case {
    const char* name;
    platform::ModelDescription description;
    std::vector<PocketTtsMimiKeys::StatePair> mapping;
    std::string error;
  };
  // This shape is shared by the state inputs and their candidate outputs.
  const Shape s{1, 8, 2};
  const std::vector<Case> cases{
      {"by trailing number",
       mimi({feature("res0_conv1_prev", s), feature("res0_conv0_prev", s), feature("extra_state", {3})},
            {feature("audio", {1, 1, 1920}), feature("var_120", s), feature("var_90", s)}),
       {{"res0_conv0_prev", "var_90"}, {"res0_conv1_prev", "var_120"}},
       ""},
      {"named like their inputs",
       mimi({feature("conv0_prev", s), feature("attn0_offset", {1})},
            {feature("attn0_offset", {7}), feature("conv0_prev", {9}), feature("audio", {1, 1, 1920})}),
       {{"attn0_offset", "attn0_offset"}, {"conv0_prev", "conv0_prev"}},
       ""},
      {"no pairs", mimi({}, {feature("audio", {1, 1, 1920})}), {}, ""},
      {"no candidate", mimi({feature("conv0_prev", s)}, {feature("audio", {1, 1, 1920}), feature("x", {1})}), {},
       "PocketTTS Mimi decoder: no output of shape [1, 8, 2] for state input 'conv0_prev'"},
      {"no audio", mimi({}, {feature("audio", {1, 1920})}), {},
       "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      // Error cases check the message only: a state input with no output of its shape, or an audio
      // output of [1, 1920] rather than [1, 1, 1920].
      EXPECT_EQ(failure([&] { PocketTtsMimiKeys::discover(c.description); }), c.error) << c.name;
      continue;
    }
    const auto keys = PocketTtsMimiKeys::discover(c.description);
    EXPECT_EQ(keys.audioOutput, "audio") << c.name;
    EXPECT_EQ(keys.stateMapping, c.mapping) << c.name;
  }
  // extra_state, whose shape {3} matches no output, is in no pair but is still recorded among the
  // state shapes.
  EXPECT_EQ(PocketTtsMimiKeys::discover(cases[0].description).stateShapes.count("extra_state"), 1u);
}

// The generated decoder pairs its 24 state inputs, in canonical order, with var_90, var_120 and so
// on: the k-th pair gets var_(90 + 30k), so the last one is var_780.
TEST(MimiKeyDiscovery, GeneratedDecoderPairsAllTwentyFourStates) {
  const auto keys = PocketTtsMimiKeys::discover(*platform::Model::load(models() / "mimi_decoder.mlmodelc"));
  EXPECT_EQ(keys.audioOutput, "audio_out");
  ASSERT_EQ(keys.stateMapping.size(), 24u);
  for (std::size_t k = 0; k < 24; ++k) {
    EXPECT_EQ(keys.stateMapping[k].input, PocketTtsMimiKeys::canonicalStateOrder()[k]);
    EXPECT_EQ(keys.stateMapping[k].output, "var_" + std::to_string(90 + 30 * k));
  }
}

// --- seeded noise

static_assert(std::uniform_random_bit_generator<SeededRNG>);

// Seed 0 must expand to this fixed four-word state, and two generators with the same seed must
// give the same sequence.
TEST(SeededNoise, SeedZeroHoldsTheSplitMixOutputs) {
  SeededRNG rng(0);
  EXPECT_EQ(rng.state(), (std::array<uint64_t, 4>{0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL,
                                                  0xF88BB8A8724C81ECULL}));
  SeededRNG again(0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rng.next(), again.next());
}

// Maps float bits onto one integer line where order follows value: negative floats are mirrored
// below zero through INT32_MIN − i. The difference then counts the representable floats between a
// and b, and +0 and −0 are 0 apart.
int64_t ulpDistance(float a, float b) {
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
  };
  return std::llabs(ordered(a) - ordered(b));
}

// Each reference line holds a seed, a temperature and 32 expected values. frameNoise must land
// within 2 ULPs of each value and give exact zeros at temperature 0, and the file must hold 6
// lines.
TEST(SeededNoise, FirstFramesMatchTheDoublePrecisionReference) {
  std::ifstream in(models() / "noise_reference.txt");
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t seed;
    float temperature;
    fields >> seed >> temperature;
    SeededRNG rng(seed);
    const auto noise = frameNoise(rng, temperature);
    for (int i = 0; i < 32; ++i) {
      double expected;
      fields >> expected;
      EXPECT_LE(ulpDistance(noise[i], static_cast<float>(expected)), 2)
          << "seed " << seed << " temperature " << temperature << " value " << i << ": " << noise[i] << " vs " << expected;
      if (temperature == 0) {
        EXPECT_EQ(noise[i], 0.0f);
      }
    }
    ++rows;
  }
  EXPECT_EQ(rows, 6);
}

// --- cache

TEST(KVCache, CapacityBounds) {
  struct Case {
    int64_t position, more;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{{500, 12, true}, {500, 13, false}, {512, 0, true}, {511, 1, true},
                                         {512, 1, false}, {-1, 0, false}, {0, -1, false}}) {
    if (c.passes) EXPECT_NO_THROW(validateKVCacheCapacity(c.position, c.more)) << c.position << "+" << c.more;
    else EXPECT_THROW(validateKVCacheCapacity(c.position, c.more), PocketTTSError) << c.position << "+" << c.more;
  }
  EXPECT_EQ(failure([] { validateKVCacheCapacity(500, 13); }),
            "PocketTTS KV cache capacity exceeded: position 500, requested 13 additional position(s), capacity 512");
}

// Each layer holds seqLen × 2048 floats, keys first and then values, 1024 per position. The value
// j % 97 + 0.5 × layer tells layers apart. The stored position is seqLen + 3, so tests can tell
// the position from the length.
PocketTtsVoiceCacheSnapshot snapshot(int layers, int64_t seqLen) {
  PocketTtsVoiceCacheSnapshot s;
  s.cacheSeqLen = seqLen;
  for (int i = 0; i < layers; ++i) {
    std::vector<float> cache(static_cast<std::size_t>(seqLen * 2048));
    for (std::size_t j = 0; j < cache.size(); ++j) cache[j] = static_cast<float>(j % 97) + 0.5f * i;
    s.layers.push_back({cache, seqLen + 3});
  }
  return s;
}

// In both layouts the keys fill the first 512 × 1024 floats. The values go to a separate array
// when split, and after the keys in the same array when joint. The position read back is 512 + 3 =
// 515.
TEST(KVCache, SnapshotsFillKeyAndValueBlocks) {
  for (bool split : {false, true}) {
    const auto s = snapshot(2, 512);
    const auto state = kvCacheStateFromSnapshot(s, 2, split);
    ASSERT_EQ(state.vCaches.has_value(), split);
    const auto keys = readFloats(state.caches[1]);
    const auto values = split ? readFloats((*state.vCaches)[1]) : std::vector<float>(keys.begin() + 512 * 1024, keys.end());
    EXPECT_TRUE(std::equal(s.layers[1].cache.begin(), s.layers[1].cache.begin() + 512 * 1024, keys.begin()));
    EXPECT_TRUE(std::equal(s.layers[1].cache.begin() + 512 * 1024, s.layers[1].cache.end(), values.begin()));
    EXPECT_EQ(kvCachePosition(state), 515);
  }
  // The conversion rejects a length over 512, a layer count that differs from the model's, and a
  // layer with 8191 floats where 4 × 2048 = 8192 are needed.
  EXPECT_EQ(failure([] { kvCacheStateFromSnapshot(snapshot(2, 513), 2, false); }),
            "voice snapshot seqLen 513 exceeds model capacity 512");
  EXPECT_EQ(failure([] { kvCacheStateFromSnapshot(snapshot(2, 4), 3, false); }),
            "voice snapshot layer count 2 != model layer count 3");
  auto shortLayer = snapshot(2, 4);
  shortLayer.layers[1].cache.pop_back();
  EXPECT_EQ(failure([&] { kvCacheStateFromSnapshot(shortLayer, 2, false); }),
            "voice snapshot layer 1 has 8191 floats, expected 8192");
}

// The clone keeps Float16, owns separate memory and holds the same values. Changing the original's
// counter to 9 leaves the clone at 4 + 3 = 7.
TEST(KVCache, ClonesAreIndependentAndKeepTheElementType) {
  auto state = kvCacheStateFromSnapshot(snapshot(2, 4), 2, true);
  state.caches[0] = state.caches[0].converted(MultiArrayDataType::Float16);
  const auto copy = cloneKVCacheState(state);
  EXPECT_EQ(copy.caches[0].dataType(), MultiArrayDataType::Float16);
  EXPECT_FALSE(copy.caches[0].sharesMemoryWith(state.caches[0]));
  EXPECT_EQ(readFloats(copy.caches[0]), readFloats(state.caches[0]));
  EXPECT_EQ(readFloats((*copy.vCaches)[1]), readFloats((*state.vCaches)[1]));
  state.positions[0].setValue(0, 9);
  EXPECT_EQ(kvCachePosition(copy), 7);
}

// Reading the position needs at least one counter, all counters equal, and a finite whole number.
// NaN, 1.5 and infinity are refused.
TEST(KVCache, PositionCountersAndInputs) {
  EXPECT_EQ(failure([] { kvCachePosition({}); }), "PocketTTS KV cache state has no position counters");
  auto state = emptyKVCacheState(3, false);
  state.positions[2].setValue(0, 1);
  EXPECT_EQ(failure([&] { kvCachePosition(state); }), "PocketTTS KV cache layer positions are inconsistent");
  for (double bad : {std::nan(""), 1.5, double(INFINITY)}) {
    auto s = emptyKVCacheState(1, false);
    s.positions[0].setValue(0, bad);
    EXPECT_THROW(kvCachePosition(s), PocketTTSError) << bad;
  }
  // Zero tokens: no check, no call, even without counters.
  KVCacheState none;
  auto model = platform::Model::load(models() / "flow_decoder_fused.mlmodelc");
  EXPECT_NO_THROW(runCondPrefill({}, 0, none, *model, PocketTtsLayerKeys::aneKeys(0, Kind::conditioner)));

  // Joint caches feed cacheN and positionN inputs, while split caches feed k_cacheN, v_cacheN and
  // positionN. Asking for more layers than the state holds throws.
  platform::DictionaryFeatureProvider joint, split;
  addCacheInputs(joint, emptyKVCacheState(2, false), 2);
  EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"cache0", "cache1", "position0", "position1"}));
  addCacheInputs(split, emptyKVCacheState(1, true), 1);
  EXPECT_EQ(split.featureNames(), (std::set<std::string>{"k_cache0", "v_cache0", "position0"}));
  EXPECT_THROW(addCacheInputs(split, emptyKVCacheState(1, true), 2), PocketTTSError) << "lists shorter than the keys";
}

// c0 and p0 are present but c1 is missing. The harvest throws on c1 after layer 0 has already
// taken the fresh array, so earlier layers are not rolled back.
TEST(KVCache, HarvestStopsAtTheFirstMissingOutputKeepingEarlierLayers) {
  auto state = emptyKVCacheState(2, false);
  const MultiArray fresh({2, 1, 512, 16, 64}, MultiArrayDataType::Float16);
  platform::DictionaryFeatureProvider out;
  out.set("c0", fresh);
  out.set("p0", MultiArray({1}, MultiArrayDataType::Float32));
  PocketTtsLayerKeys keys;
  keys.cacheKeys = {"c0", "c1"};
  keys.positionKeys = {"p0", "p1"};
  EXPECT_EQ(failure([&] { extractCacheOutputs(out, state, keys, "cond_prefill"); }), "Missing cond_prefill cache output: c1");
  EXPECT_TRUE(state.caches[0].isSameArray(fresh));
}

// --- input sequences

TEST(InputSequences, EmbeddingRowsAreClampedAndArraysShaped) {
  PocketTtsConstantsBundle constants{{}, {}, pocket_tts_testing::tokenizer(), std::nullopt};
  constants.textEmbedTable.resize(4001 * 1024);
  for (int r = 0; r < 4001; ++r) constants.textEmbedTable[static_cast<std::size_t>(r) * 1024] = static_cast<float>(r);
  const std::vector<int> ids{0, -1, 5000, 17};
  const auto rows = embedTokens(ids, constants);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], 0.0f);
  EXPECT_EQ(rows[1], rows[0]);
  EXPECT_EQ(rows[2][0], 4000.0f);
  EXPECT_EQ(rows[3][0], 17.0f);
  EXPECT_EQ(rows[3].size(), 1024u);
  EXPECT_TRUE(embedTokens({}, constants).empty());

  // The NaN sequence is one [1, 1, 32] step of NaNs. The BOS array keeps the 32 floats flat.
  const auto nan = createNaNSequence();
  EXPECT_EQ(nan.shape(), (Shape{1, 1, 32}));
  for (float v : readFloats(nan)) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(createBosEmbedding(std::vector<float>(32, 1.0f)).shape(), (Shape{32}));
}

// --- Mimi

TEST(MimiState, InitialFilesAndFailures) {
  auto model = platform::Model::load(models() / "mimi_decoder.mlmodelc");
  auto keys = PocketTtsMimiKeys::discover(*model);
  auto state = loadMimiInitialState(models() / "pack", keys);
  EXPECT_EQ(readFloats(state.tensors.at("attn0_offset"))[0], 5.0f);
  EXPECT_EQ(readFloats(state.tensors.at("conv0_prev"))[15], 15.0f);
  for (float v : readFloats(state.tensors.at("upsample_partial"))) ASSERT_EQ(v, 0.0f) << "a file one byte short is ignored";
  EXPECT_THROW(runMimiDecoder(std::vector<float>(31, 0.0f), state, *model, keys), PocketTTSError);

  // A failure on the k-th state output: the earlier ones already moved on.
  auto broken = keys;
  broken.stateMapping[3].output = "no_such_output";
  const MultiArray before = state.tensors.at("attn0_offset");
  EXPECT_EQ(failure([&] { runMimiDecoder(std::vector<float>(32, 0.0f), state, *model, broken); }),
            "Missing Mimi state output: no_such_output (for attn1_cache)");
  EXPECT_EQ(readFloats(state.tensors.at("attn0_offset"))[0], 6.0f);
  EXPECT_EQ(readFloats(before)[0], 5.0f);
  // A missing state tensor is reported by name before any state is replaced.
  state.tensors.erase("conv0_prev");
  EXPECT_EQ(failure([&] { runMimiDecoder(std::vector<float>(32, 0.0f), state, *model, keys); }),
            "Mimi state missing tensor 'conv0_prev'");
}

// --- state engine

using StateError = PocketTtsStateEngine::StateError;

// Both models feed the prefill and generate slots with one layer. A float32 state buffer is
// refused as an unsupported layout, and a buffer of 4 × 1024 elements is refused against the
// 524288 (512 × 1024) expected for k_cache0.
TEST(StateEngine, BufferTypeAndSizeAreChecked) {
  for (const char* name : {"state_float32.mlmodelc", "state_small.mlmodelc"}) {
    auto model = platform::Model::load(models() / name);
    PocketTtsStateEngine engine({model, model}, 1);
    try {
      engine.resetToZero();
      FAIL() << name;
    } catch (const StateError& e) {
      if (std::string(name) == "state_float32.mlmodelc") {
        EXPECT_EQ(std::get<StateError::UnsupportedStateLayout>(e.value()).name, "k_cache0");
      } else {
        const auto& m = std::get<StateError::StateBufferMismatch>(e.value());
        EXPECT_EQ(m.name, "k_cache0");
        EXPECT_EQ(m.expected, 524288);
        EXPECT_EQ(m.actual, 4 * 1024);
      }
    }
  }
}

// The shape [1, 3, 2, 4] stored with strides {64, 16, 8, 1} is padded, so it is not contiguous.
// Values are scattered in row-major order: value 16 (index 15 = 1·8 + 1·4 + 3) lands at [0, 1, 1,
// 3], which is offset 1·16 + 1·8 + 3. Gathering returns the same 24 values, and a rank-3 buffer is
// refused.
TEST(StateEngine, StridedRankFourBuffersAreScatteredAndGathered) {
  const Shape shape{1, 3, 2, 4};
  MultiArray strided = MultiArray::allocate(shape, MultiArrayDataType::Float16, {64, 16, 8, 1}, 64 * 2, true);
  std::vector<uint16_t> values(24);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
  EXPECT_FALSE(PocketTtsStateEngine::isContiguous(strided.shape(), strided.strides()));
  EXPECT_TRUE(PocketTtsStateEngine::isContiguous(Shape{}, Shape{}));
  PocketTtsStateEngine::copyIntoBuffer(strided, values, "k_cache0");
  EXPECT_EQ(strided.data<uint16_t>()[1 * 16 + 1 * 8 + 3], 16) << "value 15 at [0, 1, 1, 3]";
  EXPECT_EQ(PocketTtsStateEngine::copyOutOfBuffer(strided, "k_cache0"), values);
  MultiArray rank3 = MultiArray::allocate({3, 2, 4}, MultiArrayDataType::Float16, {16, 8, 1}, 48 * 2, true);
  EXPECT_THROW(PocketTtsStateEngine::copyIntoBuffer(rank3, values, "k_cache0"), StateError);
}

// An empty voice gives position 0 + 3 and zero-filled 512 × 1024 key buffers. With 4 positions,
// key element 5 of layer 1 is 5 % 97 + 0.5 = 5.5. Value element 0 of layer 0 is source element 4 ×
// 1024, which holds 4096 % 97. More than 512 positions are refused.
TEST(StateEngine, HalfSnapshotsOfVoices) {
  const auto empty = PocketTtsStateEngine::fp16Snapshot(snapshot(2, 0), 2);
  EXPECT_EQ(empty.position, 3.0f);
  EXPECT_EQ(empty.kBuffers[1], std::vector<uint16_t>(524288, 0));
  const auto four = PocketTtsStateEngine::fp16Snapshot(snapshot(2, 4), 2);
  EXPECT_EQ(platform::halfToFloat(four.kBuffers[1][5]), 5.5f);
  EXPECT_EQ(platform::halfToFloat(four.vBuffers[0][0]), static_cast<float>((4 * 1024) % 97));
  EXPECT_EQ(failure([] { PocketTtsStateEngine::fp16Snapshot(snapshot(1, 513), 1); }),
            "voice snapshot seqLen 513 exceeds capacity 512");
}

}  // namespace
