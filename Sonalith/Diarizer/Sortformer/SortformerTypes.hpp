#pragma once

// The value types of the streaming Sortformer diarizer: its error, the speaker cache and FIFO that
// carry speaker identity from chunk to chunk, the whole-recording chunk cutter and what one
// speaker-cache update returns. The geometry itself is the catalogue's SortformerConfig.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonalith/Catalog/ModelNamesDiarization.hpp"

namespace sonalith {

// The errors of all Sortformer code; what() is the case's description.
class SortformerError : public std::runtime_error {
 public:
  enum class Code {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
  };

  static SortformerError modelLoadFailed(const std::string& t) { return {Code::modelLoadFailed, "Failed to load Sortformer model: " + t}; }
  static SortformerError preprocessorFailed(const std::string& t) { return {Code::preprocessorFailed, "Preprocessor failed: " + t}; }
  static SortformerError inferenceFailed(const std::string& t) { return {Code::inferenceFailed, "Inference failed: " + t}; }
  static SortformerError invalidState(const std::string& t) { return {Code::invalidState, "Invalid state: " + t}; }
  static SortformerError configurationError(const std::string& t) { return {Code::configurationError, "Configuration error: " + t}; }
  static SortformerError insufficientChunkLength(const std::string& t) {
    return {Code::insufficientChunkLength, "Insufficient chunk length: " + t};
  }
  static SortformerError insufficientPredsLength(const std::string& t) {
    return {Code::insufficientPredsLength, "Insufficient preds length: " + t};
  }
  static SortformerError notInitialized() {
    return {Code::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
  }
  static SortformerError invalidAudioData() { return {Code::invalidAudioData, "Invalid audio data provided."}; }

  Code code() const { return code_; }

 private:
  SortformerError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code_;
};

// The speaker cache and the FIFO of pre-encoder embeddings, preEncoderDims values a frame, oldest
// first, with their speaker probabilities (numSpeakers a frame).
struct SortformerStreamingState {
  std::vector<float> spkcache;
  int64_t spkcacheLength = 0;
  std::optional<std::vector<float>> spkcachePreds;  // absent until the first compression
  std::vector<float> fifo;
  int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;  // absent while the FIFO never held a frame
  std::vector<float> meanSilenceEmbedding;
  int64_t silenceFrameCount = 0;

  SortformerStreamingState() = default;
  explicit SortformerStreamingState(const SortformerConfig& config);
  // Empties everything, the silence mean included: re-create the state before updating it again.
  void cleanup();

  bool operator==(const SortformerStreamingState&) const = default;
};

// What one speaker-cache update returns: the chunk's core frames (final) and right-context frames
// (tentative), frame-major.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  int64_t numSpeakers = 0;

  int64_t confirmedFrameCount() const { return static_cast<int64_t>(confirmed.size()) / numSpeakers; }
  int64_t tentativeFrameCount() const { return static_cast<int64_t>(tentative.size()) / numSpeakers; }
};

// Cuts a whole recording's mel features into model chunks: core frames with up to the left context
// before them and the full right context after them. All counts are mel frames.
class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> chunkFeatures;
    int64_t chunkLength = 0;
    int64_t leftOffset = 0;
    int64_t rightOffset = 0;
  };

  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The next chunk; nothing once the core frames with a full right context are used up.
  std::optional<Chunk> next();
  // The frames after the last chunk that lack a full right context, as one chunk with the
  // context there is (absent when every frame was returned).
  std::optional<Chunk> tail();

  int64_t numChunks() const { return numChunks_; }
  int64_t featLength() const { return featLength_; }
  int64_t startFeat() const { return startFeat_; }
  int64_t endFeat() const { return endFeat_; }
  const std::vector<float>& featSeq() const { return featSeq_; }

 private:
  Chunk cut(int64_t end, int64_t rightContext) const;

  int64_t numChunks_ = 0;
  int64_t lc_ = 0;
  int64_t rc_ = 0;
  int64_t chunkLen_ = 0;
  int64_t melFeatures_ = 0;
  std::vector<float> featSeq_;
  int64_t featLength_ = 0;
  int64_t featSeqLength_ = 0;
  int64_t startFeat_ = 0;
  int64_t endFeat_ = 0;
};

}  // namespace sonalith
