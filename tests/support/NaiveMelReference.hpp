/*
 * Computes log-mel features the slow way, so faster code can be checked against it. The
 * constructor fills per-bin cosine and sine tables and a Hann window from the settings of the
 * given AudioMelSpectrogram. That object must outlive this one, since only a reference is kept.
 * computeFlat then pre-emphasises, pads, windows, transforms and projects each frame with those
 * tables.
 */
#pragma once

// A slow, double-precision reference for the log-mel features: centre-padded frames, a direct
// DFT (no FFT), the mel filterbank of the instance under test, natural log with the floor.
// Header-only so that benchmarks can use it without the GoogleTest support library.

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace parlune::testing {

class NaiveMelReference {
 public:
  explicit NaiveMelReference(const sonalith::AudioMelSpectrogram& mel) : mel_(mel) {
    const int n = mel.nFFT();
    const int bins = n / 2 + 1;
    cos_.resize(std::size_t(n) * bins);
    sin_.resize(std::size_t(n) * bins);
    for (int k = 0; k < bins; ++k) {
      for (int t = 0; t < n; ++t) {
        // Reducing k*t modulo n keeps the angle below 2π, so the table stays accurate for large k
        // and t.
        const double a = 2.0 * std::numbers::pi * double((long(k) * t) % n) / double(n);
        cos_[std::size_t(k) * n + t] = std::cos(a);
        sin_[std::size_t(k) * n + t] = std::sin(a);
      }
    }
    const int w = mel.winLength();
    // A periodic window divides by w and a symmetric one by w - 1; a one-sample symmetric window
    // has d = 0 and stays at 1.
    const double d = mel.windowPeriodic() ? w : w - 1;
    window_.resize(std::size_t(w));
    for (int i = 0; i < w; ++i) window_[std::size_t(i)] = d > 0 ? 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / d)) : 1.0;
  }

  // Band-major like computeFlat: value of band m, frame i at [m * frames + i].
  std::vector<double> computeFlat(std::span<const float> audio, double lastAudioSample = 0.0) const {
    const int n = mel_.nFFT(), hop = mel_.hopLength(), win = mel_.winLength(), half = n / 2;
    const int bins = n / 2 + 1, bands = mel_.nMels();
    const long count = long(audio.size());
    const long p = count + 2 * half;
    // With n = 400 (half 200), win = 400, hop = 160 and 16000 samples: p = 16400 and frames =
    // 16000 / 160 + 1 = 101.
    const long frames = (p - win) / hop + 1;
    if (count == 0 || frames <= 0) return {};
    std::vector<double> padded(std::size_t(p), 0.0);
    const double a = mel_.preemph();
    for (long i = 0; i < count; ++i) {
      // Pre-emphasis of the first sample uses lastAudioSample, the sample before this chunk, and
      // the padding on both sides stays zero.
      const double previous = i == 0 ? lastAudioSample : double(audio[std::size_t(i - 1)]);
      padded[std::size_t(half + i)] = double(audio[std::size_t(i)]) - a * previous;
    }
    std::vector<double> out(std::size_t(bands) * frames);
    std::vector<double> frame(static_cast<std::size_t>(n)), power(static_cast<std::size_t>(bins));
    // A window shorter than the FFT sits centred in the frame, o samples in, with the rest left
    // zero.
    const long o = (n - win) / 2;
    for (long f = 0; f < frames; ++f) {
      std::fill(frame.begin(), frame.end(), 0.0);
      const long s = f * hop + o;
      for (long j = 0; j < win && s + j < p; ++j) frame[std::size_t(o + j)] = padded[std::size_t(s + j)] * window_[std::size_t(j)];
      for (int k = 0; k < bins; ++k) {
        double re = 0, im = 0;
        const double* c = &cos_[std::size_t(k) * n];
        const double* sn = &sin_[std::size_t(k) * n];
        for (int t = 0; t < n; ++t) {
          re += frame[std::size_t(t)] * c[t];
          // Subtracting the sine term gives the forward transform's imaginary part; power is the
          // squared magnitude.
          im -= frame[std::size_t(t)] * sn[t];
        }
        power[std::size_t(k)] = re * re + im * im;
      }
      for (int m = 0; m < bands; ++m) {
        const auto& row = mel_.melFilterbank()[std::size_t(m)];
        double e = 0;
        for (int k = 0; k < bins; ++k) e += double(row[std::size_t(k)]) * power[std::size_t(k)];
        const double floor = mel_.logFloor();
        const double v = mel_.logFloorMode() == sonalith::AudioMelSpectrogram::LogFloorMode::additive
                             ? std::log(e + floor)
                             : std::log(std::max(e, floor));
        out[std::size_t(m) * frames + f] = v;
      }
    }
    return out;
  }

 private:
  const sonalith::AudioMelSpectrogram& mel_;
  std::vector<double> cos_, sin_, window_;
};

}  // namespace parlune::testing
