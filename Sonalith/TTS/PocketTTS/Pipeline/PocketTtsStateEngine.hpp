#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace platform {
class Model;
class ModelState;
class MultiArray;
}  // namespace platform

namespace sonalith {

// "pocket_state.mlmodelc" loaded once per function; both run against the state "generate" makes.
struct PocketTtsStateModels {
  std::shared_ptr<const platform::Model> prefill;
  std::shared_ptr<const platform::Model> generate;
};

// The transformer of the state-holding placement: the runtime keeps the key-value cache and
// this engine its position. It belongs to one session's thread; the runtime's state lock
// serializes predictions, so no lock of its own is held across a model call.
class PocketTtsStateEngine {
 public:
  static constexpr int64_t kBufferElements = 512 * 1024;

  struct Fp16Snapshot {
    std::vector<std::vector<uint16_t>> kBuffers;
    std::vector<std::vector<uint16_t>> vBuffers;
    float position = 0;
  };

  // Carries values, no message of its own: what() names the case and values.
  class StateError : public std::runtime_error {
   public:
    struct StateBufferMismatch {
      std::string name;
      int64_t expected;
      int64_t actual;
    };
    struct UnsupportedStateLayout {
      std::string name;
    };
    struct MissingOutput {
      std::string name;
    };
    using Case = std::variant<StateBufferMismatch, UnsupportedStateLayout, MissingOutput>;
    explicit StateError(Case value);
    const Case& value() const { return value_; }

   private:
    Case value_;
  };

  struct Frame {
    std::vector<float> latent;
    float eosLogit = 0;
  };

  PocketTtsStateEngine(PocketTtsStateModels models, int layers);

  void reset(const Fp16Snapshot& snapshot);
  void resetToZero();
  Fp16Snapshot captureSnapshot() const;
  void prefill(std::span<const float> flatConditioning, int tokenCount);
  Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);
  float position() const { return position_; }
  int layers() const { return layers_; }

  static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
  static bool isContiguous(std::span<const int64_t> shape, std::span<const int64_t> strides);
  static void validateBuffer(const platform::MultiArray& buffer, const std::string& name, int64_t expectedCount);

  // Copies into and out of one state buffer: one block when contiguous, else a rank-4 scatter/gather.
  static void copyIntoBuffer(const platform::MultiArray& buffer, std::span<const uint16_t> values,
                             const std::string& name);
  static std::vector<uint16_t> copyOutOfBuffer(const platform::MultiArray& buffer, const std::string& name);

  void writeStateBuffer(std::span<const uint16_t> values, const std::string& name);
  std::vector<uint16_t> readStateBuffer(const std::string& name) const;

 private:
  int64_t integerPosition() const;

  PocketTtsStateModels models_;
  std::shared_ptr<platform::ModelState> state_;
  int layers_;
  float position_ = 0;
};

}  // namespace sonalith
