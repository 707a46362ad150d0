#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsFrameStream.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsSession.hpp"

// Text to speech with the store bound by withModelStore on the calling thread. Preparation reads
// the store and throws; generation runs on a thread of its own and never touches the store.
namespace sonalith::PocketTtsSynthesizer {

struct SynthesisResult {
  std::vector<uint8_t> audio;   // 16-bit mono WAV at 24 kHz, peak-normalised
  std::vector<float> samples;   // after the optional post-processing, not normalised
  int frameCount = 0;
  std::optional<int> eosStep;   // never set by the one-shot synthesis
};

// Frames while later ones are still made; without a seed one comes from getrandom(2).
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk,
                                         PocketTtsLanguage language);
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, float temperature,
                                         std::optional<uint64_t> seed, int maxTokensPerChunk,
                                         PocketTtsLanguage language);

// The whole stream as one utterance; `deEss` runs the rumble filter and the -3 dB shelf over it.
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(std::string_view text, const std::string& voice, float temperature,
                           std::optional<uint64_t> seed, bool deEss, int maxTokensPerChunk, PocketTtsLanguage language);

// A started session with the voice prefilled once; on aneState a stateful one.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<uint64_t> seed, PocketTtsLanguage language);
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk);

}  // namespace sonalith::PocketTtsSynthesizer
