#pragma once

#include <array>
#include <cstdint>

namespace sonalith::CanaryConfig {

inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t maxSamples = 240000;  // one 15 s window: the preprocessor's input length
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int64_t chunkOverlapSamples = 48000;
inline constexpr int64_t windowStep = maxSamples - chunkOverlapSamples;
inline constexpr int64_t melDim = 128;
inline constexpr int64_t melFrames = 1501;
inline constexpr int64_t encoderHidden = 1024;
inline constexpr int64_t encoderFrames = 188;  // encoder frames of one window, all handed to the decoder
inline constexpr int64_t maxDecoderSteps = 128;  // decoder length when the model declares none
inline constexpr int64_t vocabSize = 16384;
inline constexpr int32_t eosId = 3;
inline constexpr int32_t padId = 2;
inline constexpr int32_t bosId = 4;
// English transcription with punctuation and capitalization.
inline constexpr std::array<int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
// How windows' token streams are joined.
inline constexpr int64_t mergeWindowTokens = 32;
inline constexpr int64_t mergeMinMatch = 4;

}  // namespace sonalith::CanaryConfig
