#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Parlune/Audio/AudioChunkStream.hpp"
#include "Platform/Audio/AudioFormatConverter.hpp"
#include "Base/PcmBuffer.hpp"

namespace parlune {

// What capture reports to the recorder.
struct CaptureEvent {
  enum class Kind { level, firstAudio, interrupted };
  Kind kind;
  float level = 0;  // for `level`: 0 to 1

  bool operator==(const CaptureEvent&) const = default;
};

// Converts every tapped buffer to 16 kHz mono float, keeps all samples of the recording and cuts
// them into chunks that tile it from its first sample. Shared between the engine's tap thread
// and the capture queue; its state is touched only under its lock.
class CaptureProcessor {
 public:
  using Sink = std::function<void(const CaptureEvent&)>;
  static constexpr double outputRate = 16000.0;
  // 30 s, so ordinary dictations never grow the array.
  static constexpr size_t reservedSamples = 480000;

  CaptureProcessor(Sink sink, ChunkProducer chunks, int chunkSize);

  // One captured buffer, on the tap thread.
  void process(const sonalith::PcmBuffer& buffer);
  // Hands every sample back (leaving none) and starts chunking from 0 again.
  std::vector<float> takeSamples();
  void finishChunks();

  // 0 for -50 dBFS and below, 1 for 0 dBFS, linear in decibels between.
  static float normalisedLevel(std::span<const float> samples);

 private:
  std::optional<std::vector<float>> convert(const sonalith::PcmBuffer& buffer);

  Sink sink_;
  ChunkProducer chunks_;
  size_t chunkSize_;
  std::mutex mutex_;
  std::unique_ptr<platform::AudioFormatConverter> converter_;
  std::vector<float> samples_;
  size_t chunkedUpTo_ = 0;
  bool receivedAudio_ = false;
};

}  // namespace parlune
