#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"
#include "Sonalith/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "Sonalith/Shared/Language.hpp"

namespace sonalith {

class AsrManager;

// One decoded token of a long recording; `timestamp` is a global encoder frame (80 ms).
struct ChunkToken {
  int token = 0;
  int64_t timestamp = 0;
  float confidence = 0;
  int64_t duration = 0;  // frames
  bool operator==(const ChunkToken&) const = default;
};
using ChunkTokens = std::vector<ChunkToken>;

using SpliceSafeIds = std::optional<std::unordered_set<int>>;
using CaseVariantIds = std::optional<std::unordered_map<int, int>>;

// Transcription of a recording longer than one model window: the chunk layout, the
// parallel decoding of overlapping chunks, their merge and the repair of seam gaps.
class ChunkProcessor {
 public:
  struct ChunkStartDecision {
    int64_t start = 0;
    bool useWarmupPrefix = false;
    bool operator==(const ChunkStartDecision&) const = default;
  };
  struct ChunkLayout {
    int64_t chunkSamples = 0;
    int64_t strideSamples = 0;
    int64_t melContextSamples = 0;
    int64_t warmupPrefixSamples = 0;
    bool operator==(const ChunkLayout&) const = default;
  };
  // Awaited before the work goes on; fractions 0…1.
  using ProgressHandler = std::function<void(double)>;

  explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, double overlapSeconds = 2.0,
                          int64_t melContextSamples = 1280, int64_t noMelWarmupPrefixFrames = 0);

  std::shared_ptr<const AudioSampleSource> sampleSource;
  int64_t totalSamples = 0;
  AppLogger logger;
  double overlapSeconds;
  int64_t melContextSamples;
  int64_t noMelWarmupPrefixFrames;

  // Layout and start schedules.
  ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
  int64_t strideSamples(int64_t chunkSamples) const;
  int64_t speechEndSamples() const;
  std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                            bool canUseWarmupPrefix) const;
  bool shouldUseWarmupPrefix(int64_t at) const;
  float boundaryEnergyScore(int64_t centeredAt, int64_t halfWindowSamples) const;

  // Merging.
  ChunkTokens mergeChunks(const ChunkTokens& left, const ChunkTokens& right, const SpliceSafeIds& spliceSafeTokenIds,
                          const CaseVariantIds& caseVariantIds) const;
  static SpliceSafeIds spliceSafeTokenIds(const Vocabulary& vocabulary);
  static CaseVariantIds caseVariantCanonicalIds(const Vocabulary& vocabulary);
  static ChunkTokens enforceMonotonicTimestamps(ChunkTokens tokens);
  ChunkTokens collapseSeamWordDuplicates(const ChunkTokens& tokens, const Vocabulary& vocabulary) const;

  // Seam-gap repair.
  float adaptiveSpeechRmsThreshold() const;
  double speechLikeSeconds(int64_t from, int64_t to, float threshold) const;
  struct RepairOptions {
    int decoderLayers = 2;
    int64_t maxModelSamples = 240000;
    double minGapSeconds = 1.5;
    float speechRmsThreshold = 0.008f;
    SpliceSafeIds spliceSafeTokenIds;
    std::optional<Language> language;
  };
  ChunkTokens repairSeamGaps(const ChunkTokens& tokens, AsrManager& manager, const RepairOptions& options,
                             const Vocabulary& vocabulary, std::stop_token stop = {}) const;

  // The whole recording. `manager` must outlive the call.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {}, std::optional<Language> language = std::nullopt,
                    std::stop_token stop = {}) const;

  // Chooses one of three chunk layouts from a probe of the first chunks, then decodes the
  // rest one chunk at a time on the first worker (or `manager` when there are none).
  ASRResult processWithDualDecodeArbitration(AsrManager& manager, const std::vector<AsrManager*>& workers,
                                             int decoderLayers, int64_t maxModelSamples,
                                             std::optional<AsrModelVersion> modelVersion,
                                             std::chrono::steady_clock::time_point startTime,
                                             const ProgressHandler& progressHandler = {},
                                             std::optional<Language> language = std::nullopt,
                                             std::stop_token stop = {}) const;

  // The decision line the arbitration logs, kept for callers that want to show it.
  struct ArbitrationProbe {
    int64_t nA = 0, nB = 0, nC = 0;
    float confA = 0, confB = 0, confC = 0, ratioB = 1, ratioC = 1, agreement = 1;
    char winner = 'A';
  };
  static char arbitrate(const ArbitrationProbe& probe);
  static std::string probeLogLine(const ArbitrationProbe& probe);

 private:
  std::vector<float> read(int64_t offset, int64_t count) const;
  // As read(), into a buffer kept by the caller (resized to `count`).
  std::span<const float> readInto(std::vector<float>& buffer, int64_t offset, int64_t count) const;
  float meanSquare(int64_t begin, int64_t end) const;
  ChunkTokens decodeOneChunk(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples,
                             int64_t speechEndSamples, AsrManager& manager, int decoderLayers,
                             int64_t maxModelSamples, std::optional<Language> language, std::stop_token stop) const;
  ASRResult buildResult(AsrManager& manager, const ChunkTokens& tokens,
                        std::chrono::steady_clock::time_point startTime) const;
};

// Tokens of one decoded window as chunk tokens; throws when the token, timestamp and
// confidence lists differ in length.
struct TdtHypothesis;
ChunkTokens chunkTokensFrom(const TdtHypothesis& hypothesis, int64_t encoderSequenceLength);

}  // namespace sonalith
