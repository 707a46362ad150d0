/*
 * Runs one Supertonic-3 synthesis from text to waveform through four models taken from the store.
 * predictDurations encodes the text, runs the duration predictor and scales its output by speed.
 * synthesizeAudio then runs the text encoder and draws a noisy latent sized from those durations
 * under randomMutex_. It pads the latent to the estimator's length, applies the vector estimator
 * totalSteps times, crops it back and runs the vocoder. Predictions sums model time across stages,
 * and infer copies the waveform, cut to the first duration's sample count, into a float vector.
 */
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using Shape = std::vector<int64_t>;

// One input tensor; a maker's failure names the requested shape.
template <typename T>
MultiArray tensor(const std::vector<T>& values, const Shape& shape) {
  // A maker's failure is rewrapped so the message carries the requested shape and the value count.
  try {
    if constexpr (std::is_same_v<T, float>) {
      return Supertonic3MultiArray::makeFloat32(values, shape);
    } else {
      return Supertonic3MultiArray::makeInt32(values, shape);
    }
  } catch (const std::exception& e) {
    throw Supertonic3Error::invalidTensorShape("tensor", supertonic3ShapeText(shape),
                                               "len=" + std::to_string(values.size()) + " (" + e.what() + ")");
  }
}

// [1] followed by the style's dims without their first entry.
Shape styleShape(const std::vector<int>& dims) {
  // dims {3, 50, 256} give {1, 50, 256}: the leading entry is replaced by a batch of one.
  Shape shape{1};
  for (size_t i = 1; i < dims.size(); ++i) shape.push_back(dims[i]);
  return shape;
}

struct Predictions {
  // Seconds spent inside prediction calls only, summed over every run; a failed call adds nothing.
  double seconds = 0;

  platform::DictionaryFeatureProvider run(const std::string& stage, const platform::Model& model,
                                          std::map<std::string, platform::FeatureValue> inputs) {
    const platform::DictionaryFeatureProvider provider(std::move(inputs));
    const auto start = std::chrono::steady_clock::now();
    try {
      auto out = model.prediction(provider);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return out;
    } catch (const std::exception& e) {
      // stage names the model, so the error tells which of the four failed.
      throw Supertonic3Error::inferenceFailed(stage, e.what());
    }
  }
};

MultiArray output(const platform::DictionaryFeatureProvider& outputs, const std::string& stage, const std::string& name) {
  // A missing output is an inference failure naming both the stage and the output.
  auto array = outputs.multiArray(name);
  if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
  return *array;
}

// The estimator's output as a float32 array of the latent's shape.
MultiArray reshape(const MultiArray& array, const Shape& shape) {
  int64_t count = 1;
  for (const auto d : shape) count *= d;
  if (array.count() != count) {
    throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ShapeText(shape), "count=" + std::to_string(array.count()));
  }
  // An array that is already float32 in the latent shape is used as it is. Otherwise it is copied
  // out as floats and rebuilt in that shape.
  if (array.shape() == shape && array.dataType() == platform::MultiArrayDataType::Float32) return array;
  return tensor(Supertonic3MultiArray::extractFloats(array), shape);
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor, Supertonic3RandomSource random)
    : store_(std::move(store)), processor_(std::move(processor)), random_(random) {}

void Supertonic3Synthesizer::Audio::appendTo(std::vector<float>& out) const {
  // The fast path copies straight from contiguous float32 storage; other types or layouts go
  // through readFloats, limited to sampleCount.
  if (wav.dataType() == platform::MultiArrayDataType::Float32 && wav.isContiguous()) {
    out.insert(out.end(), wav.data<float>(), wav.data<float>() + sampleCount);
  } else {
    const auto values = readFloats(wav, sampleCount);
    out.insert(out.end(), values.begin(), values.end());
  }
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed) {
  const auto audio = synthesizeAudio(text, language, style, totalSteps, speed);
  // Duration and model time come from the audio; the samples are appended after.
  Result result{{}, audio.duration, audio.modelSeconds};
  audio.appendTo(result.samples);
  return result;
}

