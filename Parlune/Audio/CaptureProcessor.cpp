/*
 * Turns tapped buffers into one 16 kHz mono sample array per recording. process() converts and
 * appends under the mutex, then cuts every complete chunkSize_ run past chunkedUpTo_ into the
 * chunk stream. Outside the lock it reports firstAudio once and a level for each buffer.
 * takeSamples() hands over the array and resets the chunk position; finishChunks() ends the
 * stream.
 */
#include "Parlune/Audio/CaptureProcessor.hpp"

#include <algorithm>
#include <cmath>

namespace parlune {

// chunkSize is clamped to at least 1, so the chunking loop always advances.
CaptureProcessor::CaptureProcessor(Sink sink, ChunkProducer chunks, int chunkSize)
    : sink_(std::move(sink)), chunks_(std::move(chunks)), chunkSize_(static_cast<size_t>(std::max(chunkSize, 1))) {
  samples_.reserve(reservedSamples);
}

void CaptureProcessor::process(const sonalith::PcmBuffer& buffer) {
  if (buffer.frameLength() == 0) return;
  std::vector<float> converted;
  bool hadAudio;
  {
    std::lock_guard lock(mutex_);
    auto result = convert(buffer);
    // A buffer the converter cannot take is dropped without any event.
    if (!result) return;
    converted = std::move(*result);
    hadAudio = receivedAudio_;
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    receivedAudio_ = true;
    // Without a reader the chunk boundaries still advance, so a later reader would stay aligned,
    // but no copies are made for nobody.
    const bool wanted = chunks_.wantsChunks();
    // Example: chunkSize 4096, 10000 samples with 4096 already chunked gives one chunk of samples
    // 4096 to 8191, leaving 1808 for the next buffer.
    while (samples_.size() - chunkedUpTo_ >= chunkSize_) {
      if (wanted)
        chunks_.yield(std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(chunkedUpTo_),
                                         samples_.begin() + static_cast<std::ptrdiff_t>(chunkedUpTo_ + chunkSize_)));
      chunkedUpTo_ += chunkSize_;
    }
  }
  if (!sink_) return;
  // hadAudio was read before receivedAudio_ was set, so firstAudio comes only once and before the
  // first level.
  if (!hadAudio) sink_({CaptureEvent::Kind::firstAudio});
  sink_({CaptureEvent::Kind::level, normalisedLevel(converted)});
}

std::optional<std::vector<float>> CaptureProcessor::convert(const sonalith::PcmBuffer& buffer) {
  // A converter is made on the first buffer and again whenever the input format changes.
  if (!converter_ || !(converter_->inputFormat() == buffer.format())) {
    converter_ = platform::AudioFormatConverter::make(buffer.format(), outputRate);
    if (!converter_) return std::nullopt;
  }
  const double ratio = outputRate / buffer.format().sampleRate;
  // Output room for the resampled frames plus 64. For example, 1024 frames at 48 kHz give 341 + 64
  // = 405.
  const size_t capacity = static_cast<uint32_t>(ratio * buffer.frameLength()) + 64;
  auto out = converter_->convert(buffer, capacity);
  if (!out || out->empty()) return std::nullopt;
  return out;
}

std::vector<float> CaptureProcessor::takeSamples() {
  std::lock_guard lock(mutex_);
  std::vector<float> taken = std::move(samples_);
  samples_ = {};
  chunkedUpTo_ = 0;
  return taken;
}

void CaptureProcessor::finishChunks() { chunks_.finish(); }

float CaptureProcessor::normalisedLevel(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  const double rms = std::sqrt(sum / double(samples.size()));
  // The floor keeps log10 away from zero. Example: an rms of 0.01 is -40 dBFS, giving (-40 + 50) /
  // 50 = 0.2.
  const double level = (20.0 * std::log10(std::max(rms, 0.000001)) + 50.0) / 50.0;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

}  // namespace parlune
