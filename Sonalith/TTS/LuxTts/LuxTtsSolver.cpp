/*
 * Pure numeric helpers for the synthesizer's flow-matching loop. featuresLength estimates the
 * total frame count from the prompt's frames per token, and tokensIndex spreads the tokens over
 * those frames. timeSteps gives the warped time grid, anchorEulerUpdate advances the state one
 * step, and gaussianNoise makes the reproducible starting state. None of them keeps state. Bad
 * arguments throw std::invalid_argument, except a duration too short for the tokens, which is a
 * LuxTtsError.
 */
#include "Sonalith/TTS/LuxTts/LuxTtsSolver.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/Shared/SplitMix64.hpp"

namespace sonalith::LuxTtsSolver {

int64_t featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount, double speed) {
  if (promptTokenCount < 1) throw std::invalid_argument("featuresLength: promptTokenCount must be positive");
  // Written as !(speed > 0) so that NaN is refused too.
  if (!(speed > 0)) throw std::invalid_argument("featuresLength: speed must be positive");
  // For example, 300 prompt frames over 30 prompt tokens is 10 frames per token; 50 text tokens at
  // speed 1 give ceil(500) = 500, so the result is 800.
  const double generated =
      std::ceil(double(promptFrames) / double(promptTokenCount) * double(textTokenCount) / speed);
  // A tiny speed estimates more frames than an integer holds: saturate, so that the caller's
  // "too many frames" check sees it rather than a wrapped negative count.
  const auto most = std::numeric_limits<int64_t>::max();
  if (!(generated < double(most - promptFrames))) return most;
  return promptFrames + int64_t(generated);
}

std::vector<double> timeSteps(int64_t numSteps, double tShift) {
  if (numSteps < 1) throw std::invalid_argument("timeSteps: numSteps must be at least 1");
  std::vector<double> grid(size_t(numSteps) + 1);
  for (int64_t j = 0; j <= numSteps; ++j) {
    const double tau = double(j) / double(numSteps);
    // For any tShift, τ = 0 maps to 0 and τ = 1 maps to 1, and tShift = 1 gives a linear grid.
    // With tShift 0.5, τ = 0.5 maps to 0.25 / 0.75 ≈ 0.333, so steps are packed near the start.
    grid[size_t(j)] = tShift * tau / ((tShift - 1.0) * tau + 1.0);
  }
  return grid;
}

std::vector<int64_t> tokensIndex(int64_t tokensCount, int64_t featuresLength) {
  if (tokensCount < 1) throw std::invalid_argument("tokensIndex: tokensCount must be positive");
  const int64_t perToken = featuresLength / tokensCount;
  if (perToken < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
  std::vector<int64_t> map(static_cast<size_t>(featuresLength));
  const int64_t covered = tokensCount * perToken;
  // For example, 3 tokens over 10 frames give perToken 3 and covered 9: frames 0–2 map to 0, 3–5
  // to 1, 6–8 to 2, and frame 9 to the pad slot 3.
  for (int64_t k = 0; k < featuresLength; ++k) map[size_t(k)] = k < covered ? k / perToken : tokensCount;
  return map;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur,
                                      double tNext, bool isLast) {
  if (x.size() != v.size()) throw std::invalid_argument("anchorEulerUpdate: x and v differ in length");
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double x1 = x[i] + (1.0 - tCur) * v[i];
    // x − tCur·v estimates the noise end and x1 the data end; the next state lies on the line
    // between them at tNext. The last step jumps straight to x1.
    out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
  }
  return out;
}

void anchorEulerUpdate(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast) {
  if (x.size() != v.size()) throw std::invalid_argument("anchorEulerUpdate: x and v differ in length");
  // Both weights are the same for every element, so they are computed once.
  const float endWeight = 1.0f - tCur, keep = 1.0f - tNext;
  for (size_t i = 0; i < x.size(); ++i) {
    const float x1 = x[i] + endWeight * v[i];
    x[i] = isLast ? x1 : keep * (x[i] - tCur * v[i]) + tNext * x1;
  }
}

std::vector<float> gaussianNoise(uint64_t seed, size_t count) {
  // A zero seed is replaced, so seed 0 still gives a fixed, nonzero stream.
  uint64_t state = seed == 0 ? 0xDEADBEEFCAFEBABEULL : seed;
  const auto uniform = [&] {
    // The top 53 bits scaled by 2^-53 give a uniform value in [0, 1). Zero becomes DBL_MIN so that
    // log(u1) stays finite.
    const double u = double(SplitMix64::next(state) >> 11) * 0x1.0p-53;
    return u == 0.0 ? DBL_MIN : u;
  };
  std::vector<float> out(count);
  for (auto& value : out) {
    const double u1 = uniform();
    const double u2 = uniform();
    // Only the cosine output is kept, so each value uses two draws; the same seed and count always
    // give the same floats.
    value = float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
  }
  return out;
}

}  // namespace sonalith::LuxTtsSolver
