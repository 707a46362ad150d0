#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadModels.hpp"

namespace sonalith {

struct FsmnVadSegment {
  int64_t startMs = 0;
  int64_t endMs = 0;
  bool operator==(const FsmnVadSegment&) const = default;
};

// Scores every 10 ms frame of a whole recording for silence and turns the scores into speech
// segments in milliseconds. Detections of one manager run one at a time.
class FsmnVadManager {
 public:
  static constexpr int64_t windowSamples = 488320;  // 30.52 s per preprocessor call
  static constexpr int64_t frameSamples = 160;
  static constexpr int64_t overlapFrames = 2;
  static constexpr int64_t featureWidth = 400;
  static constexpr int64_t frameBuckets[] = {512, 1024, 2048, 3072};

  explicit FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}
  static std::shared_ptr<FsmnVadManager> load(const DownloadProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});

  // 16 kHz mono samples. Throws AudioInputError for a NaN or infinite sample, then
  // ASRError::notInitialized without both models, and ASRError::processingFailed for model
  // outputs it cannot use; runtime errors pass through.
  std::vector<FsmnVadSegment> detect(std::span<const float> audio);
  std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);

  // The sliding-window decision over per-frame silence probabilities.
  static std::vector<FsmnVadSegment> decide(const std::vector<float>& silenceProbabilities);

 private:
  std::vector<float> frameSilenceProbabilities(std::span<const float> audio) const;
  std::vector<float> windowProbabilities(std::span<const float> window) const;

  FsmnVadModels models_;
  std::mutex mutex_;
};

}  // namespace sonalith
