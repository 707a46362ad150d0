#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Speaker/CampPlusModels.hpp"

namespace sonalith {

// A clip of 16 kHz mono speech to one L2-normalized CAM++ embedding. Its embed calls run one
// at a time; callers on other threads wait for theirs.
class CampPlusEmbedder {
 public:
  static constexpr std::size_t embeddingDim = 192;

  explicit CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}
  // Downloads (unless present) and loads the models.
  static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // Samples enter the preprocessor × 32768 (16-bit scale); the embedding is normalized unless
  // its norm is 1e-9 or less. A NaN or infinite sample is AudioInputError, then an embedder
  // without both models throws ASRError::notInitialized, and audio with no samples or shorter
  // than the preprocessor's input takes (one feature frame) ASRError::invalidAudioData; missing
  // outputs are ASRError::processingFailed.
  std::vector<float> embed(std::span<const float> audio);
  // The file converted to 16 kHz mono first.
  std::vector<float> embed(const std::filesystem::path& audioURL);

  // The dot product over the shorter length: the cosine of two embeddings of `embed`.
  static float cosine(std::span<const float> a, std::span<const float> b);

 private:
  std::mutex mutex_;
  CampPlusModels models_;
};

}  // namespace sonalith
