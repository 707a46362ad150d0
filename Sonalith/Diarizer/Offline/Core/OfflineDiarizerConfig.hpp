/*
 * Declares the diarizer settings as one record with a nested struct per pipeline stage, each
 * holding its own defaults. Flat mirrors those fields as a single argument list with the same
 * defaults, so converting a default Flat gives the values of defaultConfig(). Flat getters and
 * setters read and write the same nested fields. The sample-count helpers, validate and
 * withSpeakers are defined alongside and work on these nested values.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonalith {

// Every tunable of whole-file diarization, one nested record per stage. Stages get copies.
struct OfflineDiarizerConfig {
  struct Segmentation {
    // The window length in samples is windowDurationSeconds × sampleRate: the defaults give 10.0 ×
    // 16000 = 160000 samples, and stepRatio 0.2 gives a 32000-sample step.
    double windowDurationSeconds = 10.0;
    int sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    // validate requires 0 ≤ speechOffsetThreshold ≤ speechOnsetThreshold ≤ 1, so the equal
    // defaults pass.
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    // This factory, like the others named community, disabled or none, returns the member
    // defaults.
    static Segmentation community() { return {}; }
  };

  // Whether a local speaker whose weights hardly changed may reuse an earlier window's embedding.
  struct EmbeddingSkipStrategy {
    enum class Kind { maskSimilarity, none };
    Kind kind = Kind::none;
    // Read only with Kind::maskSimilarity; Kind::none ignores it.
    float threshold = 0;  // maskSimilarity only
    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {}; }
    // Compares both kind and threshold, so two none values with different thresholds are not
    // equal.
    bool operator==(const EmbeddingSkipStrategy&) const = default;
  };

  struct Embedding {
    // validate accepts values from 1 to 32 and throws invalidBatchSize outside that range.
    int batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy;
    static Embedding community() { return {}; }
  };

  struct Clustering {
    // validate requires a value in (0, 2].
    double threshold = 0.6;
    // Both must be positive: runVBx scales frame scores by Fa and the speaker precisions by Fa/Fb.
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    // withSpeakers sets either an exact count or a min/max pair, clearing the other form.
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;
    bool constrainedAssignment = true;
    static Clustering community() { return {}; }
  };

  struct VBx {
    // validate requires at least 1. VBx can stop earlier once two successive ELBOs differ by less
    // than convergenceTolerance.
    int maxIterations = 20;
    double convergenceTolerance = 1e-4;
    static VBx community() { return {}; }
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;
    static PostProcessing community() { return {}; }
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    // validate requires a value of at least 0.
    double minDurationSeconds = 0.4;
    static ZeroVoteReembed disabled() { return {}; }
  };

  struct Export {
    // Empty means no embeddings are exported.
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
  };

  // The flat form's arguments, with the defaults of `defaultConfig()`.
  struct Flat {
    double clusteringThreshold = 0.6;
    double Fa = 0.07;
    double Fb = 0.8;
    double windowDuration = 10.0;
    int sampleRate = 16000;
    double segmentationStepRatio = 0.2;
    int embeddingBatchSize = 32;
    bool embeddingExcludeOverlap = true;
    EmbeddingSkipStrategy embeddingSkipStrategy;
    double minSegmentDuration = 1.0;
    double minGapDuration = 0.1;
    bool exclusiveSegments = true;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double segmentationMinDurationOn = 0.0;
    double segmentationMinDurationOff = 0.0;
    int maxVBxIterations = 20;
    double convergenceTolerance = 1e-4;
    std::optional<std::string> embeddingExportPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  // The trailing underscore is needed because export is a C++ keyword.
  Export export_;
  bool exposeChunkEmbeddings = false;

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed, Export exportSettings,
                        bool exposeChunkEmbeddings);
  // Explicit, so a Flat never converts into a config implicitly.
  explicit OfflineDiarizerConfig(const Flat& flat);
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Flat accessors onto the nested fields.
  double clusteringThreshold() const { return clustering.threshold; }
  // The setters store values unchecked; only validate() applies the rules.
  void setClusteringThreshold(double v) { clustering.threshold = v; }
  double Fa() const { return clustering.warmStartFa; }
  void setFa(double v) { clustering.warmStartFa = v; }
  double Fb() const { return clustering.warmStartFb; }
  void setFb(double v) { clustering.warmStartFb = v; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  void setWindowDuration(double v) { segmentation.windowDurationSeconds = v; }
  int sampleRate() const { return segmentation.sampleRate; }
  void setSampleRate(int v) { segmentation.sampleRate = v; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  void setSegmentationStepRatio(double v) { segmentation.stepRatio = v; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  void setSegmentationMinDurationOn(double v) { segmentation.minDurationOn = v; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  void setSegmentationMinDurationOff(double v) { segmentation.minDurationOff = v; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  void setSpeechOnsetThreshold(float v) { segmentation.speechOnsetThreshold = v; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  void setSpeechOffsetThreshold(float v) { segmentation.speechOffsetThreshold = v; }
  int embeddingBatchSize() const { return embedding.batchSize; }
  void setEmbeddingBatchSize(int v) { embedding.batchSize = v; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  void setEmbeddingExcludeOverlap(bool v) { embedding.excludeOverlap = v; }
  EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
  void setEmbeddingSkipStrategy(EmbeddingSkipStrategy v) { embedding.skipStrategy = v; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  void setMinSegmentDuration(double v) { embedding.minSegmentDurationSeconds = v; }
  int maxVBxIterations() const { return vbx.maxIterations; }
  void setMaxVBxIterations(int v) { vbx.maxIterations = v; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  void setConvergenceTolerance(double v) { vbx.convergenceTolerance = v; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  void setMinGapDuration(double v) { postProcessing.minGapDurationSeconds = v; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  void setExclusiveSegments(bool v) { postProcessing.exclusiveSegments = v; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
  void setEmbeddingExportPath(std::optional<std::string> v) { export_.embeddingsPath = std::move(v); }

  // windowDurationSeconds × sampleRate truncated toward zero; 0 when the product is not finite
  // or leaves the 64-bit range (validate() refuses such a window).
  int64_t samplesPerWindow() const;
  // samplesPerWindow, or OfflineDiarizationError::invalidConfiguration when the window holds no
  // sample or an unrepresentable number of them.
  int64_t checkedSamplesPerWindow() const;
  // stepRatio × samplesPerWindow truncated toward zero, at least 1.
  int64_t samplesPerStep() const;
  // The window length in samples when the product is finite and fits, else nothing.
  static std::optional<int64_t> windowSamples(double windowDurationSeconds, int sampleRate);

  // Throws OfflineDiarizationError at the first rule that fails.
  void validate() const;

  // Returns a copy; *this is left unchanged.
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
  OfflineDiarizerConfig withSpeakers(int exactly) const;
};

}  // namespace sonalith
