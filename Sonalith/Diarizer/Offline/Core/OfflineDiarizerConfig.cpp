/*
 * Builds, converts and checks the diarizer settings. Two constructors fill the nested records, and
 * the sample-count helpers turn the window's seconds and rate into 64-bit sample counts. validate
 * throws at the first failed rule, using invalidBatchSize for the batch size and
 * invalidConfiguration for everything else. withSpeakers returns copies with one speaker-count
 * form set and the other cleared.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include <cmath>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {

namespace {

// 2^63 is exactly representable as a double, whereas INT64_MAX is not, so it serves as the
// exclusive bound for a valid cast.
constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63

void require(bool ok, const std::string& message) {
  if (!ok) throw OfflineDiarizationError::invalidConfiguration(message);
}

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                                             Export exportSettings, bool exposeChunkEmbeddings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      zeroVoteReembed(zeroVoteReembed),
      export_(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// Fields that Flat does not carry keep their member defaults: the speaker counts,
// constrainedAssignment, zeroVoteReembed and exposeChunkEmbeddings.
OfflineDiarizerConfig::OfflineDiarizerConfig(const Flat& f) {
  clustering.threshold = f.clusteringThreshold;
  clustering.warmStartFa = f.Fa;
  clustering.warmStartFb = f.Fb;
  segmentation.windowDurationSeconds = f.windowDuration;
  segmentation.sampleRate = f.sampleRate;
  segmentation.stepRatio = f.segmentationStepRatio;
  embedding.batchSize = f.embeddingBatchSize;
  embedding.excludeOverlap = f.embeddingExcludeOverlap;
  embedding.skipStrategy = f.embeddingSkipStrategy;
  embedding.minSegmentDurationSeconds = f.minSegmentDuration;
  postProcessing.minGapDurationSeconds = f.minGapDuration;
  postProcessing.exclusiveSegments = f.exclusiveSegments;
  segmentation.speechOnsetThreshold = f.speechOnsetThreshold;
  segmentation.speechOffsetThreshold = f.speechOffsetThreshold;
  segmentation.minDurationOn = f.segmentationMinDurationOn;
  segmentation.minDurationOff = f.segmentationMinDurationOff;
  vbx.maxIterations = f.maxVBxIterations;
  vbx.convergenceTolerance = f.convergenceTolerance;
  export_.embeddingsPath = f.embeddingExportPath;
}

std::optional<int64_t> OfflineDiarizerConfig::windowSamples(double windowDurationSeconds, int sampleRate) {
  const double product = windowDurationSeconds * static_cast<double>(sampleRate);
  // The open bounds keep the cast below inside int64_t. A negative product passes and truncates
  // toward zero. Example: 10.0 s at 16000 Hz gives 160000, and 0.00001 s gives 0.16, which
  // truncates to 0.
  if (!std::isfinite(product) || product <= -kInt64Bound || product >= kInt64Bound) return std::nullopt;
  return static_cast<int64_t>(std::trunc(product));
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  // Callers that must not see a 0 use checkedSamplesPerWindow.
  return windowSamples(segmentation.windowDurationSeconds, segmentation.sampleRate).value_or(0);
}

int64_t OfflineDiarizerConfig::checkedSamplesPerWindow() const {
  const auto& s = segmentation;
  const auto window = windowSamples(s.windowDurationSeconds, s.sampleRate);
  require(window && *window >= 1, "segmentation window must hold at least one and at most 2^63 - 1 samples, got " +
                                      formatDouble(s.windowDurationSeconds * static_cast<double>(s.sampleRate)));
  return *window;
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // With an unusable window, samplesPerWindow is 0, so step is 0 and the result is 1. Example: 0.2
  // × 160000 gives 32000.
  const double step = segmentation.stepRatio * static_cast<double>(samplesPerWindow());
  // Written as !(step >= 1) so that a NaN step also yields 1.
  if (!(step >= 1)) return 1;
  // Since samplesPerWindow stays below 2^63, only a stepRatio above 1 reaches this branch, and the
  // whole window is returned.
  if (step >= kInt64Bound) return samplesPerWindow();
  return static_cast<int64_t>(std::trunc(step));
}

void OfflineDiarizerConfig::validate() const {
  const auto& s = segmentation;
  // Each rule states the condition that must hold, so a NaN value fails it.
  require(clustering.threshold > 0 && clustering.threshold <= 2,
          "clustering.threshold must be within (0, 2], got " + formatDouble(clustering.threshold));
  require(clustering.warmStartFa > 0 && clustering.warmStartFb > 0,
          "clustering warm-start Fa/Fb must be positive (Fa=" + formatDouble(clustering.warmStartFa) +
              ", Fb=" + formatDouble(clustering.warmStartFb) + ")");
  require(s.windowDurationSeconds > 0,
          "segmentation.windowDurationSeconds must be positive, got " + formatDouble(s.windowDurationSeconds));
  require(s.sampleRate >= 1, "sampleRate must be positive");
  require(s.stepRatio > 0 && s.stepRatio <= 1,
          "segmentation.stepRatio must be within (0, 1], got " + formatDouble(s.stepRatio));
  // Every stage sizes its buffers from the window: it must be a representable count of samples.
  (void)checkedSamplesPerWindow();
  // Batch-size failures carry their own error code rather than invalidConfiguration.
  if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  if (embedding.batchSize > 32) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  require(vbx.maxIterations >= 1, "maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  require(vbx.convergenceTolerance > 0, "convergenceTolerance must be positive");
  require(embedding.minSegmentDurationSeconds >= 0, "embedding.minSegmentDuration must be >= 0");
  require(postProcessing.minGapDurationSeconds >= 0, "minGapDuration must be >= 0");
  require(zeroVoteReembed.minDurationSeconds >= 0,
          "zeroVoteReembed.minDurationSeconds must be >= 0, got " + formatDouble(zeroVoteReembed.minDurationSeconds));
  require(s.minDurationOn >= 0, "segmentation.minDurationOn must be >= 0");
  require(s.minDurationOff >= 0, "segmentation.minDurationOff must be >= 0");
  require(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1,
          "speechOnsetThreshold must be within [0, 1], got " + formatFloat(s.speechOnsetThreshold));
  // The offset may not exceed the onset: an onset of 0.5 with an offset of 0.6 fails.
  require(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold,
          "speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + formatFloat(s.speechOffsetThreshold));
}

// Setting bounds clears any exact count, and both overloads leave *this untouched.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int> min, std::optional<int> max) const {
  auto copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

// Setting an exact count clears both bounds.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int exactly) const {
  auto copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace sonalith
