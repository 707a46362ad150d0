/*
 * Holds the tensors of one model call: the mel window, the decoder mask and the output
 * probabilities, plus the recurrent state. bindOutputs registers the state's tensors as output
 * backings, so a prediction overwrites the state it read. loadInputs refills the window and mask
 * for each chunk, and featureNames and featureValue expose the eight inputs by name.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDInput.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

std::string mismatch(size_t given, int64_t expected) {
  return "Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected);
}

const LSEENDMetadata& checked(const LSEENDMetadata& m) {
  m.validate();
  return m;
}

}  // namespace

// With a given state, the comma operator validates the metadata before the state is moved in. The
// probabilities are [1, chunkSize, maxSpeakers] and the mel window is [1, melFrames, nMels].
LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? (checked(m), std::move(*state)) : LSEENDState(m)),
      melFeatures_(MultiArray({1, m.melFrames(), m.nMels}, MultiArrayDataType::Float32)),
      decoderMask_(MultiArray({m.chunkSize}, MultiArrayDataType::Float32)),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, m.chunkSize, m.maxSpeakers}, MultiArrayDataType::Float32,
                                                      false)) {
  bindOutputs();
}

void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  // The backings still point at the previous state's tensors until they are rebound here.
  bindOutputs();
}

void LSEENDInput::bindOutputs() {
  options_.outputBackings = {
      {"probs", outputProbs_},
      {"enc_kv_new", state_.encRetKv},
      {"enc_scale_new", state_.encRetScale},
      {"enc_conv_cache_new", state_.encConvCache},
      {"cnn_window_new", state_.cnnWindow},
      {"dec_kv_new", state_.decRetKv},
      {"dec_scale_new", state_.decRetScale},
  };
}

void LSEENDInput::loadInputs(std::span<const float> mel, std::span<const float> mask, std::optional<int64_t> warmup) {
  if (static_cast<int64_t>(mask.size()) != decoderMask_.count()) {
    throw LSEENDError::invalidInputSize(mismatch(mask.size(), decoderMask_.count()));
  }
  std::copy(mask.begin(), mask.end(), decoderMask_.data<float>());
  if (static_cast<int64_t>(mel.size()) != melFeatures_.count()) {
    throw LSEENDError::invalidInputSize(mismatch(mel.size(), melFeatures_.count()));
  }
  std::copy(mel.begin(), mel.end(), melFeatures_.data<float>());
  // Without an explicit count, the warm-up is the number of zeros in the mask; for example, [0, 0,
  // 1, …, 1] gives 2.
  warmupFrames_ = warmup ? *warmup : static_cast<int64_t>(std::count_if(mask.begin(), mask.end(), [](float v) {
    return v == 0.0f;
  }));
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// The names match featureNames; any other name yields nullopt.
std::optional<platform::FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
  if (name == "features") return platform::FeatureValue(melFeatures_);
  if (name == "enc_kv") return platform::FeatureValue(state_.encRetKv);
  if (name == "enc_scale") return platform::FeatureValue(state_.encRetScale);
  if (name == "enc_conv_cache") return platform::FeatureValue(state_.encConvCache);
  if (name == "cnn_window") return platform::FeatureValue(state_.cnnWindow);
  if (name == "dec_kv") return platform::FeatureValue(state_.decRetKv);
  if (name == "dec_scale") return platform::FeatureValue(state_.decRetScale);
  if (name == "valid_mask") return platform::FeatureValue(decoderMask_);
  return std::nullopt;
}

}  // namespace sonalith
