/*
 * Runs one Vedevuz synthesis in two model calls. The encoder takes the padded token ids and
 * returns per-token prior means, log deviations and log durations. The durations are expanded into
 * frames, and a latent is sampled frame by frame from the priors with seeded noise. The latent is
 * padded to the store's smallest fitting bucket and passed to that bucket's synthesizer. The audio
 * is then trimmed to the real frame count, faded at both ends and clamped.
 */
#include "Sonalith/TTS/Vedevuz/Pipeline/VedevuzSynthesizer.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/CancellationError.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"
#include "Sonalith/TTS/Vedevuz/Assets/VedevuzModelStore.hpp"
#include "Sonalith/TTS/Vedevuz/VedevuzError.hpp"

namespace sonalith {
namespace {

namespace C = VedevuzConstants;
using platform::MultiArray;

// values must hold at least as many elements as the shape's product, and T must match the data
// type, because values are copied straight into the array's buffer.
template <class T>
MultiArray array(const std::vector<T>& values, const std::vector<int64_t>& shape, platform::MultiArrayDataType type) {
  MultiArray out(shape, type);
  std::copy(values.begin(), values.end(), static_cast<T*>(out.dataPointer()));
  return out;
}

platform::DictionaryFeatureProvider predict(const platform::Model& model, std::map<std::string, MultiArray> inputs,
                                            double* milliseconds) {
  std::map<std::string, platform::FeatureValue> values;
  for (auto& [name, a] : inputs) values.emplace(name, platform::FeatureValue(std::move(a)));
  const auto start = std::chrono::steady_clock::now();
  try {
    auto out = model.prediction(platform::DictionaryFeatureProvider(std::move(values)));
    // Time is added only when the prediction succeeds, so failed calls do not count toward the
    // total.
    if (milliseconds)
      *milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return out;
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    throw VedevuzError::predictionFailed(describe(std::current_exception()));
  }
}

// Any float type and any strides, in logical order; at least `minimum` values.
std::vector<float> floats(const platform::DictionaryFeatureProvider& outputs, const std::string& name,
                          size_t minimum) {
  const auto a = outputs.multiArray(name);
  if (!a) throw VedevuzError::predictionFailed("missing output '" + name + "'");
  using T = platform::MultiArrayDataType;
  if (a->dataType() != T::Float32 && a->dataType() != T::Float16 && a->dataType() != T::Float64)
    throw VedevuzError::predictionFailed("unsupported dtype for '" + name + "'");
  auto values = readFloats(*a);
  if (values.size() < minimum)
    throw VedevuzError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                         " values, expected at least " + std::to_string(minimum));
  return values;
}

}  // namespace

// A seed of 0 is replaced by kGoldenGamma, so seeds 0 and kGoldenGamma give the same stream.
VedevuzNoise::VedevuzNoise(uint64_t seed) : state_(seed == 0 ? SplitMix64::kGoldenGamma : seed) {}

float VedevuzNoise::next() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  // The top 24 bits plus one, divided by 2^24, give a value in (0, 1], so the log below never sees
  // zero.
  const auto top24 = [](uint64_t x) { return static_cast<float>((SplitMix64::mix(x) >> 40) + 1) / 16777216.0f; };
  // u1 mixes state + gamma and u2 mixes state + 2·gamma, and the state advances by two steps for
  // each pair.
  const float u1 = top24(state_ + SplitMix64::kGoldenGamma);
  state_ += 2 * SplitMix64::kGoldenGamma;
  const float u2 = top24(state_);
  const float radius = std::sqrt(-2.0f * std::log(u1));
  const float angle = std::bit_cast<float>(0x40C90FDAu) * u2;
  // The sine partner is kept for the next call, so calls alternate between computing a pair and
  // returning the spare.
  spare_ = radius * std::sin(angle);
  hasSpare_ = true;
  return radius * std::cos(angle);
}

VedevuzSynthesizer::VedevuzSynthesizer(std::shared_ptr<VedevuzModelStore> store, VedevuzVariant variant)
    : store_(std::move(store)), variant_(variant) {}

void VedevuzSynthesizer::edgeFade(std::vector<float>& samples) {
  const size_t length = samples.size();
  if (length < 2) return;
  const auto fade = static_cast<size_t>(C::edgeFadeMs * static_cast<double>(C::sampleRate) / 1000.0);
  // The ramp is at most half the length, so the two ends never overlap. For 10 samples with a
  // longer fade, f is 5 and the gains at each end are 0, 0.2, 0.4, 0.6, 0.8.
  const size_t f = std::min(fade, length / 2);
  for (size_t i = 0; i < f; ++i) {
    const float gain = static_cast<float>(i) / static_cast<float>(f);
    samples[i] *= gain;
    samples[length - 1 - i] *= gain;
  }
}

