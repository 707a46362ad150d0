/*
 * Computes normalised log-mel features for one fixed-length window: 160-sample hops (10 ms at 16
 * kHz), 400-sample windows and a 512-point FFT. Rows stay frame-major until finish normalises each
 * band over the valid frames and transposes the result to band-major. The reuse overload copies
 * raw rows from the previous overlapping window where both frames lie inside real audio, computes
 * only the remaining rows, and stores the new raw rows for the next call.
 */
#include "Sonalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

AudioMelSpectrogram::Options melOptions(const UnifiedConfig& config) {
  AudioMelSpectrogram::Options o;
  o.sampleRate = 16000;
  o.nMels = static_cast<int>(config.melFeatures);
  o.nFFT = 512;
  o.hopLength = static_cast<int>(UnifiedMelExtractor::hopLength);
  o.winLength = 400;
  o.preemph = 0.97f;
  o.padTo = 1;
  o.logFloor = 5.9604645e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  return o;
}

}  // namespace

// A 240000-sample window gives 240000 / 160 + 1 = 1501 frames.
UnifiedMelExtractor::UnifiedMelExtractor(const UnifiedConfig& config, int64_t windowSamples)
    : mel_(std::make_shared<AudioMelSpectrogram>(melOptions(config))),
      nMels_(config.melFeatures),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / hopLength + 1) {}

void UnifiedMelExtractor::normalise(std::span<float> x, int64_t nMels, int64_t n) {
  if (n < 1) {
    std::fill(x.begin(), x.end(), 0.0f);
    return;
  }
  const int64_t frames = static_cast<int64_t>(x.size()) / nMels;
  // A valid count beyond the frames held is clamped to the array.
  n = std::min(n, frames);
  for (int64_t b = 0; b < nMels; ++b) {
    double sum = 0;
    for (int64_t f = 0; f < n; ++f) sum += x[f * nMels + b];
    const auto mean = static_cast<float>(sum / double(n));
    double squares = 0;
    for (int64_t f = 0; f < n; ++f) {
      const float d = x[f * nMels + b] - mean;
      squares += double(d) * double(d);
    }
    const float variance = static_cast<float>(squares / double(n > 1 ? n - 1 : 1));
    const float std = std::sqrt(variance) + 1e-5f;
    for (int64_t f = 0; f < n; ++f) x[f * nMels + b] = (x[f * nMels + b] - mean) / std;
    for (int64_t f = n; f < frames; ++f) x[f * nMels + b] = 0.0f;
  }
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int64_t validCount) const {
  if (static_cast<int64_t>(window.size()) != windowSamples_)
    throw std::invalid_argument("UnifiedMelExtractor: window of the wrong length");
  // The result is resized to exactly totalFrames × nMels, which truncates or zero-extends the
  // spectrogram's output.
  auto flat = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                          static_cast<int>(totalFrames_));
  flat.mel.resize(static_cast<std::size_t>(totalFrames_ * nMels_));
  return finish(std::move(flat.mel), validCount);
}

bool UnifiedMelExtractor::interior(int64_t i, int64_t validCount) const {
  // Frame i reads padded samples from i·hop + (nFFT − win)/2, nFFT/2 of them padding.
  const int64_t first = i * hopLength + (mel_->nFFT() - mel_->winLength()) / 2 - mel_->nFFT() / 2;
  // With nFFT 512 and win 400, first = 160·i − 200. Frames 0 and 1 start before sample 1 and are
  // never interior. Frame 2 starts at 120 and becomes interior once validCount ≥ 520.
  return first >= 1 && first + mel_->winLength() <= validCount;
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int64_t validCount,
                                                            int64_t start, Reuse& reuse) const {
  if (static_cast<int64_t>(window.size()) != windowSamples_)
    throw std::invalid_argument("UnifiedMelExtractor: window of the wrong length");
  const auto frames = static_cast<std::size_t>(totalFrames_);
  const auto bands = static_cast<std::size_t>(nMels_);
  std::vector<float> rows(frames * bands, 0.0f);
  std::vector<uint8_t> wanted(frames, 1);
  const int64_t shift = start - reuse.start;
  // Rows are reused only when the previous window was kept, the row counts match, and the shift is
  // whole hops. New row i then maps to old row i + shift/160; a shift of 207360 maps new row 0 to
  // old row 1296.
  if (reuse.validCount >= 0 && reuse.rows.size() == rows.size() && shift % hopLength == 0) {
    for (int64_t i = 0; i < totalFrames_; ++i) {
      const int64_t before = i + shift / hopLength;
      if (before < 0 || before >= totalFrames_ || !interior(i, validCount) || !interior(before, reuse.validCount))
        continue;
      std::copy_n(reuse.rows.begin() + static_cast<std::ptrdiff_t>(before) * nMels_, nMels_,
                  rows.begin() + static_cast<std::ptrdiff_t>(i) * nMels_);
      wanted[static_cast<std::size_t>(i)] = 0;
    }
  }
  // Computes only the rows still marked wanted, writing them beside the copied ones.
  mel_->computeFramesTransposed(window, 0.0f, wanted, rows.data());
  // Stores the rows before normalisation, because the normalised values depend on each window's
  // own valid range.
  reuse.rows = rows;
  reuse.start = start;
  reuse.validCount = validCount;
  return finish(std::move(rows), validCount);
}

UnifiedMelExtractor::Features UnifiedMelExtractor::finish(std::vector<float> flat, int64_t validCount) const {
  // Valid frames are whole hops of real audio, clamped to [0, totalFrames]; 85280 samples give
  // 533. Only those frames set the mean and deviation and count toward mel_length.
  const int64_t valid = std::min(totalFrames_, std::max<int64_t>(0, validCount) / hopLength);
  std::span<float> rows(flat.data(), static_cast<std::size_t>(totalFrames_ * nMels_));
  normalise(rows, nMels_, valid);
  MultiArray mel({1, nMels_, totalFrames_}, MultiArrayDataType::Float32);
  float* out = mel.data<float>();
  for (int64_t f = 0; f < totalFrames_; ++f)
    for (int64_t b = 0; b < nMels_; ++b) out[b * totalFrames_ + f] = rows[f * nMels_ + b];
  MultiArray length({1}, MultiArrayDataType::Int32);
  length.data<int32_t>()[0] = static_cast<int32_t>(valid);
  return {std::move(mel), std::move(length)};
}

}  // namespace sonalith
