#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/MultiArray.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

struct TimestampedSegment {
  double startTime = 0;  // seconds from the start of the recording
  double endTime = 0;
  std::string text;  // one token, or the sub-word tokens of one word
  bool operator==(const TimestampedSegment&) const = default;
};

// Whole-recording Mandarin recognition in one pass: preprocessor, encoder on a fixed bucket,
// CIF weights, integrate-and-fire, decoder over all tokens at once. Recordings over 512
// feature frames are cut. One transcription runs at a time; none keeps state for the next.
class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);

  static std::shared_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                 const DownloadProgressHandler& progressHandler = {},
                                                 std::stop_token stop = {});

  // The file converted to 16 kHz mono first. Empty audio gives "" (no segment) without a model call.
  // NaN or infinite samples are AudioInputError, then a manager missing any of its four models
  // throws ASRError::notInitialized.
  std::string transcribe(const std::filesystem::path& audioURL);
  std::string transcribe(std::span<const float> audio);
  std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
  std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);

  const ParaformerModels& models() const { return models_; }

  // Segments for the decoded pieces (ids ≥ 3 with a non-empty piece, in order), placed by the
  // firing of the 3× upsampled CIF weights and the loud runs of a 10 ms envelope of `audio`;
  // "@@" sub-words merged into their word.
  static std::vector<TimestampedSegment> timestampSegments(const std::vector<std::string>& pieces,
                                                           std::span<const float> alphas,
                                                           std::span<const float> audio);
  // Positions where the running sum reaches `threshold`; 1.0 is taken off at each.
  static std::vector<int64_t> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
  // RMS per whole hop of hopSec; empty when the hop is not shorter than the audio.
  static std::vector<float> energyEnvelope(std::span<const float> audio, int64_t sampleRate, double hopSec);
  static std::vector<float> smooth(std::span<const float> values, int64_t window);
  // The sorted value at index q·(n − 1), truncated; 0 for no values.
  static float percentile(std::span<const float> values, double q);

 private:
  struct Encoded {
    std::vector<std::vector<float>> rows;
    std::vector<float> alphas;
    CifResult cif;
  };
  // ASRError::notInitialized unless all four models are there.
  void requireModels() const;
  Encoded encode(std::span<const float> audio);
  platform::MultiArray runDecoder(const Encoded& encoded, size_t tokenCount);
  std::vector<int64_t> bestIds(const platform::MultiArray& logits, size_t tokenCount) const;

  ParaformerModels models_;
  AppLogger logger_{"ParaformerManager"};
  std::mutex mutex_;  // one transcription at a time
};

}  // namespace sonalith
