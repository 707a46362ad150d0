/*
 * Maps each chunk-size preset to its fixed geometry row, its per-frame duration and its model
 * repository.
 */
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"

#include <cmath>

namespace sonalith {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) {
  // ms320 reads 630 ms per chunk and advances by 320 ms; ms160 reads 160 and advances by 80.
  static constexpr StreamingChunkGeometry table[] = {
      {2560, 1280, 17, 2, 16, 160, "160ms"},
      {10080, 5120, 64, 4, 9, 630, "320ms"},
      {20480, 20480, 129, 16, 16, 1280, "1280ms"},
  };
  // Indexed by the enum's value, so the rows must stay in the order ms160, ms320, ms1280.
  return table[static_cast<int>(size)];
}

int64_t frameDurationMs(StreamingChunkSize size) {
  const auto& g = geometry(size);
  // ms160 gives 1280 * 1000 / (2 * 16000) = 40 ms; ms320 and ms1280 both give 1280 samples per
  // frame, 80 ms.
  return std::llround(double(g.shiftSamples) * 1000.0 / (double(g.validOutputLen) * 16000.0));
}

Repo repo(StreamingChunkSize size) {
  switch (size) {
    case StreamingChunkSize::ms160: return Repo::parakeetEou160;
    case StreamingChunkSize::ms320: return Repo::parakeetEou320;
    case StreamingChunkSize::ms1280: return Repo::parakeetEou1280;
  }
  // Reached only for a value outside the enum.
  return Repo::parakeetEou160;
}

}  // namespace sonalith
