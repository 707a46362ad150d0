/*
 * Turns 24 kHz audio into 100-band log-mel frames. sharedTables builds the Hann window, the filter
 * bank and each band's nonzero bin span once per process. extract reflect-pads the signal, windows
 * each hop and runs the extractor's own real FFT, then sums magnitudes over those spans before the
 * floored log. The window and bank builders are static and can also be called on their own.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "Sonalith/Shared/RealFft.hpp"

namespace sonalith {

// The filter bank with, per band, the bins where its triangle is not zero, so the product skips
// the zeros (about 98% of the table).
struct LuxTtsMelExtractor::Tables {
  std::vector<float> window;
  std::vector<float> filterbank;
  // Half-open [first, last) bin range per band; a band whose row is all zeros gets {bins, bins}
  // and adds nothing.
  std::array<std::pair<int, int>, nMels> support{};
};

const LuxTtsMelExtractor::Tables& LuxTtsMelExtractor::sharedTables() {
  static const Tables tables = [] {
    Tables t;
    t.window = periodicHannWindow(nFFT);
    t.filterbank = htkMelFilterbank(nFFT, nMels, sampleRate);
    for (int b = 0; b < nMels; ++b) {
      // Row b of the band-major bank, bins weights long.
      const float* row = t.filterbank.data() + size_t(b) * bins;
      int first = 0;
      while (first < bins && row[first] == 0.0f) ++first;
      int last = bins;
      while (last > first && row[last - 1] == 0.0f) --last;
      // Trimming zeros from both ends keeps the product in extract exact, because only the skipped
      // zero weights are left out.
      t.support[size_t(b)] = {first, last};
    }
    return t;
  }();
  return tables;
}

// tables_ refers to the process-wide static, so extractors share one copy; each extractor makes
// its own FFT plan.
LuxTtsMelExtractor::LuxTtsMelExtractor() : tables_(sharedTables()), fft_(std::make_unique<RealFft>(nFFT)) {}

LuxTtsMelExtractor::~LuxTtsMelExtractor() = default;

const std::vector<float>& LuxTtsMelExtractor::hannWindow() const { return tables_.window; }
const std::vector<float>& LuxTtsMelExtractor::melFilterbankFlat() const { return tables_.filterbank; }

int64_t LuxTtsMelExtractor::frameCount(int64_t sampleCount) {
  // The guard keeps a negative count from giving a negative result. For example, 383 samples give
  // 511 / 256 = 1 frame and 384 give 2.
  if (sampleCount + 128 < hop) return 0;
  return (sampleCount + 128) / hop;
}

std::vector<float> LuxTtsMelExtractor::periodicHannWindow(int length) {
  std::vector<float> w(size_t(std::max(length, 0)));
  // One ulp below the float nearest 2π, in single precision throughout.
  constexpr float twoPi = 6.283185005f;
  for (int i = 0; i < length; ++i) {
    // Dividing by length rather than length − 1 makes the window periodic: w[0] is 0 and the last
    // value is not. A length of 0 or less gives an empty window.
    w[size_t(i)] = 0.5f * (1.0f - std::cos(float(i) * twoPi / float(length)));
  }
  return w;
}

std::vector<float> LuxTtsMelExtractor::htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
  // HTK mel scale; hz is its exact inverse.
  const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const int binCount = nFFT / 2 + 1;
  const double nyquist = sampleRate / 2.0;
  const double top = mel(nyquist);
  std::vector<double> h(size_t(nMels) + 2);
  // nMels + 2 edges evenly spaced in mel from 0 to Nyquist; band b uses edges b, b + 1 and b + 2.
  // With 100 bands there are 102 edges, one step being mel(12000) / 101.
  for (int p = 0; p < nMels + 2; ++p) h[size_t(p)] = hz(top * p / (nMels + 1));
  std::vector<float> bank(size_t(nMels) * size_t(binCount), 0.0f);
  for (int b = 0; b < nMels; ++b) {
    const double lo = h[size_t(b)], mid = h[size_t(b) + 1], hi = h[size_t(b) + 2];
    for (int k = 0; k < binCount; ++k) {
      // Centre frequency of bin k: bin 0 is 0 Hz and bin nFFT/2 is Nyquist (12000 Hz at 24 kHz).
      const double f = nyquist * k / (nFFT / 2);
      // The triangle rises from lo to a peak of 1 at mid and falls to hi; outside that range it is
      // clamped to 0. It is not area-normalized.
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      bank[size_t(b) * size_t(binCount) + size_t(k)] = float(w);
    }
  }
  return bank;
}

std::vector<LuxTtsMelFrame> LuxTtsMelExtractor::extract(std::span<const float> audio) const {
  const int64_t n = int64_t(audio.size());
  const int64_t frames = frameCount(n);
  // Empty input, too few samples for one frame, or a missing FFT plan all give no frames.
  if (n == 0 || frames == 0 || !fft_) return {};

  constexpr int pad = nFFT / 2;
  // nFFT / 2 samples of padding on each side, so frame t is centred on audio sample t * hop.
  std::vector<float> padded(size_t(n) + nFFT);
  // Left reflection: padded[k] = audio[512 − k], mirroring around sample 0 without repeating it.
  // Audio shorter than the pad clamps the index to its last sample.
  for (int k = 0; k < pad; ++k) padded[size_t(k)] = audio[size_t(std::min<int64_t>(n - 1, pad - k))];
  std::copy(audio.begin(), audio.end(), padded.begin() + pad);
  // Right reflection: audio[n − 2 − j] mirrors around the last sample. For short audio the index
  // is clamped at 0.
  for (int j = 0; j < pad; ++j) padded[size_t(n + pad + j)] = audio[size_t(std::max<int64_t>(0, n - 2 - j))];

  const float* window = tables_.window.data();
  const float* bank = tables_.filterbank.data();
  // Bands with no energy give log(1e-7) instead of −∞.
  const float floorValue = 1e-7f;
  std::vector<float> windowed(nFFT);
  std::vector<std::complex<float>> spectrum(bins);
  std::vector<float> magnitude(bins);
  std::vector<LuxTtsMelFrame> out(static_cast<size_t>(frames));
  for (int64_t t = 0; t < frames; ++t) {
    // The last frame ends inside the padded buffer: frameCount keeps (frames − 1) * hop + nFFT ≤ n
    // + nFFT.
    const float* frame = padded.data() + t * hop;
    for (int i = 0; i < nFFT; ++i) windowed[size_t(i)] = frame[i] * window[i];
    fft_->forward(windowed.data(), spectrum.data());
    for (int k = 0; k < bins; ++k) {
      const float re = spectrum[size_t(k)].real(), im = spectrum[size_t(k)].imag();
      // Magnitude, not power, feeds the filter bank.
      magnitude[size_t(k)] = std::sqrt(re * re + im * im);
    }
    auto& row = out[size_t(t)];
    for (int b = 0; b < nMels; ++b) {
      const auto [first, last] = tables_.support[size_t(b)];
      const float* weights = bank + size_t(b) * bins;
      float energy = 0.0f;
      // Only the band's nonzero bins are summed.
      for (int k = first; k < last; ++k) energy += weights[k] * magnitude[size_t(k)];
      row[size_t(b)] = std::log(std::max(energy, floorValue));
    }
  }
  return out;
}

}  // namespace sonalith
