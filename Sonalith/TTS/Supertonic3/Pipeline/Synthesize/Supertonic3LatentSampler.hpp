#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace sonalith {

// The uniform source of the starting noise: 24-bit values in [0, 1) from a SplitMix64 sequence,
// so that a synthesis can be repeated from its seed. Not thread-safe.
class Supertonic3RandomSource {
 public:
  // Seeded from getrandom(2): every source draws other noise.
  Supertonic3RandomSource();
  explicit Supertonic3RandomSource(uint64_t seed) : state_(seed) {}
  float next();

 private:
  uint64_t state_;
};

// Draws the Gaussian starting latent of a batch of durations and its frame mask.
namespace Supertonic3LatentSampler {

struct Dims {
  int bsz = 0;
  int channels = 0;
  int length = 0;
};
struct Sample {
  std::vector<float> noisyLatent;  // bsz x channels x length, row-major
  std::vector<float> latentMask;   // bsz x length
  Dims dims;
};

// Throws std::invalid_argument for a duration whose length is not representable.
Sample sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize, int chunkCompress,
                         int latentDim, const std::function<float()>& rng);
// One row of maxLen per length, 1.0 for the first min(length, maxLen) entries.
std::vector<float> mask(const std::vector<int>& lengths, int maxLen);

}  // namespace Supertonic3LatentSampler

}  // namespace sonalith
