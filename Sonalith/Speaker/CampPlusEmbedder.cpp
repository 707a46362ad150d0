/*
 * Turns 16 kHz audio into a speaker embedding with two models in sequence. The preprocessor maps
 * the waveform to "features", the network maps those to "embedding", and the result is
 * L2-normalized. embed checks its input before taking the mutex, then holds it across both
 * predictions. cosine relies on both inputs being such unit vectors.
 */
#include "Sonalith/Speaker/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return CampPlusEmbedder(CampPlusModels::downloadAndLoad(progressHandler, std::move(stop)));
}

namespace {

// The fewest samples the preprocessor takes (one analysis frame), as its input declares; shorter
// audio has no features to embed.
int64_t shortestClip(const platform::Model& preprocessor) {
  // Without a declared "waveform" input or a range shape of two axes, the minimum falls back to
  // one sample.
  const auto* input = preprocessor.modelDescription().input("waveform");
  if (!input) return 1;
  const auto& shape = input->multiArrayConstraint.shapeConstraint;
  if (shape.kind != platform::ShapeConstraint::Kind::range || shape.sizeRanges.size() != 2) return 1;
  // Axis 1 is the sample axis of the [1, samples] input; a lower bound of N refuses N − 1 samples,
  // and max with 1 always refuses empty audio.
  return std::max<int64_t>(1, shape.sizeRanges[1].lower);
}

}  // namespace

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
  // These checks run before the lock, so bad input fails without waiting for another caller's
  // call.
  requireFiniteSamples(audio, 16000.0);
  if (!models_.preprocessor || !models_.model) throw ASRError::notInitialized();
  if (static_cast<int64_t>(audio.size()) < shortestClip(*models_.preprocessor)) throw ASRError::invalidAudioData();
  std::lock_guard lock(mutex_);
  platform::MultiArray waveform({1, static_cast<int64_t>(audio.size())}, platform::MultiArrayDataType::Float32);
  float* data = waveform.data<float>();
  // 0.5 becomes 16384: the preprocessor expects 16-bit sample magnitudes.
  for (std::size_t i = 0; i < audio.size(); ++i) data[i] = audio[i] * 32768.0f;

  const auto features = models_.preprocessor->prediction(platform::DictionaryFeatureProvider({{"waveform", waveform}}))
                            .multiArray("features");
  if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
  const auto output = models_.model->prediction(platform::DictionaryFeatureProvider({{"feats", *features}}))
                          .multiArray("embedding");
  if (!output) throw ASRError::processingFailed("CAM++ produced no `embedding`");

  std::vector<float> embedding(static_cast<std::size_t>(output->count()));
  // The raw copy is taken only for contiguous Float32; other types or strided layouts go through
  // toFloats.
  if (output->dataType() == platform::MultiArrayDataType::Float32 && output->isContiguous()) {
    std::memcpy(embedding.data(), output->data<float>(), embedding.size() * sizeof(float));
  } else {
    embedding = output->toFloats();
  }
  double squares = 0;
  for (float v : embedding) squares += static_cast<double>(v) * v;
  const double norm = std::sqrt(squares);
  // Summing in double keeps precision; the 1e-9 floor leaves a zero embedding zero instead of NaN.
  const float divisor = norm > 1e-9 ? static_cast<float>(norm) : 1e-9f;
  for (float& v : embedding) v /= divisor;
  return embedding;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
  const auto samples = AudioConverter(16000.0).resampleAudioFile(audioURL);
  return embed(samples);
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
  // No division by norms: this equals the cosine only for unit vectors; an empty `b` gives 0 too,
  // since n is 0.
  if (a.empty()) return 0;
  const auto n = std::min(a.size(), b.size());
  float dot = 0;
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  return dot;
}

}  // namespace sonalith
