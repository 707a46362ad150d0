/*
 * Builds the random starting point for the latent denoising. Supertonic3RandomSource steps a
 * SplitMix64 state and keeps the top 24 bits of each output as a float in [0, 1).
 * sampleNoisyLatent sizes the latent from the longest duration and fills it with Gaussian values
 * made by the Box–Muller transform from pairs of uniform draws. It then zeroes each item's frames
 * past its own length and builds the matching frame mask.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith {

namespace {

// Loops because getrandom may return fewer bytes than asked; an EINTR failure simply retries.
uint64_t systemSeed() {
  uint64_t seed = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&seed);
  size_t got = 0;
  while (got < sizeof seed) {
    const ssize_t n = getrandom(bytes + got, sizeof seed - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source: the clock still gives every process other noise.
      return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ seed;
    }
  }
  return seed;
}

// Samples of the longest waveform, as the integer part of a 32-bit product.
int64_t sampleCount(float duration, int sampleRate) {
  // Computed in float. A non-finite product or one that reaches the int32 maximum is rejected;
  // zero or negative gives 0 samples.
  const float product = duration * static_cast<float>(sampleRate);
  if (!std::isfinite(product) || product >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("duration " + std::to_string(duration) + " s gives no representable length");
  }
  // Truncates: 1.5 s at 44100 Hz gives 66150.
  return product <= 0.0f ? 0 : static_cast<int64_t>(product);
}

}  // namespace

Supertonic3RandomSource::Supertonic3RandomSource() : state_(systemSeed()) {}

float Supertonic3RandomSource::next() {
  // Keeps the top 24 bits and scales by 2^-24, so the largest value is just below 1.
  const uint64_t bits = SplitMix64::next(state_) >> 40;
  return static_cast<float>(bits) * (1.0f / 16777216.0f);
}

namespace Supertonic3LatentSampler {

Sample sampleNoisyLatent(const std::vector<float>& durations, int sampleRate, int baseChunkSize, int chunkCompress,
                         int latentDim, const std::function<float()>& rng) {
  const int bsz = static_cast<int>(durations.size());
  // Computed as int64 so the product cannot overflow int.
  const int64_t chunkSize = int64_t{baseChunkSize} * chunkCompress;
  const int channels = latentDim * chunkCompress;
  const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
  const int64_t w = durations.empty() ? 0 : sampleCount(longest, sampleRate);
  // Ceiling division: w = 10000 samples with chunkSize 3072 gives 4 frames.
  const int length = w == 0 ? 0 : static_cast<int>((w + chunkSize - 1) / chunkSize);

  Sample out;
  out.dims = {bsz, channels, length};
  out.noisyLatent.resize(static_cast<size_t>(bsz) * channels * length);
  constexpr float twoPi = 6.283185f;
  // Two draws per element in memory order, so a fixed seed with the same dimensions repeats the
  // same latent.
  for (auto& value : out.noisyLatent) {
    const float u1 = rng();
    const float u2 = rng();
    // The cosine branch of Box–Muller. u1 is floored at 0.0001 so the log never sees 0.
    value = std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f))) * std::cos(twoPi * u2);
  }
  std::vector<int> lengths;
  for (const float d : durations) {
    const int64_t samples = sampleCount(d, sampleRate);
    // Each item's frame count, using the same ceiling as the overall length.
    lengths.push_back(static_cast<int>((samples + chunkSize - 1) / chunkSize));
  }
  out.latentMask = mask(lengths, length);
  // Frames past an item's own length are zeroed, so shorter items carry no noise where their mask
  // is 0.
  for (int b = 0; b < bsz; ++b) {
    const int frames = std::min(lengths[static_cast<size_t>(b)], length);
    for (int c = 0; c < channels; ++c) {
      auto* row = out.noisyLatent.data() + (static_cast<size_t>(b) * channels + c) * length;
      std::fill(row + frames, row + length, 0.0f);
    }
  }
  return out;
}

std::vector<float> mask(const std::vector<int>& lengths, int maxLen) {
  // A negative maxLen gives an empty result.
  std::vector<float> out(lengths.size() * static_cast<size_t>(std::max(maxLen, 0)), 0.0f);
  for (size_t b = 0; b < lengths.size(); ++b) {
    const int ones = std::clamp(lengths[b], 0, maxLen);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(b * maxLen), ones, 1.0f);
  }
  return out;
}

}  // namespace Supertonic3LatentSampler

}  // namespace sonalith
