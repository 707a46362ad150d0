/*
 * Fixed recognizer parameters: audio format and length limits, encoder framing, hidden sizes,
 * confidence bounds and punctuation tables.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace sonalith::ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr double maxDurationSeconds = 15.0;
// Equals maxDurationSeconds × sampleRate: 15 × 16000 = 240000.
inline constexpr int maxModelSamples = 240000;
// At sampleRate this is 4800 samples, the value minimumRequiredSamples(16000) returns.
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
// Equals melHopSize × encoderSubsampling, 160 × 8; and 1280 / 16000 gives secondsPerEncoderFrame,
// 0.08.
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
// U+2581 LOWER ONE EIGHTH BLOCK, not an underscore.
inline constexpr std::string_view sentencePieceWordBoundary = "\u2581";
inline constexpr int standardOverlapFrames = 25;
inline constexpr int duplicateFrameTolerance = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7956, 8020};
// Full stop, question and exclamation marks: ASCII, ideographic and full-width.
inline const std::set<std::string> sentenceFinalPunctuation = {".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};

int calculateEncoderFrames(int64_t sampleCount);
int minimumRequiredSamples(int sampleRate);
std::unordered_set<int> punctuationTokenIds(const std::map<int, std::string>& vocabulary);

}  // namespace sonalith::ASRConstants
