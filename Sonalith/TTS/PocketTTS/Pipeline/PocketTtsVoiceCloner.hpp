#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"

namespace platform {
class Model;
class MultiArray;
}  // namespace platform

// Turns a short recording into a voice: 24 kHz mono, one Mimi encoder run over a fixed 10 s
// window, the conditioning frames that cover the audio, re-projected into the pack's space when
// the shared encoder made them. Also the voice file: the prompt's floats, little-endian, no header.
namespace sonalith::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;
inline constexpr int encoderInputSamples = 240000;
inline constexpr int maxVoiceFrames = 125;
inline constexpr int embeddingDim = 1024;
inline constexpr int latentDim = 32;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

// Two 1024 × 32 matrices stored row by row: the shared encoder's frame -> latent, and the pack's
// speaker projection, applied transposed (latent -> frame).
struct SpeakerProjection {
  std::vector<float> encoderRecoverPinv;
  std::vector<float> targetProj;
};

// Reads, mixes down and resamples the file, then clones it.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);
// `samples`: mono at 24 kHz. At least one second; longer than ten is cut.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);

// The first `frames` rows of a [1, E, D] encoder output, frame-major, whatever its strides and
// float type. A rank below 3 fails with processingFailed.
std::vector<float> extractConditioning(const platform::MultiArray& output, int frames, int embDim);
// C (frames × 1024) · pinv (1024 × 32) · projᵀ (32 × 1024). Other sizes fail with processingFailed.
std::vector<float> reproject(std::span<const float> conditioning, int frames, const SpeakerProjection& projection);

// Refuses (processingFailed, nothing written) a prompt that is not 1 to 125 whole frames, which
// could never be read back; writes atomically.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// The size is checked before anything is read.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace sonalith::PocketTtsVoiceCloner
