#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace sonalith {

// Greedy transducer decoding over the prediction network and the single-step joint decision.
// The prediction state carries from one decode to the next; reset() starts a new utterance.
class UnifiedRnntDecoder {
 public:
  struct Emission {
    int64_t token = 0;
    int64_t frame = 0;  // absolute encoder frame
    float prob = 0;
    bool operator==(const Emission&) const = default;
  };

  UnifiedRnntDecoder(std::shared_ptr<const platform::Model> decoderModel,
                     std::shared_ptr<const platform::Model> jointDecisionModel, UnifiedConfig config);

  ~UnifiedRnntDecoder();
  void reset();
  // Frames [first, last) of `encoded` ([1, D, T]); `globalFrameOffset` is the absolute frame of
  // local frame 0. A failure leaves the state as it was before the call.
  std::vector<Emission> decode(const platform::MultiArray& encoded, int64_t first, int64_t last,
                               int64_t globalFrameOffset);

  // Local frame t of [1, D, T] as Float32 [1, D, 1], strides honoured.
  static platform::MultiArray extractEncoderStep(const platform::MultiArray& encoded, int64_t t);
  int32_t lastToken() const { return lastToken_; }

 private:
  struct DecoderStep {
    platform::MultiArray out, h, c;
  };
  struct Steps;
  DecoderStep runDecoder(int32_t token, const platform::MultiArray& h, const platform::MultiArray& c, Steps& steps) const;
  // Into `out` ([1, D, 1] Float32).
  static void extractEncoderStepInto(const platform::MultiArray& encoded, int64_t t, const platform::MultiArray& out);
  platform::MultiArray zeroState() const;

  std::shared_ptr<const platform::Model> decoderModel_;
  std::shared_ptr<const platform::Model> jointDecisionModel_;
  UnifiedConfig config_;
  // The state from which the current decoder output is recomputed by feeding lastToken_.
  platform::MultiArray hState_, cState_;
  int32_t lastToken_;
  std::unique_ptr<Steps> steps_;
};

}  // namespace sonalith
