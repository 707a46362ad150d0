#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

namespace sonalith {

// The speaker cache and FIFO, one row of preEncoderDims values (or numSpeakers probabilities)
// per encoder frame. Every array keeps its full size; the first *Length rows are valid.
struct Nemotron3StreamingState {
  std::vector<float> spkcache;
  int64_t spkcacheLength = 0;
  std::vector<float> spkcachePreds;
  bool spkcacheCompressed = false;
  std::vector<float> fifo;
  int64_t fifoLength = 0;
  std::vector<float> fifoPreds;

  // Throws Nemotron3Error::invalidState for a configuration whose sizes overflow.
  explicit Nemotron3StreamingState(const Nemotron3Config& config);
};

// Activity of one chunk's core: frameCount output frames (10 ms) × numSpeakers, frame-major.
struct Nemotron3ChunkResult {
  std::vector<float> probabilities;
  int64_t frameCount = 0;
  int64_t numSpeakers = 0;
  bool operator==(const Nemotron3ChunkResult&) const = default;
};

struct Nemotron3Segment {
  int64_t speakerIndex = 0;
  float startSeconds = 0;
  float endSeconds = 0;  // exclusive
  bool operator==(const Nemotron3Segment&) const = default;
};

class Nemotron3Error : public std::runtime_error {
 public:
  enum class Code { modelLoadFailed, inferenceFailed, invalidState };

  static Nemotron3Error modelLoadFailed(const std::string& message) {
    return {Code::modelLoadFailed, "Failed to load Nemotron 3 diarization model: ", message};
  }
  static Nemotron3Error inferenceFailed(const std::string& message) {
    return {Code::inferenceFailed, "Nemotron 3 diarization inference failed: ", message};
  }
  static Nemotron3Error invalidState(const std::string& message) {
    return {Code::invalidState, "Invalid Nemotron 3 diarization state: ", message};
  }

  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Nemotron3Error(Code code, const char* prefix, const std::string& message)
      : std::runtime_error(prefix + message), code_(code), message_(message) {}
  Code code_;
  std::string message_;
};

}  // namespace sonalith
