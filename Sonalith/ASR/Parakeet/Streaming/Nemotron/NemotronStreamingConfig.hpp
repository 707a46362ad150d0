#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

// The latency variants of the English cache-aware model, one repository each.
enum class NemotronChunkSize { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr NemotronChunkSize allNemotronChunkSizes[] = {NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                               NemotronChunkSize::ms560};
inline int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int raw);
Repo repo(NemotronChunkSize size);
// "nemotron_coreml_" + milliseconds + "ms".
std::string subdirectory(NemotronChunkSize size);

// Geometry of one model variant. The defaults describe the 2240 ms variant; a variant's
// "metadata.json" replaces them.
struct NemotronStreamingConfig {
  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  int64_t chunkMelFrames = 224;  // one chunk is chunkMelFrames * 160 samples
  int64_t chunkMs = 2240;
  int64_t preEncodeCache = 9;
  int64_t totalMelFrames = 233;
  int64_t vocabSize = 1024;
  int64_t blankIdx = 1024;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

  // Reads "metadata.json": a key that is missing or not an integer (an array of integers for
  // the shapes) takes the 1120 ms variant's value. Throws JsonFileError for an unreadable or
  // malformed file, and ASRError::processingFailed for a top level that is no object and for a
  // geometry that cannot be streamed (no chunk frames, an encoder input shorter than cache plus
  // chunk, a blank id beyond 32 bits, sizes below 1).
  static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataJson);

  int64_t chunkSamples() const { return chunkMelFrames * 160; }
  bool operator==(const NemotronStreamingConfig&) const = default;
};

// The log-mel front end of the cache-aware recognizers: [1, nMels, T] from one chunk, each chunk
// pre-emphasised as if silence came before it.
class NemotronMelExtractor {
 public:
  explicit NemotronMelExtractor(int64_t nMels);
  platform::MultiArray melSpectrogram(std::span<const float> samples) const;
  int64_t nMels() const { return nMels_; }
  static constexpr int64_t hopLength = 160;

 private:
  AudioMelSpectrogram mel_;
  int64_t nMels_;
};

}  // namespace sonalith