void Supertonic3Synthesizer::checkSettings(int totalSteps, float speed) {
  // Zero steps passes the check; the estimator loop then never runs, and the vocoder gets the raw
  // noise.
  if (totalSteps < 0 || totalSteps > Supertonic3Constants::maxTotalSteps) {
    throw std::invalid_argument("totalSteps must be from 0 to " + std::to_string(Supertonic3Constants::maxTotalSteps) +
                                " (got " + std::to_string(totalSteps) + ")");
  }
  // A NaN speed makes every duration NaN.
  if (!std::isfinite(speed)) throw std::invalid_argument("speed must be a finite number (got " + formatFloat(speed) + ")");
}

int64_t Supertonic3Synthesizer::predictedSampleCount(float duration, int sampleRate) {
  const float wanted = duration * static_cast<float>(sampleRate);
  // Truncates, and anything below one sample gives 0, which synthesizeAudio takes as keeping the
  // whole waveform.
  return wanted >= 1.0f ? static_cast<int64_t>(wanted) : 0;
}

namespace {

struct TextInputs {
  MultiArray textIds, textMask;
};

TextInputs textInputs(const Supertonic3UnicodeProcessor& processor, const std::string& text, const std::string& language) {
  constexpr int64_t width = Supertonic3Constants::textTFixed;
  // Encodes a single text; row 0 is its padded identifier row and mask row.
  const auto encoded = processor.encode({text}, {language});
  std::vector<int32_t> ids;
  ids.reserve(width);
  for (const int64_t id : encoded.ids[0]) {
    // Identifiers are clamped into int32 range, because the text ids go in as an Int32 tensor.
    ids.push_back(static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                           std::numeric_limits<int32_t>::max())));
  }
  return {tensor(ids, {1, width}), tensor(encoded.mask[0], {1, 1, width})};
}

}  // namespace

