#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace sonalith {

// The fixed numbers of the multilingual engine: its models are built for exactly these.
struct ChatterboxConstants {
  static constexpr int sampleRate = 24000;
  static constexpr int samplesPerMelFrame = 480;
  static constexpr int prefillLength = 256;
  static constexpr int maxContext = 1024;
  static constexpr int hiddenSize = 1024;
  static constexpr int layerCount = 30;
  static constexpr int kvHeads = 16;
  static constexpr int headDim = 64;
  static constexpr int condLength = 34;
  static constexpr int textVocabSize = 2454;
  static constexpr int startTextToken = 255;
  static constexpr int stopTextToken = 0;
  static constexpr int startSpeechToken = 6561;
  static constexpr int stopSpeechToken = 6562;
  static constexpr int speechVocabSize = 6561;
  static constexpr int outputVocabSize = 8194;
  static constexpr int flowTokenBucket = 500;
  static constexpr int melFrameBucket = 1000;
  static constexpr int hiftHarmonics = 9;
  static constexpr float cfgWeight = 0.5f;
  static constexpr float temperature = 0.8f;
  static constexpr float repetitionPenalty = 2.0f;
  static constexpr float minP = 0.05f;
  static constexpr float topP = 1.0f;
  static constexpr int maxNewTokens = 1000;
  // Values per layer of the key/value cache: 2 guidance rows × heads × positions × head width.
  static constexpr int64_t layerElements = int64_t{2} * kvHeads * maxContext * headDim;
  static constexpr const char* defaultLanguage = "en";
  static constexpr const char* defaultVoice = "default";

  // The 18 lower-case codes the synthesizer accepts.
  static const std::set<std::string>& supportedLanguages();
  // Named as not offered; nothing consults it (every code outside the supported set is refused).
  static const std::set<std::string>& unsupportedLanguages();
};

}  // namespace sonalith
