#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

// The fixed numbers of the StyleTTS2 pipeline; none is read from a file or the environment.
namespace sonalith::StyleTTS2Constants {

inline constexpr int64_t sampleRate = 24000;
inline constexpr int64_t hopSamples = 300;
inline constexpr int64_t tailTrimSamples = 50;
inline constexpr int64_t defaultBertTokens = 57;
inline constexpr std::array<int64_t, 3> bucketTokenSizes = {64, 128, 256};
// A chunk with its leading pad token still fits the largest bucket.
inline constexpr int64_t maxPhonemeChunkChars = *std::max_element(bucketTokenSizes.begin(), bucketTokenSizes.end()) - 1;

inline constexpr int64_t melNFFT = 2048;
inline constexpr int64_t melWinLength = 1200;
inline constexpr int64_t melHopLength = 300;
inline constexpr int64_t melNMels = 80;
// The bank is laid out for 16 kHz although the audio is 24 kHz: the reference encoder was
// trained on exactly this spectrogram.
inline constexpr int64_t melFilterSampleRate = 16000;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr float melLogEpsilon = 1e-5f;

inline constexpr int64_t diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int64_t styleDim = 256;
inline constexpr int64_t refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace sonalith::StyleTTS2Constants
