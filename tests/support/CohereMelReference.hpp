/*
 * Builds the expected log-mel matrix for a Config and a float signal, so tests can compare the
 * production front end against it. The result has nMels rows, each holding one value per frame,
 * with frames counted over the zero-padded signal. Every stage runs in double precision with plain
 * loops, and the direct DFT makes the cost grow with frames times bins times the FFT size.
 */
#pragma once

// A slow, double-precision reference for the Cohere mel front end, written from its formulas:
// pre-emphasis, zero padding, a symmetric Hann window centred in the FFT frame, a direct DFT,
// magnitudes raised to magPower, the Slaney bank, ln(guard + energy), per-row normalization over
// the valid frames with the n − 1 deviation, the last columns zeroed. Header-only.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace parlune::testing {

inline std::vector<std::vector<double>> cohereMelReference(const sonalith::CohereMelSpectrogram::Config& c,
                                                           std::span<const float> audio) {
  // The FFT size is the smallest power of two not below winLength; for example, winLength 400
  // gives n 512, bins 257 and half 256.
  int n = 1;
  while (n < c.winLength) n *= 2;
  const int bins = n / 2 + 1, half = n / 2;
  const auto count = static_cast<long>(audio.size());
  std::vector<double> padded(std::size_t(count + 2 * half), 0.0);
  for (long i = 0; i < count; ++i) {
    const double x = audio[std::size_t(i)];
    // Pre-emphasis leaves the first sample as it is, and is skipped for a zero coefficient or a
    // signal shorter than two samples; each later sample subtracts preemph times its raw
    // predecessor, not the emphasised one.
    const bool emphasise = c.preemph != 0.0f && count >= 2 && i > 0;
    padded[std::size_t(half + i)] = emphasise ? x - double(c.preemph) * double(audio[std::size_t(i - 1)]) : x;
  }
  std::vector<double> window(std::size_t(n), 0.0);
  // The Hann window divides by winLength − 1, so it is symmetric, and it sits centred in the
  // n-sample frame with zeros on both sides; 400 taps in 512 start at index 56.
  for (int i = 0; i < c.winLength; ++i) {
    window[std::size_t((n - c.winLength) / 2 + i)] =
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / double(c.winLength - 1)));
  }
  // The Slaney scale is linear below 1000 Hz at 3 mels per 200 Hz, so 1000 Hz is mel 15, and
  // logarithmic above it with 27 mels per factor of 6.4; toHz inverts it piece by piece.
  const auto toMel = [](double f) { return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) * 27.0 / std::log(6.4) : 3.0 * f / 200.0; };
  const auto toHz = [](double m) { return m >= 15.0 ? 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0) : m * 200.0 / 3.0; };
  std::vector<double> points(std::size_t(c.nMels) + 2);
  const double lo = toMel(c.fMin), hi = toMel(c.fMax);
  // These are nMels + 2 edge frequencies, equally spaced in mel from fMin to fMax; filter j uses
  // points j, j+1 and j+2 as its lower edge, peak and upper edge.
  for (int j = 0; j < c.nMels + 2; ++j) points[std::size_t(j)] = toHz(lo + j * (hi - lo) / (c.nMels + 1));
  std::vector<std::vector<double>> bank(std::size_t(c.nMels), std::vector<double>(std::size_t(bins), 0.0));
  for (int j = 0; j < c.nMels; ++j) {
    const double l = points[std::size_t(j)], m = points[std::size_t(j) + 1], u = points[std::size_t(j) + 2];
    for (int k = 0; k < bins; ++k) {
      const double f = double(c.sampleRate) * k / n;
      if (f < l || f > u) continue;
      // The triangle rises from l to m and falls to u, scaled by 2 / (u − l) as the Slaney area
      // normalisation does; bins outside [l, u] keep weight zero.
      bank[std::size_t(j)][std::size_t(k)] = (f <= m ? (f - l) / (m - l) : (u - f) / (u - m)) * 2.0 / (u - l);
    }
  }
  // Frames are n samples long and start every hopLength samples over the padded signal; for
  // example, 16000 samples with half 256 and hop 160 give (16512 − 512) / 160 + 1 = 101 frames.
  const long frames = (long(padded.size()) - n) / c.hopLength + 1;
  std::vector<std::vector<double>> mel(std::size_t(c.nMels), std::vector<double>(std::size_t(frames), 0.0));
  std::vector<double> power(static_cast<std::size_t>(bins));
  for (long t = 0; t < frames; ++t) {
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        const double x = padded[std::size_t(t * c.hopLength + i)] * window[std::size_t(i)];
        // Reducing k·i modulo n before scaling keeps the angle within one turn, which keeps cos
        // and sin accurate for large products.
        const double a = 2.0 * std::numbers::pi * double((long(k) * i) % n) / n;
        re += x * std::cos(a);
        im -= x * std::sin(a);
      }
      // With magPower 2 this is the power spectrum, with 1 the magnitude.
      power[std::size_t(k)] = std::pow(std::sqrt(re * re + im * im), double(c.magPower));
    }
    for (int r = 0; r < c.nMels; ++r) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += bank[std::size_t(r)][std::size_t(k)] * power[std::size_t(k)];
      // The natural log gets logZeroGuard added, so an all-zero frame gives a finite value.
      mel[std::size_t(r)][std::size_t(t)] = std::log(double(c.logZeroGuard) + e);
    }
  }
  // Normalization uses only the first count / hopLength frames; 16000 / 160 gives 100 of 101
  // frames, so the last column is zeroed.
  const long valid = count / c.hopLength;
  for (auto& row : mel) {
    if (valid > 1) {
      double sum = 0, squares = 0;
      for (long t = 0; t < valid; ++t) sum += row[std::size_t(t)];
      const double mean = sum / valid;
      for (long t = 0; t < valid; ++t) squares += (row[std::size_t(t)] - mean) * (row[std::size_t(t)] - mean);
      // This is the sample deviation with n − 1 plus cmvnEpsilon. With one or no valid frame a row
      // stays unnormalized, but frames past valid are still zeroed.
      const double denominator = double(c.cmvnEpsilon) + std::sqrt(squares / (valid - 1));
      for (long t = 0; t < valid; ++t) row[std::size_t(t)] = (row[std::size_t(t)] - mean) / denominator;
    }
    for (long t = valid; t < frames; ++t) row[std::size_t(t)] = 0.0;
  }
  return mel;
}

}  // namespace parlune::testing
