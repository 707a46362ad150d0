#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Chunked/AudioValidation.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerModels.hpp"
#include "Sonalith/Diarizer/Chunked/EmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Chunked/SegmentationProcessor.hpp"
#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// Turns a 16 kHz recording into speaker turns: fixed chunks through the segmentation model (up
// to three local speakers per frame), an embedding per local speaker, and the speaker database,
// which gives each a global identifier that stays the same across chunks and calls. Runs on the
// caller's thread; one caller at a time.
class DiarizerManager {
 public:
  static constexpr int64_t segmentationSamples = 160000;
  static constexpr double frameStep = 0.016875;
  static constexpr double frameDuration = 0.0619375;
  static constexpr float clipMinimumWeight = 10.0f;

  explicit DiarizerManager(DiarizerConfig config = {});

  void initialize(DiarizerModels models);
  // Both models are held (a set missing either counts as none).
  bool isAvailable() const { return models_ && models_->segmentationModel && models_->embeddingModel; }
  std::shared_ptr<platform::Model> segmentationModel() const;
  // Drops the models; the extractor and the speaker database stay.
  void cleanup();

  static bool validateEmbedding(std::span<const float> embedding) { return AudioValidation::validateEmbedding(embedding); }
  static AudioValidationResult validateAudio(std::span<const float> samples) { return AudioValidation::validateAudio(samples); }

  // Known voices; identifiers already in the database are left as they are.
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  // One embedding for a whole clip (all frames weighted 1, at least 10 frames). A clip too short
  // to cover one frame of the mask (a few samples at most) is DiarizerError invalidAudioData.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

  using ProgressHandler = std::function<void(double)>;
  // `samples` must be 16 kHz mono already; `sampleRate` sets the chunk length in samples and
  // the seconds of sample positions. A rate below 1 is DiarizerError::processingFailed, another
  // rate outside 1 kHz to 1 MHz and a NaN or infinite sample are AudioInputError, all before the
  // models are looked at; chunk settings that give no positive step or no sample count are
  // DiarizerError::processingFailed before any chunk runs.
  // `progressHandler` runs on the caller's thread between chunks and may call this manager;
  // models it loads or drops take effect from the next call.
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                               double atTime = 0, const ProgressHandler& progressHandler = {});

  const DiarizerConfig& config() const { return config_; }
  SpeakerManager speakerManager;
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor;

  // The frame clock of one chunk: frame k begins at start + step × k.
  struct SlidingWindow {
    double start = 0;
    double duration = frameDuration;
    double step = frameStep;
    double time(int64_t frame) const { return start + step * static_cast<double>(frame); }
  };
  // The chunk's turns from its binarized frames; local speakers without identifier, with too
  // little activity or too short a turn give none. Sorted by start, stable.
  std::vector<TimedSpeakerSegment> createTimedSegments(const FrameRows& segments, const SlidingWindow& window,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& activities) const;
  // A mask per local speaker: its frame values where fewer than two speakers are active, else 0.
  static FrameRows speakerMasks(const FrameRows& segments);

 private:
  struct ChunkTimings {
    double segmentation = 0;
    double embedding = 0;
    double assignment = 0;
  };
  std::vector<TimedSpeakerSegment> processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                                   int64_t chunkSize, const DiarizerModels& models,
                                                                   EmbeddingExtractor& extractor, std::vector<float>& buffer,
                                                                   ChunkTimings& timings);

  AppLogger logger_;
  DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
};

}  // namespace sonalith
