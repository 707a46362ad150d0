#pragma once

#include <cstdint>

namespace sonalith {

// The fixed numbers of the English Nano engine: its models are built for exactly these.
struct ChatterboxNanoConstants {
  static constexpr int sampleRate = 24000;
  static constexpr int samplesPerMelFrame = 480;
  static constexpr int prefillLength = 512;
  static constexpr int maxContext = 1536;
  static constexpr int hiddenSize = 768;
  static constexpr int layerCount = 12;
  static constexpr int kvHeads = 12;
  static constexpr int headDim = 64;
  static constexpr int textVocabSize = 50276;
  static constexpr int startSpeechToken = 6561;
  static constexpr int stopSpeechToken = 6562;
  static constexpr int speechVocabSize = 6561;
  static constexpr int outputVocabSize = 6563;
  static constexpr int silenceToken = 4299;
  static constexpr int silenceTokenCount = 3;
  static constexpr int flowTokenBucket = 500;
  static constexpr int melFrameBucket = 1000;
  static constexpr int hiftHarmonics = 9;
  static constexpr float temperature = 0.8f;
  static constexpr int topK = 1000;
  static constexpr float topP = 0.95f;
  static constexpr float repetitionPenalty = 1.2f;
  static constexpr int maxNewTokens = 1000;
  // Values of one layer's key or value cache: heads × positions × head width = 1,179,648.
  static constexpr int64_t layerElements = int64_t{kvHeads} * maxContext * headDim;
  static constexpr const char* defaultVoice = "default";
};

}  // namespace sonalith
