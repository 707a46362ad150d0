/*
 * Turns one 1024-value transformer frame into a 32-value latent. A xoshiro256** generator, seeded
 * through SplitMix64, supplies uniform draws. frameNoise shapes them into Gaussian noise scaled by
 * temperature. flowDecode feeds that noise and the frame to the fused flow decoder model. Every
 * draw advances the shared generator, so the same seed and the same call order reproduce the same
 * noise.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsFlowDecoder.hpp"

#include <cmath>
#include <cstring>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelIO.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith {
namespace {

constexpr uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

// The four state words are successive SplitMix64 outputs from the seed.
SeededRNG::SeededRNG(uint64_t seed) {
  uint64_t z = seed;
  for (auto& word : state_) word = SplitMix64::next(z);
}

uint64_t SeededRNG::next() {
  auto& s = state_;
  const uint64_t result = rotl(s[1] * 5, 7) * 9;
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

namespace PocketTtsSynthesizer {

// Maps 32 random bits r to (r·(2^24+1))>>32, giving 2^24+1 equally likely levels in the closed
// range [0,1]. Low-word values below 2^32 mod (2^24+1) = 16776961 are rejected to remove bias. For
// example, r=0 is redrawn, while r=0xFFFFFFFF gives 16777216·2^-24 = 1.0.
float uniformClosed(SeededRNG& rng) {
  for (;;) {
    const uint64_t r32 = rng.next() & 0xFFFFFFFFULL;
    const uint64_t p = r32 * 16777217ULL;
    if ((p & 0xFFFFFFFFULL) < 16776961ULL) continue;
    return static_cast<float>(p >> 32) * 0x1p-24f;
  }
}

// This is the Box–Muller cosine form, using two uniforms per value (64 per frame). tiny keeps log
// finite when u1 is 0. Scaling by sqrt(temperature) makes the variance equal the temperature, so 0
// gives all zeros.
std::array<float, 32> frameNoise(SeededRNG& rng, float temperature) {
  const float sd = std::sqrt(temperature);
  constexpr float twoPi = 6.283185f;
  constexpr float tiny = 0x1p-149f;
  std::array<float, 32> noise{};
  for (float& n : noise) {
    const float u1 = uniformClosed(rng);
    const float u2 = uniformClosed(rng);
    const float radius = std::sqrt(-2.0f * std::log(u1 + tiny));
    n = sd * (radius * std::cos(twoPi * u2));
  }
  return noise;
}

std::vector<float> flowDecode(const platform::MultiArray& transformerOut, float temperature,
                              const platform::Model& model, SeededRNG& rng) {
  // Noise is drawn before the model runs, so the generator advances even if prediction throws.
  const auto noise = frameNoise(rng, temperature);
  platform::DictionaryFeatureProvider input;
  input.set("transformer_out", floatArray({1, 1024}, readFloatArray(transformerOut, 1024, "flow_decoder_fused",
                                                                        "transformer_out")));
  input.set("latent_init", floatArray({1, 32}, noise));
  const auto output = model.prediction(input);
  std::string name = "latent_final";
  // Falls back to the first output name when "latent_final" is absent. With no outputs, the empty
  // name makes multiArray come back empty and this throws.
  if (!output.featureValue(name)) {
    const auto names = output.featureNames();
    name = names.empty() ? std::string() : *names.begin();
  }
  const auto latent = output.multiArray(name);
  if (!latent) throw PocketTTSError(PocketTTSError::Kind::processingFailed, "Missing fused flow decoder latent_final output");
  return readFloatArray(*latent, 32, "flow_decoder_fused", name);
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonalith
