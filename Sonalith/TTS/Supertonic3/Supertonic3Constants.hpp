#pragma once

#include <array>
#include <string_view>

// The Supertonic 3 engine's fixed numbers and language lists.
namespace sonalith::Supertonic3Constants {

// Defaults of the model configuration; the repository's "tts.json" replaces them.
inline constexpr int sampleRate = 44100;
inline constexpr int baseChunkSize = 512;
inline constexpr int chunkCompressFactor = 6;
inline constexpr int latentDim = 24;

inline constexpr int ttlStyleTokens = 50;
inline constexpr int ttlStyleDim = 256;
inline constexpr int dpStyleTokens = 8;
inline constexpr int dpStyleDim = 16;
inline constexpr int textEmbDim = 256;
// Unicode scalars of the encoded text and its mask.
inline constexpr int textTFixed = 128;

inline constexpr int defaultTotalSteps = 8;
inline constexpr float defaultSpeed = 1.05f;
inline constexpr float defaultSilenceDuration = 0.05f;
// Bounds of the settings: more steps only cost time, a longer silence only memory.
inline constexpr int maxTotalSteps = 1000;
inline constexpr float maxSilenceDuration = 60.0f;

inline constexpr int maxChunkLengthLatin = 70;
inline constexpr int maxChunkLengthCJK = 57;

inline constexpr std::array<std::string_view, 32> availableLanguages{
    "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
    "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na",
};
inline constexpr std::array<std::string_view, 2> cjkLanguages{"ko", "ja"};

// Exact, case-sensitive comparisons.
bool isAvailableLanguage(std::string_view language);
bool isCjkLanguage(std::string_view language);
// The chunk limit of a language: 57 for the CJK ones, 70 otherwise.
int maxChunkLength(std::string_view language);

}  // namespace sonalith::Supertonic3Constants
