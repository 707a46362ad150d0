/*
 * Fixed parameters of the LuxTTS pipeline, shared as compile-time constants. The two sample rates
 * and the two hop sizes keep the same ratio: 48000 / 24000 = 2, and 256 × 2 = 512, so one mel
 * frame covers the same time at either rate.
 */
#pragma once

#include <array>
#include <cstdint>

namespace sonalith::LuxTtsConstants {

inline constexpr int64_t melSampleRate = 24000;
inline constexpr int64_t outputSampleRate = 48000;
inline constexpr int64_t nFFT = 1024;
inline constexpr int64_t hopLength = 256;
inline constexpr int64_t nMels = 100;
// Padded vocoder frames hold log(logMelFloor), about -16.118095.
inline constexpr float logMelFloor = 1e-7f;
inline constexpr float featScale = 0.1f;
inline constexpr int64_t maxTokens = 256;
inline constexpr int64_t maxFrames = 1024;
inline constexpr int64_t featDim = 100;
inline constexpr int64_t numSteps = 4;
inline constexpr double tShift = 0.5;
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;
inline constexpr double maxPromptSeconds = 5.0;
inline constexpr std::array<int64_t, 2> vocoderBuckets = {282, 555};
inline constexpr int64_t hop48k = 512;
inline constexpr uint64_t defaultSeed = 42;

}  // namespace sonalith::LuxTtsConstants
