#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"

namespace sonalith {

// Chores the streaming managers share.
struct StreamingAsrUtils {
  // Converts to the converter's target and appends; on a conversion failure nothing is appended.
  static void appendAudio(const PcmBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer);
  static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                               int64_t& processedChunks);
  // Decodes what is left in the buffer: every chunk of `chunkSamples` that begins within the
  // samples still held, advancing by `shiftSamples` (the chunk length when not given), the last
  // one filled up with zeros. The buffer is emptied when all succeeded; a failure is rethrown
  // with the buffer holding exactly the samples not yet decoded, so a retry loses and doubles
  // nothing. Returns whether any chunk was decoded.
  static bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                    const std::function<void(std::span<const float>)>& processChunk,
                                    int64_t shiftSamples = 0);
  // A chunk handed to a cache-aware encoder must be exactly one chunk of its geometry: a longer
  // one loses audio past the model's window, a shorter one repeats the cached frames. Throws
  // ASRError::processingFailed naming both lengths.
  static void requireChunkLength(std::size_t samples, int64_t chunkSamples);
  static std::string decodeTokens(std::span<const int64_t> ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
  }
};

// Arrays a decoder's step outputs are written into, made once: otherwise the runtime
// makes and releases a set at every step, which costs more than the rest of a step's own work.
// The `rotating` outputs (the state) have `sets` arrays each, so that a step can write one while
// reading another; the `shared` ones have one, refilled at every step. Outputs without a fixed
// shape are not backed: the runtime hands over its own as before.
class StepOutputBuffers {
 public:
  StepOutputBuffers(const platform::Model& model, std::initializer_list<std::string_view> rotating,
                    std::initializer_list<std::string_view> shared, int sets = 2);
  // A step with these options writes the rotating outputs into set `set`.
  const platform::PredictionOptions& options(int set) const { return options_[static_cast<std::size_t>(set)]; }
  // A set whose rotating arrays nobody else holds, so that buffers can be kept from one decode
  // to the next: a state a step wrote stays as it is while any handle of it is kept. -1 when
  // every set is held (then predict without backings).
  int freeSet() const;
  // The options of a free set; without backings when there is none.
  const platform::PredictionOptions& freeOptions() const;

 private:
  std::vector<platform::PredictionOptions> options_;
  std::set<std::string, std::less<>> rotating_;
};

}  // namespace sonalith
