#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDState.hpp"

namespace sonalith {

// The one input of every chunk. Its state tensors are also the backings of the "_new" outputs,
// so the runtime writes each new state into the tensor that fed it and the next chunk reads it
// without a copy. No lock: the feature provider that owns it serializes access.
class LSEENDInput : public platform::FeatureProvider {
 public:
  // Takes over `state`, or starts from a zero state.
  LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

  const LSEENDState& state() const { return state_; }
  // Replaces the state and binds the outputs to its tensors.
  void setState(LSEENDState state);
  // Zeroes the state in place; the bindings stay valid.
  void resetState() { state_.reset(); }

  const platform::MultiArray& melFeatures() const { return melFeatures_; }
  const platform::MultiArray& decoderMask() const { return decoderMask_; }
  const platform::MultiArray& outputProbs() const { return outputProbs_; }
  const platform::PredictionOptions& predictionOptions() const { return options_; }
  int64_t warmupFrames() const { return warmupFrames_; }
  void setWarmupFrames(int64_t frames) { warmupFrames_ = frames; }

  // Copies the mask, then the mel frames (both contiguous); the warm-up is the given count or
  // else the mask's zeros. Throws LSEENDError::invalidInputSize for a count that differs.
  void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                  std::optional<int64_t> warmupFrames = std::nullopt);

  std::set<std::string> featureNames() const override;
  std::optional<platform::FeatureValue> featureValue(const std::string& name) const override;

 private:
  void bindOutputs();

  LSEENDState state_;
  platform::MultiArray melFeatures_, decoderMask_, outputProbs_;
  platform::PredictionOptions options_;
  int64_t warmupFrames_ = 0;
};

}  // namespace sonalith
