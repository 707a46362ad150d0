#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace sonalith {

class RnntDecoderError : public std::runtime_error {
 public:
  enum class Kind { missingOutput };
  static RnntDecoderError missingOutput(const std::string& name) { return RnntDecoderError(name); }
  Kind kind() const { return Kind::missingOutput; }
  const std::string& outputName() const { return name_; }

 private:
  explicit RnntDecoderError(std::string name)
      : std::runtime_error("RNNT decoder missing expected output: " + name), name_(std::move(name)) {}
  std::string name_;
};

// Greedy transducer decoding of the end-of-utterance model: at most two tokens per encoder
// frame, the prediction network's state carried from frame to frame and chunk to chunk, and a
// chunk ends at once at the end-of-utterance token. Runs the fused model when given, else the
// prediction network and then the joint. Owned by one recognizer; not for concurrent use.
class RnntDecoder {
 public:
  struct DecodeResult {
    std::vector<int64_t> tokenIds;     // without blanks and without the end-of-utterance token
    std::vector<int64_t> tokenFrames;  // frame of each token within the encoder output
    bool eouDetected = false;
  };
  struct State {
    platform::MultiArray hState;
    platform::MultiArray cState;
    int32_t lastToken = 0;
  };

  static constexpr int32_t blankId = 1026;
  static constexpr int32_t eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  RnntDecoder(std::shared_ptr<const platform::Model> decoderModel, std::shared_ptr<const platform::Model> jointModel,
              std::shared_ptr<const platform::Model> fusedModel = nullptr);

  ~RnntDecoder();
  // Zero states, last token blank; the models stay.
  void resetState();
  const State& state() const { return state_; }
  void setState(State state) { state_ = std::move(state); }
  bool usesFusedModel() const { return fusedModel_ != nullptr; }

  // Decodes frames skipFrames .. min(T, validOutLen) - 1 of `encoderOutput` [1, H, T]. The state
  // advances only when the whole call succeeds: a failure (a model's error, or
  // RnntDecoderError::missingOutput) leaves it as it was before the call, so the chunk can be
  // decoded again. `timeOffset` does not change the result.
  DecodeResult decodeWithEOU(const platform::MultiArray& encoderOutput, int64_t timeOffset = 0, int64_t skipFrames = 0,
                             std::optional<int64_t> validOutLen = std::nullopt);

  static platform::MultiArray makeZeroState();
  // Frame t of [1, H, T] as a new [1, H, 1] array, read through the source's strides.
  static platform::MultiArray extractEncoderStep(const platform::MultiArray& encoderOutput, int64_t timeIndex);
  // The last time step of a [1, D, U] decoder output when U >= 2; anything else unchanged.
  static platform::MultiArray sliceDecoderStep(const platform::MultiArray& decoderOutput);

 private:
  struct Step {
    int32_t token;
    platform::MultiArray h, c;
  };
  // Inputs of one decodeWithEOU call, refilled at every step.
  struct StepInputs;
  Step runStep(const State& state, const platform::MultiArray& encoderStep, StepInputs& inputs) const;

  std::shared_ptr<const platform::Model> decoderModel_;
  std::shared_ptr<const platform::Model> jointModel_;
  std::shared_ptr<const platform::Model> fusedModel_;
  State state_;
  std::unique_ptr<StepInputs> steps_;  // made at the first decode, kept for the next
};

}  // namespace sonalith
