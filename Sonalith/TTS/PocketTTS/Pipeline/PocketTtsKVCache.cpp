/*
 * Builds and advances the transformer's key-value cache across stateless model calls.
 * prefillKVCache starts either from a voice snapshot or from an empty cache fed a cloned voice's
 * bos_before_voice row and prompt rows, then appendConditioning adds the text rows. Each row goes
 * in either as batched chunks through runCondPrefill or one per call through runCondStep. After
 * that, runFlowLMStep advances one frame per call. Every model call passes the cache through
 * addCacheInputs and takes the updated cache back with extractCacheOutputs. Before each call,
 * capacity is checked against the shared position that kvCachePosition reads.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsKVCache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"

namespace sonalith::PocketTtsSynthesizer {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr int64_t kDim = PocketTtsConstants::transformerDim;
constexpr int64_t kSlots = PocketTtsConstants::kvCacheMaxLen;
// Float offset of the value half inside a joint cache, used when copying snapshot values.
constexpr int64_t kBlock = kSlots * kDim;  // one key or value block

[[noreturn]] void fail(const std::string& message) {
  throw PocketTTSError(PocketTTSError::Kind::processingFailed, message);
}

// One-element Float32 array, used both for per-layer position counters and for the prefill
// valid_len input.
MultiArray positionArray(float value) {
  MultiArray array({1}, MultiArrayDataType::Float32);
  array.data<float>()[0] = value;
  return array;
}

// Joint layout stacks keys and values on the first axis of one array. Split layout keeps keys in
// caches and values in a separate array.
MultiArray jointCache() { return MultiArray({2, 1, kSlots, 16, 64}, MultiArrayDataType::Float32); }
MultiArray splitCache() { return MultiArray({1, kSlots, 16, 64}, MultiArrayDataType::Float32); }

// Throws processingFailed when the output is absent or is not a multi-array. Otherwise it returns
// the array handle.
MultiArray requiredOutput(const platform::FeatureProvider& output, const std::string& name,
                          const std::string& message) {
  auto value = output.featureValue(name);
  if (!value || !value->multiArrayValue()) fail(message);
  return *value->multiArrayValue();
}

// A state holding more layers than requested passes; only fewer is rejected. Value caches are
// checked only when the state uses the split layout.
void checkLayers(const KVCacheState& state, int layers) {
  const auto n = static_cast<std::size_t>(layers);
  if (state.caches.size() < n || state.positions.size() < n || (state.vCaches && state.vCaches->size() < n))
    fail("PocketTTS KV cache state holds fewer layers than the model's " + std::to_string(layers));
}

// One model call per token through the conditioning step.
void runCondStep(std::span<const float> row, KVCacheState& state, const platform::Model& model,
                 const PocketTtsLayerKeys& keys) {
  // Needs room for one more position. Fails when the row holds fewer than kDim values, and only
  // the first kDim values are used. The model returns the updated caches and counters, which
  // replace the old ones.
  validateKVCacheCapacity(kvCachePosition(state), 1);
  platform::DictionaryFeatureProvider inputs;
  inputs.set("conditioning", createConditioningToken(row, 0, static_cast<int>(kDim)));
  addCacheInputs(inputs, state, static_cast<int>(keys.cacheKeys.size()));
  extractCacheOutputs(model.prediction(inputs), state, keys, "cond_step");
}

}  // namespace

// The row count truncates any partial trailing row of the table. Out-of-range IDs are clamped with
// a warning rather than rejected. For example, with 100 rows, ID -3 reads row 0 and ID 250 reads
// row 99. An empty table is accepted only for an empty ID list.
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
  std::vector<std::vector<float>> rows;
  const int64_t rowCount = std::ssize(constants.textEmbedTable) / kDim;
  if (rowCount < 1) {
    if (!ids.empty()) fail("PocketTTS text embedding table is empty");
    return rows;
  }
  rows.reserve(ids.size());
  for (int id : ids) {
    int64_t row = id;
    if (row < 0 || row >= rowCount) {
      logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rowCount) +
                       "), clamping");
      row = std::clamp<int64_t>(row, 0, rowCount - 1);
    }
    const float* start = constants.textEmbedTable.data() + row * kDim;
    rows.emplace_back(start, start + kDim);
  }
  return rows;
}

platform::MultiArray createSequenceFromLatent(std::span<const float> latent) {
  // At most the first 32 values of the latent are used.
  return floatArray({1, 1, PocketTtsConstants::latentDim}, latent.first(std::min<std::size_t>(latent.size(), 32)));
}

platform::MultiArray createNaNSequence() {
  MultiArray array({1, 1, PocketTtsConstants::latentDim}, MultiArrayDataType::Float32);
  // Each element gets this exact quiet-NaN bit pattern through memcpy rather than by float
  // assignment.
  const uint32_t quietNaN = 0x7FC00000u;
  for (int i = 0; i < PocketTtsConstants::latentDim; ++i) std::memcpy(array.data<float>() + i, &quietNaN, 4);
  return array;
}

platform::MultiArray createBosEmbedding(std::span<const float> bos) {
  return floatArray({PocketTtsConstants::latentDim}, bos.first(std::min<std::size_t>(bos.size(), 32)));
}

// vCaches exists only for the split layout, and its presence is what addCacheInputs uses to choose
// input names. Every layer starts at position 0.
KVCacheState emptyKVCacheState(int layers, bool splitKV) {
  KVCacheState state;
  if (splitKV) state.vCaches.emplace();
  for (int i = 0; i < layers; ++i) {
    state.caches.push_back(splitKV ? splitCache() : jointCache());
    if (splitKV) state.vCaches->push_back(splitCache());
    state.positions.push_back(positionArray(0));
  }
  return state;
}

// Each snapshot layer holds seqLen key rows followed by seqLen value rows, so seqLen*2*kDim
// floats. With seqLen 3, keys are floats [0, 3*kDim) and values are [3*kDim, 6*kDim). Both halves
// are copied into the leading slots of a fresh cache. Slots past seqLen stay as the empty cache
// built them.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
  if (std::ssize(snapshot.layers) != layers)
    fail("voice snapshot layer count " + std::to_string(snapshot.layers.size()) + " != model layer count " +
         std::to_string(layers));
  const int64_t seqLen = snapshot.cacheSeqLen;
  // Both bounds are checked before any size arithmetic uses seqLen.
  if (seqLen > kSlots)
    fail("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity " + std::to_string(kSlots));
  if (seqLen < 0) fail("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
  for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
    const auto count = std::ssize(snapshot.layers[i].cache);
    if (count != seqLen * 2 * kDim)
      fail("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(count) + " floats, expected " +
           std::to_string(seqLen * 2 * kDim));
  }
  KVCacheState state = emptyKVCacheState(layers, splitKV);
  const auto rowBytes = static_cast<std::size_t>(seqLen * kDim) * sizeof(float);
  for (int i = 0; i < layers; ++i) {
    const float* keys = snapshot.layers[i].cache.data();
    // A zero-length snapshot copies nothing, leaving the empty cache with only its position set.
    if (rowBytes == 0) {
    } else if (splitKV) {
      std::memcpy(state.caches[i].dataPointer(), keys, rowBytes);
      std::memcpy((*state.vCaches)[i].dataPointer(), keys + seqLen * kDim, rowBytes);
    } else {
      std::memcpy(state.caches[i].data<float>(), keys, rowBytes);
      // The values go into the second half of the joint array, kBlock floats after the keys.
      std::memcpy(state.caches[i].data<float>() + kBlock, keys + seqLen * kDim, rowBytes);
    }
    // Each layer takes its own offset. If the offsets differ, kvCachePosition will later reject
    // the state.
    state.positions[i].data<float>()[0] = static_cast<float>(snapshot.layers[i].offset);
  }
  return state;
}

// Gives the copy its own buffers through cloneArray. A plain copy of KVCacheState would share the
// arrays instead.
KVCacheState cloneKVCacheState(const KVCacheState& state) {
  KVCacheState copy;
  auto cloneAll = [](const std::vector<MultiArray>& arrays) {
    std::vector<MultiArray> out;
    out.reserve(arrays.size());
    for (const auto& array : arrays) out.push_back(cloneArray(array));
    return out;
  };
  copy.caches = cloneAll(state.caches);
  if (state.vCaches) copy.vCaches = cloneAll(*state.vCaches);
  copy.positions = cloneAll(state.positions);
  return copy;
}

// The capacity test is written as a subtraction so that currentPosition + additionalPositions can
// never overflow. For example, position kSlots-1 accepts 1 more position but rejects 2.
void validateKVCacheCapacity(int64_t currentPosition, int64_t additionalPositions) {
  if (currentPosition < 0 || currentPosition > kSlots || additionalPositions < 0 ||
      kSlots - currentPosition < additionalPositions)
    fail("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) + ", requested " +
         std::to_string(additionalPositions) + " additional position(s), capacity " + std::to_string(kSlots));
}

// All layers must report the same position. Each counter must be a finite whole number of
// magnitude at most 1e15, so the conversion to int64 is exact.
int64_t kvCachePosition(const KVCacheState& state) {
  if (state.positions.empty()) fail("PocketTTS KV cache state has no position counters");
  auto read = [](const MultiArray& counter) {
    if (counter.count() < 1) fail("PocketTTS KV cache position counter is empty");
    const double value = counter.value(0);
    if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 1e15)
      fail("PocketTTS KV cache position counter is not a whole number");
    return static_cast<int64_t>(value);
  };
  const int64_t first = read(state.positions.front());
  for (std::size_t i = 1; i < state.positions.size(); ++i)
    if (read(state.positions[i]) != first) fail("PocketTTS KV cache layer positions are inconsistent");
  return first;
}

// Input names are zero-based per layer: k_cacheN and v_cacheN for the split layout, cacheN for the
// joint layout, plus positionNs.
void addCacheInputs(platform::DictionaryFeatureProvider& inputs, const KVCacheState& state, int layers) {
  checkLayers(state, layers);
  for (int i = 0; i < layers; ++i) {
    const std::string n = std::to_string(i);
    if (state.vCaches) {
      inputs.set("k_cache" + n, state.caches[i]);
      inputs.set("v_cache" + n, (*state.vCaches)[i]);
    } else {
      inputs.set("cache" + n, state.caches[i]);
    }
    inputs.set("position" + n, state.positions[i]);
  }
}

// The layer count comes from the cache key list; the position and value key lists must be at least
// that long. The keys name model outputs, while addCacheInputs names model inputs.
void extractCacheOutputs(const platform::FeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel) {
  const std::size_t layers = layerKeys.cacheKeys.size();
  if (layerKeys.positionKeys.size() < layers || (layerKeys.vCacheKeys && layerKeys.vCacheKeys->size() < layers))
    fail("PocketTTS " + modelLabel + " layer keys list fewer positions than caches");
  checkLayers(state, static_cast<int>(layers));
  for (std::size_t i = 0; i < layers; ++i) {
    const auto& cacheName = layerKeys.cacheKeys[i];
    const auto& positionName = layerKeys.positionKeys[i];
    MultiArray cache = requiredOutput(output, cacheName, "Missing " + modelLabel + " cache output: " + cacheName);
    MultiArray position =
        requiredOutput(output, positionName, "Missing " + modelLabel + " position output: " + positionName);
    // Outputs replace the state's handles; nothing is written into the old arrays.
    state.caches[i] = std::move(cache);
    state.positions[i] = std::move(position);
    if (layerKeys.vCacheKeys) {
      const auto& valueName = (*layerKeys.vCacheKeys)[i];
      MultiArray values = requiredOutput(output, valueName, "Missing " + modelLabel + " v-cache output: " + valueName);
      // Values are fetched and required whenever value keys exist, but stored only when the state
      // has split value caches.
      if (state.vCaches) (*state.vCaches)[i] = std::move(values);
    }
  }
}

platform::MultiArray createConditioningToken(std::span<const float> values, std::size_t offset, int dim) {
  // Written as a subtraction so the unsigned size arithmetic cannot wrap. For example, size 1024
  // with offset 1000 and dim 32 fails because 24 < 32.
  if (offset > values.size() || values.size() - offset < static_cast<std::size_t>(dim))
    fail("PocketTTS conditioning row at " + std::to_string(offset) + " is shorter than " + std::to_string(dim) +
         " values");
  return floatArray({1, 1, dim}, values.subspan(offset, static_cast<std::size_t>(dim)));
}

void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::Model& model, const PocketTtsLayerKeys& layerKeys) {
  // A zero or negative token count makes no model call.
  if (tokenCount < 1) return;
  // Capacity is checked once for the whole run before any chunk is sent.
  validateKVCacheCapacity(kvCachePosition(state), tokenCount);
  constexpr int64_t kChunkRows = PocketTtsConstants::condPrefillMaxTokens;
  for (int64_t done = 0; done < tokenCount;) {
    // Every chunk is full size except possibly the last. With a limit of 32, 70 tokens go as 32,
    // 32 and 6, and valid_len carries each chunk's row count.
    const int64_t chunk = std::min<int64_t>(tokenCount - done, kChunkRows);
    platform::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", conditioningChunk(flatConditioning, done, chunk));
    inputs.set("valid_len", positionArray(static_cast<float>(chunk)));
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    extractCacheOutputs(model.prediction(inputs), state, layerKeys, "cond_prefill");
    done += chunk;
  }
}

FlowLMStepResult runFlowLMStep(const platform::MultiArray& sequence, const platform::MultiArray& bosEmb,
                               KVCacheState& state, const platform::Model& model,
                               const PocketTtsLayerKeys& layerKeys) {
  // Outputs are read and checked before extractCacheOutputs runs, so a failed check throws with
  // the cache unchanged. bos_emb is sent only when the keys use the joint layout.
  validateKVCacheCapacity(kvCachePosition(state), 1);
  if (!layerKeys.transformerOut || !layerKeys.eosLogit) fail("flowlm_step layer keys missing transformer/eos outputs");
  platform::DictionaryFeatureProvider inputs;
  inputs.set("sequence", sequence);
  if (!layerKeys.vCacheKeys) inputs.set("bos_emb", bosEmb);
  addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
  const auto output = model.prediction(inputs);
  MultiArray transformer = requiredOutput(output, *layerKeys.transformerOut, "Missing flowlm_step transformer output");
  MultiArray eos = requiredOutput(output, *layerKeys.eosLogit, "Missing flowlm_step EOS logit");
  if (transformer.count() < kDim)
    fail("flowlm_step output " + *layerKeys.transformerOut + " has " + std::to_string(transformer.count()) +
         " values, expected at least " + std::to_string(kDim));
  // Only the first value of the EOS output is used.
  const float logit = readFloatArray(eos, 1, "flowlm_step", *layerKeys.eosLogit)[0];
  extractCacheOutputs(output, state, layerKeys, "flowlm_step");
  return {std::move(transformer), logit};
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::Model* prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
  const int layers = static_cast<int>(layerKeys.cacheKeys.size());
  const bool split = layerKeys.vCacheKeys.has_value();
  // The fast path requires the flag, the prefill model and its keys; any one missing falls back to
  // step-by-step calls.
  const bool fast = useFastPrefill && prefillLayerKeys && prefillModel;
  KVCacheState state;
  // A snapshot replaces all voice prompt processing, and bos_before_voice is not consulted.
  if (voiceData.cacheSnapshot) {
    state = kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, split);
  } else {
    state = emptyKVCacheState(layers, split);
    const int64_t promptLength = voiceData.promptLength;
    // With a prompt length below 1, no voice rows are fed and the cache holds only the text that
    // follows.
    if (promptLength >= 1) {
      if (!bosBeforeVoice)
        fail("PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
             "to get constants_bin/bos_before_voice.bin");
      if (std::ssize(*bosBeforeVoice) != kDim)
        fail("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected " +
             std::to_string(kDim));
      if (std::ssize(voiceData.audioPrompt) < promptLength * kDim)
        fail("PocketTTS voice prompt has " + std::to_string(voiceData.audioPrompt.size()) + " floats, expected " +
             std::to_string(promptLength * kDim));
      std::span<const float> prompt(voiceData.audioPrompt.data(), static_cast<std::size_t>(promptLength * kDim));
      if (fast) {
        // The fast path sends bos_before_voice plus the prompt rows as promptLength+1 rows. With
        // promptLength 2, that is 3*kDim floats.
        std::vector<float> flat(*bosBeforeVoice);
        flat.insert(flat.end(), prompt.begin(), prompt.end());
        runCondPrefill(flat, static_cast<int>(promptLength + 1), state, *prefillModel, *prefillLayerKeys);
      } else {
        runCondStep(*bosBeforeVoice, state, model, layerKeys);
        for (int64_t r = 0; r < promptLength; ++r)
          runCondStep(prompt.subspan(static_cast<std::size_t>(r * kDim), kDim), state, model, layerKeys);
      }
    }
  }
  // The prefill model is passed on only when the fast path was chosen, so the text follows the
  // same path as the voice.
  appendConditioning(textEmbeddings, state, model, layerKeys, fast ? prefillModel : nullptr, prefillLayerKeys);
  logger().info("KV cache prefilled to position " + std::to_string(kvCachePosition(state)));
  return state;
}

void appendConditioning(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                        const platform::Model& model, const PocketTtsLayerKeys& layerKeys,
                        const platform::Model* prefillModel, const std::optional<PocketTtsLayerKeys>& prefillLayerKeys) {
  // Every row is checked before any model call, so a short row throws before the state changes.
  // Values past kDim in a row are ignored on both paths.
  const bool fast = prefillModel && prefillLayerKeys;
  for (std::size_t i = 0; i < textEmbeddings.size(); ++i)
    if (std::ssize(textEmbeddings[i]) < kDim)
      fail("PocketTTS text embedding " + std::to_string(i) + " has " + std::to_string(textEmbeddings[i].size()) +
           " floats, expected " + std::to_string(kDim));
  if (fast && !textEmbeddings.empty()) {
    std::vector<float> flat;
    flat.reserve(textEmbeddings.size() * kDim);
    for (const auto& row : textEmbeddings) flat.insert(flat.end(), row.begin(), row.begin() + kDim);
    runCondPrefill(flat, static_cast<int>(textEmbeddings.size()), state, *prefillModel, *prefillLayerKeys);
  } else {
    for (const auto& row : textEmbeddings) runCondStep(row, state, model, layerKeys);
  }
}

}  // namespace sonalith::PocketTtsSynthesizer
