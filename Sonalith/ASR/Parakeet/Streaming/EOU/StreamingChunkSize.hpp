#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {

// The end-of-utterance model's chunk geometries, one model folder each.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
  int64_t chunkSamples;      // samples (16 kHz) handed to the encoder per chunk
  int64_t shiftSamples;      // samples dropped from the buffer after each chunk
  int64_t melFrames;         // mel frames of one chunk
  int64_t validOutputLen;    // encoder frames decoded per chunk
  int64_t preCacheSize;      // mel frames of encoder pre-context
  int64_t durationMs;        // chunkSamples / 16, shown in the display name
  std::string_view modelSubdirectory;
};

inline constexpr std::array<StreamingChunkSize, 3> allStreamingChunkSizes{
    StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

const StreamingChunkGeometry& geometry(StreamingChunkSize size);
// Time of one decoded encoder frame: shift / valid frames, in whole milliseconds (40 or 80).
int64_t frameDurationMs(StreamingChunkSize size);
Repo repo(StreamingChunkSize size);

}  // namespace sonalith
