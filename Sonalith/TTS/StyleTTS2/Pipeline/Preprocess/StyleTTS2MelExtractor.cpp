/*
 * Turns mono audio into the normalised log-mel matrix. The constructor does all precomputation: a
 * Hann window centred in the DFT frame, an HTK triangular mel bank, each band's non-zero bin
 * range, and the FFT plan. compute then reflect-pads by nFFT/2, frames the signal every hopLength
 * samples, windows each frame, takes its power spectrum and sums each band over its range. Nothing
 * changes after construction.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "Sonalith/Shared/RealFft.hpp"

namespace sonalith {

namespace {

// HTK mel scale; for example, 700 Hz maps to 2595·log10(2), about 781.2 mel.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

// nMels + 2 points are spaced evenly in mel from 0 to Nyquist, and band m is a triangle through
// points m, m+1 and m+2. Its peak is 1 at the centre, with no area normalisation.
std::vector<float> htkFilterbank(int64_t nFFT, int64_t nMels, float sampleRate) {
  const int64_t bins = nFFT / 2 + 1;
  const float binHz = sampleRate / static_cast<float>(nFFT);
  const float low = hzToMel(0.0f);
  const float high = hzToMel(sampleRate / 2.0f);
  std::vector<float> points(static_cast<size_t>(nMels + 2));
  for (int64_t i = 0; i < nMels + 2; ++i) {
    points[static_cast<size_t>(i)] =
        melToHz(low + (high - low) * static_cast<float>(i) / static_cast<float>(nMels + 1));
  }
  // Layout is [nMels, bins] row-major. For example, with nFFT 2048 there are 1025 bins, each
  // 11.71875 Hz wide at 24 kHz.
  std::vector<float> bank(static_cast<size_t>(nMels * bins), 0.0f);
  for (int64_t m = 0; m < nMels; ++m) {
    const float left = points[static_cast<size_t>(m)];
    const float centre = points[static_cast<size_t>(m + 1)];
    const float right = points[static_cast<size_t>(m + 2)];
    for (int64_t k = 0; k < bins; ++k) {
      const float f = static_cast<float>(k) * binHz;
      float w = 0.0f;
      if (f >= left && f <= right) {
        if (f <= centre) {
          // A degenerate side (two coincident points) gives weight 0 instead of dividing by zero.
          w = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
        } else {
          w = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
        }
      }
      bank[static_cast<size_t>(m * bins + k)] = std::max(w, 0.0f);
    }
  }
  return bank;
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int64_t nFFT, int64_t winLength, int64_t hopLength, int64_t nMels,
                                             int64_t filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      nFreqBins_(nFFT / 2 + 1),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      window_(static_cast<size_t>(nFFT), 0.0f),
      melFilterbankFlat_(htkFilterbank(nFFT, nMels, static_cast<float>(filterSampleRate))) {
  // A window shorter than nFFT sits in the middle with zeros on both sides. For example, nFFT 2048
  // and winLength 1200 fill indices 424 to 1623.
  const int64_t offset = (nFFT - winLength) / 2;
  for (int64_t i = 0; i < winLength; ++i) {
    const float angle = (static_cast<float>(i) * 6.2831855f) / static_cast<float>(winLength);
    window_[static_cast<size_t>(offset + i)] = 0.5f * (1.0f - std::cos(angle));
  }
  // Trimming the zero bins of each row lets compute sum only the bins a band can weight. A band
  // with no non-zero bin gets the empty range (bins, bins) and energy 0.
  for (int64_t m = 0; m < nMels_; ++m) {
    const float* row = melFilterbankFlat_.data() + m * nFreqBins_;
    int64_t first = 0;
    while (first < nFreqBins_ && row[first] == 0.0f) ++first;
    int64_t last = nFreqBins_;
    while (last > first && row[last - 1] == 0.0f) --last;
    bandRanges_.emplace_back(first, last);
  }
  // If plan creation throws, fft_ stays empty and compute leaves power at zero, so every band
  // yields log(logEps).
  try {
    fft_ = std::make_unique<RealFft>(static_cast<int>(nFFT));
  } catch (const std::exception&) {
    fft_.reset();
  }
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

// Mirror without the edge sample. For example, [a,b,c,d] with p = 2 gives [c,b,a,b,c,d,c,b]. When
// the input is shorter than p, the index clamps at the far end.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, int64_t p) {
  if (p <= 0) return {audio.begin(), audio.end()};
  const auto n = static_cast<int64_t>(audio.size());
  if (n == 0) return std::vector<float>(static_cast<size_t>(2 * p), 0.0f);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n + 2 * p));
  for (int64_t i = 0; i < p; ++i) out.push_back(audio[static_cast<size_t>(std::min(n - 1, p - i))]);
  out.insert(out.end(), audio.begin(), audio.end());
  for (int64_t t = 0; t < p; ++t) out.push_back(audio[static_cast<size_t>(std::max<int64_t>(0, n - 2 - t))]);
  return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
  // Padding by nFFT/2 centres frame t on original sample t·hopLength.
  const auto padded = reflectPad(audio, nFFT_ / 2);
  const auto length = static_cast<int64_t>(padded.size());
  Result result;
  if (length < nFFT_) return result;
  // For example, 24000 samples with nFFT 2048 and hop 300 pad to 26048 samples and give (26048 −
  // 2048)/300 + 1 = 81 frames.
  const int64_t frames = (length - nFFT_) / hopLength_ + 1;
  result.frames = frames;
  result.mel.resize(static_cast<size_t>(nMels_ * frames));

  std::vector<float> frame(static_cast<size_t>(nFFT_));
  std::vector<std::complex<float>> spectrum(static_cast<size_t>(nFreqBins_));
  std::vector<float> power(static_cast<size_t>(nFreqBins_), 0.0f);
  for (int64_t t = 0; t < frames; ++t) {
    if (fft_) {
      const float* in = padded.data() + t * hopLength_;
      for (int64_t k = 0; k < nFFT_; ++k) frame[static_cast<size_t>(k)] = in[k] * window_[static_cast<size_t>(k)];
      fft_->forward(frame.data(), spectrum.data());
      for (int64_t k = 0; k < nFreqBins_; ++k) {
        const auto& c = spectrum[static_cast<size_t>(k)];
        power[static_cast<size_t>(k)] = c.real() * c.real() + c.imag() * c.imag();
      }
    }
    for (int64_t m = 0; m < nMels_; ++m) {
      const float* row = melFilterbankFlat_.data() + m * nFreqBins_;
      float energy = 0.0f;
      for (int64_t k = bandRanges_[static_cast<size_t>(m)].first; k < bandRanges_[static_cast<size_t>(m)].second; ++k) {
        energy += row[k] * power[static_cast<size_t>(k)];
      }
      // Band-major output: band m of frame t is stored at m·frames + t. logEps keeps the log
      // finite when the energy is zero.
      result.mel[static_cast<size_t>(m * frames + t)] = (std::log(logEps_ + energy) - mean_) / std_;
    }
  }
  return result;
}

}  // namespace sonalith
