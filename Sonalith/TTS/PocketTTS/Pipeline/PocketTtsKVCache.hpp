#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

namespace platform {
class Model;
}

namespace sonalith {
struct PocketTtsConstantsBundle;

namespace PocketTtsSynthesizer {

// The transformer's key-value cache carried between stateless model calls. The arrays are
// shared handles: copying the value shares them, cloneKVCacheState copies their bytes.
struct KVCacheState {
  std::vector<platform::MultiArray> caches;                  // [2,1,512,16,64] joint, [1,512,16,64] split keys
  std::optional<std::vector<platform::MultiArray>> vCaches;  // split values
  std::vector<platform::MultiArray> positions;               // [1] each
};

// Input sequences of the frame loop.
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);
platform::MultiArray createSequenceFromLatent(std::span<const float> latent);
platform::MultiArray createNaNSequence();
platform::MultiArray createBosEmbedding(std::span<const float> bos);

KVCacheState emptyKVCacheState(int layers, bool splitKV);
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);
void validateKVCacheCapacity(int64_t currentPosition, int64_t additionalPositions);
int64_t kvCachePosition(const KVCacheState& state);
void addCacheInputs(platform::DictionaryFeatureProvider& inputs, const KVCacheState& state, int layers);
void extractCacheOutputs(const platform::FeatureProvider& output, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, const std::string& modelLabel);
platform::MultiArray createConditioningToken(std::span<const float> values, std::size_t offset, int dim);

void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::Model& model, const PocketTtsLayerKeys& layerKeys);

struct FlowLMStepResult {
  platform::MultiArray transformerOut;
  float eosLogit = 0;
};
FlowLMStepResult runFlowLMStep(const platform::MultiArray& sequence, const platform::MultiArray& bosEmb,
                               KVCacheState& state, const platform::Model& model,
                               const PocketTtsLayerKeys& layerKeys);

// Voice first (snapshot, or a cloned voice's bos_before_voice and prompt rows), then text.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const platform::Model& model,
                            const PocketTtsLayerKeys& layerKeys, const platform::Model* prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

// Conditions `state` on more rows: one batched prefill when a prefill model and its keys are
// given, else token by token with the step model.
void appendConditioning(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                        const platform::Model& model, const PocketTtsLayerKeys& layerKeys,
                        const platform::Model* prefillModel, const std::optional<PocketTtsLayerKeys>& prefillLayerKeys);

}  // namespace PocketTtsSynthesizer
}  // namespace sonalith
