#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <algorithm>

namespace sonalith {

void StreamingAsrUtils::appendAudio(const PcmBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  const auto samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                         int64_t& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk,
                                              int64_t shiftSamples) {
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<std::size_t>(chunkSamples);
  const auto shift = static_cast<std::size_t>(shiftSamples > 0 ? shiftSamples : chunkSamples);
  std::size_t real = audioBuffer.size();
  while (real > 0) {
    if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
    try {
      processChunk(std::span<const float>(audioBuffer.data(), chunk));
    } catch (...) {
      audioBuffer.resize(real);
      throw;
    }
    const std::size_t drop = std::min(shift, audioBuffer.size());
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(drop));
    real = real > shift ? real - shift : 0;
  }
  audioBuffer.clear();
  return true;
}

}  // namespace sonalith
