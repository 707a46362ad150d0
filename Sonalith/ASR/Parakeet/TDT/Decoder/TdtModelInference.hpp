#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"

namespace sonalith {

// The joint network's input over the two reused step arrays: refilling them in place
// changes what the next prediction reads.
class ReusableJointInputProvider : public platform::FeatureProvider {
 public:
  ReusableJointInputProvider(platform::MultiArray encoderStep, platform::MultiArray decoderStep);
  ReusableJointInputProvider() = delete;

  std::set<std::string> featureNames() const override;
  std::optional<platform::FeatureValue> featureValue(const std::string& name) const override;

  const platform::MultiArray& encoderStep() const { return encoderStep_; }
  const platform::MultiArray& decoderStep() const { return decoderStep_; }

 private:
  platform::MultiArray encoderStep_;
  platform::MultiArray decoderStep_;
};

struct TdtJointDecision {
  int token = 0;
  float probability = 0;  // as returned, not clamped
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

namespace TdtDurationMapping {
// The frame advance of a duration class; throws for a class outside the bins.
int mapDurationBin(int index, const std::vector<int>& durationBins);
}  // namespace TdtDurationMapping

// The network calls of one decode: one options object whose output backings are replaced
// before each prediction.
struct TdtModelInference {
  platform::PredictionOptions predictionOptions;

  // One joint call at `timeIndex` with the decoder step already in place.
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                    const platform::Model& model, float* encoderDestPtr, int64_t encoderDestStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const platform::MultiArray& tokenIdBacking,
                                    const platform::MultiArray& tokenProbBacking,
                                    const platform::MultiArray& durationBacking, bool needsTopK);

  // Copies a decoder projection ([1, 640, 1] or [1, 1, 640]) into `destination` ([1, 640, 1]
  // Float32), or into a new aligned array when none is given, and returns it.
  static platform::MultiArray normalizeDecoderProjection(const platform::MultiArray& projection,
                                                         const std::optional<platform::MultiArray>& destination);

  static std::optional<std::vector<int>> extractInt32Array(const platform::FeatureProvider& output,
                                                           const std::string& key);
  static std::optional<std::vector<float>> extractFloat32Array(const platform::FeatureProvider& output,
                                                               const std::string& key);

 private:
  // The joint's backings are the same three arrays for a whole decode: bound once per model
  // and buffer set, not rebuilt for every frame.
  platform::PredictionOptions jointOptions_;
  const platform::Model* jointOptionsModel_ = nullptr;
  const void* jointOptionsBuffer_ = nullptr;
};

// Whether `backing` can receive the model's output `name`: a declared multi-array output of the
// same type whose shape may be the backing's. Outputs a model does not declare, or declares
// otherwise, are read from the result instead, so the decoder's own checks report them.
bool acceptsBacking(const platform::Model& model, const std::string& name, const platform::MultiArray& backing);

// A required multi-array output; ASRError::processingFailed(errorMessage) when absent.
platform::MultiArray extractFeatureValue(const platform::FeatureProvider& output, const std::string& key,
                                         const std::string& errorMessage);

}  // namespace sonalith