std::vector<float> VedevuzSynthesizer::synthesize(std::span<const int32_t> tokens, float noiseScale, float speed,
                                                  uint64_t noiseSeed, std::stop_token stop,
                                                  double* predictionMilliseconds) const {
  const auto n = static_cast<int64_t>(tokens.size());
  if (n < 1 || n > C::encoderTokens) {
    throw VedevuzError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                              std::to_string(C::encoderTokens) + ")");
  }
  // A zero or non-finite speed has no duration; refuse it before any frame count.
  if (speed == 0.0f || !std::isfinite(speed)) {
    throw VedevuzError::inputProcessingFailed("speed " + std::to_string(speed) + " is zero or not finite");
  }
  // A NaN or infinite scale turns every latent value, and so every sample, into NaN.
  if (!std::isfinite(noiseScale)) {
    throw VedevuzError::inputProcessingFailed("noiseScale must be a finite number (got " + formatFloat(noiseScale) +
                                              ")");
  }
  throwIfCancelled(stop);
  const int64_t channels = C::interChannels(variant_);
  // Ids and mask are padded to the encoder's fixed length; padded slots carry id 0 and mask 0.
  std::vector<int32_t> ids(C::encoderTokens, 0);
  std::vector<float> mask(C::encoderTokens, 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    ids[static_cast<size_t>(i)] = tokens[static_cast<size_t>(i)];
    mask[static_cast<size_t>(i)] = 1.0f;
  }
  const auto encoder = store_->encoder();
  const auto encoded = predict(*encoder,
                               {{"tokens", array(ids, {1, C::encoderTokens}, platform::MultiArrayDataType::Int32)},
                                {"x_mask", array(mask, {1, 1, C::encoderTokens}, platform::MultiArrayDataType::Float32)}},
                               predictionMilliseconds);
  // The priors are laid out channel-major with a stride of encoderTokens, so entry (k, j) is at
  // k·encoderTokens + j. Only the first n durations are read.
  const size_t priorCount = static_cast<size_t>(channels * C::encoderTokens);
  const auto means = floats(encoded, "m_p", priorCount);
  const auto logDeviations = floats(encoded, "logs_p", priorCount);
  const auto logDurations = floats(encoded, "logw", static_cast<size_t>(n));

  const float r = 1.0f / speed;
  std::vector<int64_t> durations(static_cast<size_t>(n));
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Each duration is ceil(exp(logw) / speed). For logw 1.0 it gives 3 frames at speed 1 and 2
    // frames at speed 2. A negative speed gives a negative value, which is clamped to 0.
    const float scaled = std::ceil(r * std::exp(logDurations[static_cast<size_t>(i)]));
    if (!std::isfinite(scaled) || scaled > static_cast<float>(std::numeric_limits<int32_t>::max())) {
      throw VedevuzError::inputProcessingFailed("predicted duration not finite or too large");
    }
    const int64_t d = std::max<int64_t>(0, static_cast<int64_t>(scaled));
    durations[static_cast<size_t>(i)] = d;
    total += d;
  }
  // All durations can round to zero, so a zero total is refused before a bucket is chosen.
  if (total < 1) throw VedevuzError::inputProcessingFailed("predicted zero total duration");
  if (total > C::maxFrames) throw VedevuzError::durationOverflow(total, C::maxFrames);

  throwIfCancelled(stop);
  // The bucket can be larger than total. The extra frames stay zero in the latent and are masked
  // out by frameMask.
  const auto [model, bucket] = store_->synthesizer(total, stop);
  std::vector<float> latent(static_cast<size_t>(channels * bucket), 0.0f);
  std::vector<float> frameMask(static_cast<size_t>(bucket), 0.0f);
  std::fill(frameMask.begin(), frameMask.begin() + total, 1.0f);
  VedevuzNoise noise(noiseSeed);
  int64_t t = 0;
  // Noise is drawn token by token, then frame by frame, then channel by channel. Changing this
  // loop order changes the audio that a given seed produces.
  for (int64_t j = 0; j < n; ++j) {
    for (int64_t f = 0; f < durations[static_cast<size_t>(j)]; ++f, ++t) {
      for (int64_t k = 0; k < channels; ++k) {
        const size_t prior = static_cast<size_t>(k * C::encoderTokens + j);
        const float g = noise.next();
        // Each frame of token j is sampled from that token's prior: the mean plus noiseScale times
        // the noise times exp(log deviation). The latent uses a stride of bucket per channel.
        latent[static_cast<size_t>(k * bucket + t)] = means[prior] + noiseScale * (g * std::exp(logDeviations[prior]));
      }
    }
  }
  throwIfCancelled(stop);
  const auto out = predict(*model,
                           {{"z_p", array(latent, {1, channels, bucket}, platform::MultiArrayDataType::Float32)},
                            {"y_mask", array(frameMask, {1, 1, bucket}, platform::MultiArrayDataType::Float32)}},
                           predictionMilliseconds);
  auto audio = floats(out, "audio", 0);
  // The model returns audio for the whole bucket; only total × hopLength samples belong to real
  // frames.
  const auto wanted = static_cast<size_t>(total * C::hopLength);
  if (audio.size() > wanted) audio.resize(wanted);
  edgeFade(audio);
  // Clamping comes after the fade, so every returned sample lies in [-1, 1].
  for (float& s : audio) s = std::clamp(s, -1.0f, 1.0f);
  return audio;
}

}  // namespace sonalith
