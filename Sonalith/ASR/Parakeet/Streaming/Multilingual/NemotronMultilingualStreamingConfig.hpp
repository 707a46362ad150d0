#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// One multilingual cache-aware streaming model: front end, chunk geometry, vocabulary, network
// sizes, encoder cache shapes and the language prompts. The defaults are the 1120 ms model.
struct NemotronMultilingualStreamingConfig {
  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  int64_t chunkMelFrames = 112;
  int64_t chunkMs = 1120;
  int64_t preEncodeCache = 9;
  int64_t totalMelFrames = 121;
  int64_t vocabSize = 13087;
  int64_t blankIdx = 13087;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};
  std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
  int64_t numPrompts = 128;
  int64_t defaultPromptId = 101;
  std::map<std::string, int64_t> promptDictionary{{"auto", 101}};
  std::set<int64_t> langTagTokenIds;

  NemotronMultilingualStreamingConfig() = default;

  // Reads "metadata.json" (the file, not its folder). A key that is missing or not of its kind
  // takes its fallback silently. Throws JsonFileError for an unreadable or malformed file,
  // ASRError::processingFailed for a top level that is no object or for a chunk length whose
  // derived sizes overflow.
  static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& metadataJson);

  // What the loaders check before streaming with a downloaded file: positive chunk frames and
  // sizes, positive shape dimensions whose element counts stay small enough to allocate, and
  // blank, prompt and tag ids within 32 bits. Throws ASRError::processingFailed.
  void validateForStreaming() const;

  int64_t chunkSamples() const { return chunkMelFrames * 160; }

  // The prompt of a language code: the code, then with "_" made "-", then "xx-YY", then "xx";
  // the default prompt when none matches or the code is missing or empty.
  int64_t promptId(std::optional<std::string_view> languageCode) const;

  bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonalith
