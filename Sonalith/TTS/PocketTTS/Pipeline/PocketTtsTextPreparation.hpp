#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Assets/PocketTtsVoiceData.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

// Cleaning, normalization, frame estimates and chunking of the text that PocketTTS speaks. All
// pure; a voice position of nothing switches the cache checks off.
namespace sonalith::PocketTtsSynthesizer {

struct TextChunk {
  std::string text;  // cleaned, never normalized
  bool isMidSentence = false;
  bool operator==(const TextChunk&) const = default;
};

struct NormalizedText {
  std::string text;
  int framesAfterEos = 0;
};

using VoicePosition = std::optional<int64_t>;

// Trim, typographic quotes to plain ones (French: guillemets too, no-break spaces to spaces),
// white-space runs to one space.
std::string cleanText(std::string_view text, PocketTtsLanguage language);
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// The frames a chunk may take, from its normalized text: one second a word and two more. It is
// both the frame loop's budget and what the chunker keeps room for, so every chunk that fits ends
// by this budget, never by the cache.
int estimateMaxFrames(std::string_view text);

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens, VoicePosition voiceCachePosition,
                                               PocketTtsLanguage language);
std::vector<std::string> splitOversizedSentence(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens, VoicePosition voiceCachePosition,
                                                PocketTtsLanguage language);
// Never empty.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, std::optional<int> preferredMaxTokens,
                                             VoicePosition voiceCachePosition, PocketTtsLanguage language);

// The usable chunk size: min(requested, 511 − position). Throws PocketTTSError (processingFailed).
int effectiveMaxTokensPerChunk(int requested, int64_t voiceCachePosition);
// Cache positions that the voice's conditioning occupies.
int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

bool isAbbreviation(std::string_view lowercasedWord, PocketTtsLanguage language);

}  // namespace sonalith::PocketTtsSynthesizer
