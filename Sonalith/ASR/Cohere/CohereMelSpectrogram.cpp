/*
 * Computes the Cohere log-mel features. The constructor checks the Config, takes the FFT size as
 * the smallest power of two not below the window, centres a Hann window in it, builds the Slaney
 * filter bank with each row's non-zero range and creates the FFT plan. compute() only reads these,
 * so one object serves every call. padOrTruncate() is a separate static step that fits compute()'s
 * output to a fixed frame count.
 */
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "Sonalith/Shared/RealFft.hpp"

namespace sonalith {

namespace {

constexpr float kTwoPi = 6.283185f;
constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
constexpr float kLinearStep = 66.666664f;  // 200 / 3 hertz per mel
constexpr float kTiny = 1e-10f;
constexpr int kLargestWindow = 1 << 24;

// Linear below 1 kHz, so 1000 Hz is exactly 15 mel, and logarithmic above it; melToHertz inverts
// both branches.
float hertzToMel(float f) { return f >= 1000.0f ? 15.0f + std::log(f / 1000.0f) / kLogStep : f / kLinearStep; }
float melToHertz(float m) { return m >= 15.0f ? 1000.0f * std::exp((m - 15.0f) * kLogStep) : m * kLinearStep; }

void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("Cohere mel configuration: " + what);
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
  require(config.sampleRate >= 1, "sampleRate must be at least 1");
  require(config.hopLength >= 1, "hopLength must be at least 1");
  require(config.nMels >= 1, "nMels must be at least 1");
  // The upper bound keeps the doubling of the int nFFT_ from overflowing: a window of 2^24 gives
  // nFFT 2^24.
  require(config.winLength >= 2 && config.winLength <= kLargestWindow, "winLength must lie in 2 … 2^24");
  // Smallest power of two not below winLength: 400 gives 512, and 512 stays 512.
  nFFT_ = 1;
  while (nFFT_ < config.winLength) nFFT_ *= 2;

  const int win = config.winLength;
  std::vector<float> window(static_cast<std::size_t>(win));
  for (int n = 0; n < win; ++n) {
    // Symmetric Hann window: both ends are 0 and the peak sits at (win − 1) / 2; win ≥ 2 keeps the
    // divisor non-zero.
    window[std::size_t(n)] = 0.5f * (1.0f - std::cos(kTwoPi * float(n) / float(win - 1)));
  }
  paddedWindow_.assign(std::size_t(nFFT_), 0.0f);
  // Centred with zeros on both sides: a 400-sample window in a 512-point frame starts at (512 −
  // 400) / 2 = 56 and leaves 56 zeros after it.
  std::copy(window.begin(), window.end(), paddedWindow_.begin() + (nFFT_ - win) / 2);

  melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
  for (const auto& row : melFilter_) {
    // An all-zero row ends with first = last = row size, an empty range that compute() skips.
    int first = 0, last = int(row.size());
    while (first < last && row[std::size_t(first)] == 0.0f) ++first;
    while (last > first && row[std::size_t(last) - 1] == 0.0f) --last;
    filterRanges_.emplace_back(first, last);
  }
  fft_ = std::make_unique<RealFft>(nFFT_);
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;
CohereMelSpectrogram::CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept = default;
CohereMelSpectrogram& CohereMelSpectrogram::operator=(CohereMelSpectrogram&&) noexcept = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                      float fMax) {
  // One-sided spectrum of nFFT/2 + 1 bins, bin k at k · sampleRate / nFFT hertz.
  const int bins = nFFT / 2 + 1;
  std::vector<float> freqs(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) freqs[std::size_t(k)] = float(sampleRate) * float(k) / float(nFFT);
  const float melMin = hertzToMel(fMin), melMax = hertzToMel(fMax);
  std::vector<float> points(std::size_t(nMels) + 2);
  // nMels + 2 edges evenly spaced in mel between fMin and fMax; filter j takes edges j, j+1 and
  // j+2 as its lower, centre and upper frequencies.
  for (int j = 0; j < nMels + 2; ++j) {
    points[std::size_t(j)] = melToHertz(melMin + float(j) * (melMax - melMin) / float(nMels + 1));
  }
  std::vector<std::vector<float>> bank(std::size_t(nMels), std::vector<float>(std::size_t(bins), 0.0f));
  for (int j = 0; j < nMels; ++j) {
    const float lower = points[std::size_t(j)], centre = points[std::size_t(j) + 1], upper = points[std::size_t(j) + 2];
    // The floors keep the divisions finite when adjacent edges coincide; 2 / width gives each
    // triangle, whose peak is 1 before scaling, unit area.
    const float rise = std::max(centre - lower, kTiny), fall = std::max(upper - centre, kTiny);
    const float width = upper - lower;
    const float norm = width <= kTiny ? 2e10f : 2.0f / width;
    auto& row = bank[std::size_t(j)];
    for (int k = 0; k < bins; ++k) {
      const float f = freqs[std::size_t(k)];
      // Bins outside [lower, upper] stay 0; the weight is 0 at lower and upper and 1 at the
      // centre, before the norm is applied.
      if (f < lower || f > upper) continue;
      const float w = f <= centre ? (f - lower) / rise : (upper - f) / fall;
      row[std::size_t(k)] = w * norm;
    }
  }
  return bank;
}

int64_t CohereMelSpectrogram::validFrameCount(int64_t samples) const {
  // Negative counts count as 0; 16000 samples at a hop of 160 give 100 frames.
  return std::max<int64_t>(samples, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
  const auto n = static_cast<int64_t>(audio.size());
  const int64_t half = nFFT_ / 2;
  const int64_t hop = config_.hopLength;
  const int bins = nFFT_ / 2 + 1;

  // nFFT/2 zeros on each side centre frame t on sample t · hop.
  std::vector<float> padded(std::size_t(n + 2 * half), 0.0f);
  float* y = padded.data() + half;
  const float a = config_.preemph;
  // Pre-emphasis y[i] = x[i] − a · x[i−1], with the first sample kept; a single sample is copied
  // unchanged.
  if (a != 0.0f && n >= 2) {
    y[0] = audio[0];
    for (int64_t i = 1; i < n; ++i) y[i] = audio[std::size_t(i)] - a * audio[std::size_t(i - 1)];
  } else {
    std::copy(audio.begin(), audio.end(), y);
  }

  // nFFT is an even power of two, so padded.size() = n + nFFT and frames = floor(n / hop) + 1, one
  // more than validFrameCount. For example, 16000 samples at hop 160 give 101 frames, 100 of them
  // valid, and empty audio still gives one frame.
  const int64_t frames = (int64_t(padded.size()) - nFFT_) / hop + 1;
  // Bin-major power spectrogram: all frames of bin 0, then bin 1, …
  std::vector<float> power(std::size_t(bins) * std::size_t(frames));
  std::vector<float> frame(static_cast<std::size_t>(nFFT_));
  std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(bins));
  const float p = config_.magPower;
  // A power of 2 skips the sqrt and pow; any other power raises the magnitude to p.
  const auto raise = [p](float re, float im) {
    if (p == 2.0f) return re * re + im * im;
    return std::pow(std::sqrt(re * re + im * im), p);
  };
  for (int64_t t = 0; t < frames; ++t) {
    const float* src = padded.data() + t * hop;
    for (int i = 0; i < nFFT_; ++i) frame[std::size_t(i)] = src[i] * paddedWindow_[std::size_t(i)];
    fft_->forward(frame.data(), spectrum.data());
    for (int k = 0; k < bins; ++k) {
      // Stored bin-major, so the mel product below walks each bin's frames through contiguous
      // memory.
      power[std::size_t(k) * std::size_t(frames) + std::size_t(t)] =
          raise(spectrum[std::size_t(k)].real(), spectrum[std::size_t(k)].imag());
    }
  }

  Output out;
  out.mel.assign(std::size_t(config_.nMels), std::vector<float>(std::size_t(frames), 0.0f));
  const float guard = config_.logZeroGuard;
  for (int r = 0; r < config_.nMels; ++r) {
    auto& row = out.mel[std::size_t(r)];
    const auto& weights = melFilter_[std::size_t(r)];
    const auto [first, last] = filterRanges_[std::size_t(r)];
    // Only the range holding non-zero weights is summed.
    for (int k = first; k < last; ++k) {
      const float w = weights[std::size_t(k)];
      const float* bin = power.data() + std::size_t(k) * std::size_t(frames);
      for (int64_t t = 0; t < frames; ++t) row[std::size_t(t)] += w * bin[t];
    }
    // The guard keeps the log finite where a mel energy is 0.
    for (float& v : row) v = std::log(guard + v);
  }

  const int64_t valid = std::min(validFrameCount(n), frames);
  out.validFrames = validFrameCount(n);
  // The standard deviation divides by valid − 1, so rows are normalized only when at least two
  // frames carry audio.
  if (valid > 1) {
    for (auto& row : out.mel) {
      // Double sums, so that a constant row has exactly its value as mean.
      double sum = 0;
      for (int64_t t = 0; t < valid; ++t) sum += row[std::size_t(t)];
      const float mean = float(sum / double(valid));
      double squares = 0;
      for (int64_t t = 0; t < valid; ++t) {
        const double d = double(row[std::size_t(t)]) - double(mean);
        squares += d * d;
      }
      float sd = float(std::sqrt(squares / double(valid - 1)));
      // A non-finite deviation falls back to 0, which leaves cmvnEpsilon as the whole divisor.
      if (!std::isfinite(sd)) sd = 0.0f;
      const float denominator = config_.cmvnEpsilon + sd;
      for (int64_t t = 0; t < valid; ++t) row[std::size_t(t)] = (row[std::size_t(t)] - mean) / denominator;
    }
  }
  // Frames from valid on, including the extra centred frame, are set to 0 whether or not the rows
  // were normalized.
  for (auto& row : out.mel) std::fill(row.begin() + valid, row.end(), 0.0f);
  return out;
}

CohereMelSpectrogram::Padded CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                 int64_t validFrames, int64_t fixedFrames) {
  Padded out;
  // Set before the empty check, which then overrides it with 0.
  out.featureLength = std::min(fixedFrames, validFrames);
  if (mel.empty()) {
    out.featureLength = 0;
    return out;
  }
  const auto width = static_cast<int64_t>(mel.front().size());
  // Only the first row's width decides: every row is cut to fixedFrames, or has fixedFrames −
  // width zeros appended.
  if (width > fixedFrames) {
    for (auto& row : mel) row.resize(std::min<std::size_t>(row.size(), std::size_t(fixedFrames)));
  } else if (width < fixedFrames) {
    for (auto& row : mel) row.insert(row.end(), std::size_t(fixedFrames - width), 0.0f);
  }
  out.mel = std::move(mel);
  return out;
}

}  // namespace sonalith