Supertonic3Synthesizer::Durations Supertonic3Synthesizer::predictDurations(const std::string& text,
                                                                           const std::string& language,
                                                                           const Supertonic3VoiceStyle& style,
                                                                           float speed) {
  // Only speed is checked here; a step count of 0 always passes.
  checkSettings(0, speed);
  const auto [textIds, textMask] = textInputs(processor_, text, language);
  const MultiArray styleDp = tensor(style.dpValues, styleShape(style.dpDims));
  Predictions predictions;
  const auto durationModel = store_->durationPredictor();
  const auto durationOut = predictions.run("duration_predictor", *durationModel,
                                           {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
  auto durations = Supertonic3MultiArray::extractFloats(output(durationOut, "duration_predictor", "duration"));
  // Speed is floored at 0.05, so a zero or negative speed can neither divide by zero nor flip the
  // sign, and each duration is then at least 0.05 s. For example, 2.0 s at speed 1.25 gives 1.6 s.
  const float rate = std::max(speed, 0.05f);
  for (auto& d : durations) d = std::max(d / rate, 0.05f);
  return {std::move(durations), predictions.seconds};
}

Supertonic3Synthesizer::Audio Supertonic3Synthesizer::synthesizeAudio(const std::string& text,
                                                                      const std::string& language,
                                                                      const Supertonic3VoiceStyle& style,
                                                                      int totalSteps, float speed,
                                                                      const Durations* predicted) {
  checkSettings(totalSteps, speed);
  // With durations from the caller, none are predicted here, and their model time is not counted
  // again.
  const Durations ownDurations = predicted ? Durations{} : predictDurations(text, language, style, speed);
  const auto& durations = predicted ? predicted->seconds : ownDurations.seconds;
  const auto [textIds, textMask] = textInputs(processor_, text, language);
  const MultiArray styleTtl = tensor(style.ttlValues, styleShape(style.ttlDims));

  Predictions predictions;
  predictions.seconds = predicted ? 0.0 : ownDurations.modelSeconds;
  const auto encoderModel = store_->textEncoder();
  const auto encoderOut = predictions.run("text_encoder", *encoderModel,
                                          {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
  const MultiArray textEmb = output(encoderOut, "text_encoder", "text_emb");

  const auto config = store_->config();
  Supertonic3LatentSampler::Sample noise;
  try {
    // random_ is not thread-safe, so draws are serialized; the lock ends with the try block,
    // before any model runs.
    std::lock_guard lock(randomMutex_);
    noise = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                        config.ttl.chunkCompressFactor, config.ttl.latentDim,
                                                        [this] { return random_.next(); });
  } catch (const std::invalid_argument& e) {
    // An unrepresentable duration is reported against the duration predictor that produced it.
    throw Supertonic3Error::inferenceFailed("duration_predictor", e.what());
  }
  const int channels = noise.dims.channels;
  const int frames = noise.dims.length;
  // The store picks an estimator for this frame count; its paddedLength can exceed frames.
  const auto estimator = store_->vectorEstimator(frames);
  const int padded = estimator.paddedLength;

  std::vector<float> latent = std::move(noise.noisyLatent);
  std::vector<float> latentMask = std::move(noise.latentMask);
  // Each channel row is widened from frames to padded, with zeros after. With 2 channels, frames 3
  // and padded 5, [a a a b b b] becomes [a a a 0 0 b b b 0 0]. The mask gains zeros for the
  // padding; a single resize is enough because it holds one row.
  if (padded > frames) {
    std::vector<float> wide(static_cast<size_t>(channels) * padded, 0.0f);
    for (int c = 0; c < channels; ++c) {
      std::copy_n(latent.begin() + static_cast<std::ptrdiff_t>(c) * frames, frames,
                  wide.begin() + static_cast<std::ptrdiff_t>(c) * padded);
    }
    latent = std::move(wide);
    latentMask.resize(static_cast<size_t>(padded), 0.0f);
  }
  const Shape latentShape{1, channels, padded};
  MultiArray noisy = tensor(latent, latentShape);
  const MultiArray maskArray = tensor(latentMask, {1, 1, padded});
  // total_step is built once; current_step is built new for each step.
  const MultiArray total = tensor(std::vector<float>{static_cast<float>(totalSteps)}, {1});
  for (int step = 0; step < totalSteps; ++step) {
    const auto out = predictions.run("vector_estimator", *estimator.model,
                                     {{"noisy_latent", noisy},
                                      {"text_emb", textEmb},
                                      {"style_ttl", styleTtl},
                                      {"latent_mask", maskArray},
                                      {"text_mask", textMask},
                                      {"current_step", tensor(std::vector<float>{static_cast<float>(step)}, {1})},
                                      {"total_step", total}});
    // Each step's output becomes the next step's input, brought back to the latent shape.
    noisy = reshape(output(out, "vector_estimator", "denoised_latent"), latentShape);
  }
  if (padded > frames) {
    // The padding is cropped per channel, the reverse of the widening above, so the vocoder sees
    // only the real frames.
    const auto all = Supertonic3MultiArray::extractFloats(noisy);
    std::vector<float> cropped(static_cast<size_t>(channels) * frames);
    for (int c = 0; c < channels; ++c) {
      std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(c) * padded, frames,
                  cropped.begin() + static_cast<std::ptrdiff_t>(c) * frames);
    }
    noisy = tensor(cropped, {1, channels, frames});
  }

  const auto vocoderModel = store_->vocoder();
  const auto vocoderOut = predictions.run("vocoder", *vocoderModel, {{"latent", noisy}});
  const MultiArray wavArray = output(vocoderOut, "vocoder", "wav");

  // Only the first duration sets the waveform length.
  const float d0 = durations.empty() ? 0.0f : durations[0];
  const int64_t n = predictedSampleCount(d0, config.ae.sampleRate);
  const int64_t keep = std::min<int64_t>(wavArray.count(), n);
  // When keep is below 1, for example when zero samples are predicted, the whole vocoder output is
  // kept. Otherwise the audio is cut to the smaller of the samples available and predicted: 1.5 s
  // at 44100 Hz predicts 66150 samples.
  return {wavArray, keep >= 1 ? keep : wavArray.count(), d0, predictions.seconds};
}

}  // namespace sonalith
