#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The arithmetic of the LuxTTS flow-matching road: the duration estimate, the frame-to-token
// map, the shifted time grid, the anchored Euler update and the seeded noise.
namespace sonalith::LuxTtsSolver {

// promptFrames + ceil(promptFrames / promptTokenCount · textTokenCount / speed), in double
// precision, the largest integer when it does not fit one. Throws std::invalid_argument for a
// token count below 1 or a speed not above 0.
int64_t featuresLength(int64_t promptFrames, int64_t promptTokenCount, int64_t textTokenCount, double speed);

// numSteps + 1 times: tShift · τ / ((tShift − 1) · τ + 1) for τ = j / numSteps. Throws
// std::invalid_argument for fewer than one step.
std::vector<double> timeSteps(int64_t numSteps, double tShift);

// Frame k → token k / a with a = featuresLength / tokensCount; the frames left over map to
// tokensCount, the pad slot. LuxTtsError::degenerateDuration when a < 1; std::invalid_argument
// for a token count below 1.
std::vector<int64_t> tokensIndex(int64_t tokensCount, int64_t featuresLength);

// x1 = x + (1 − tCur) · v; the result is x1 when isLast, else (1 − tNext) · (x − tCur · v) +
// tNext · x1. Throws std::invalid_argument when the lengths differ.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);
// The same in single precision, in place on `x`, as the synthesizer runs it.
void anchorEulerUpdate(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast);

// `count` standard normal floats: SplitMix64 from the seed (0 stands for 0xDEADBEEFCAFEBABE),
// two draws per value through the cosine half of Box–Muller.
std::vector<float> gaussianNoise(uint64_t seed, size_t count);

}  // namespace sonalith::LuxTtsSolver
