#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Timeline/DiarizerSpeaker.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimelineTypes.hpp"

namespace sonalith {

// Turns a stream of per-frame speaker probabilities into speaker segments. Each feeding call
// brings finalized frames, which never change again, and tentative frames after them, which the
// next call replaces. Shared (std::shared_ptr) by the diarizer that feeds it and its callers.
//
// Locks: every operation but config() and speakerCapacity() holds the timeline's lock for its
// whole run, so one call is one atomic change; while holding it an operation takes one record's
// lock at a time (timeline, then record). Callbacks must not call into the timeline.
class DiarizerTimeline {
 public:
  // Per-slot segment-building state after the last finalized frame.
  struct SegmentScratch {
    bool speaking = false;
    bool hasSegment = false;  // silent, holding a committed segment a later run may still join
    int64_t startFrame = std::numeric_limits<int64_t>::min();
    int64_t endFrame = std::numeric_limits<int64_t>::min();
    float activitySum = 0;
    int64_t activeFrameCount = 0;
    int64_t unmergedStartFrame = std::numeric_limits<int64_t>::min();
    float unmergedActivitySum = 0;
    int64_t unmergedActiveFrameCount = 0;

    bool operator==(const SegmentScratch&) const = default;
  };

  struct Snapshot {
    std::map<int64_t, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    int64_t numFinalizedFrames = 0;  // the cursor, not the count of stored values
    std::vector<SegmentScratch> scratches;
  };

  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  // Reset policies offered to callers; the timeline's own resets take a flag or a predicate.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  using Speakers = std::map<int64_t, std::shared_ptr<DiarizerSpeaker>>;

  // Throws std::invalid_argument for a configuration of fewer than one slot or a negative bound.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // Restores a snapshot; records only when the configuration stores segments. Throws
  // std::invalid_argument when the snapshot's scratch count is not the slot count.
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
  // The complete timeline of two whole lists, finalized when isComplete; throws
  // DiarizerTimelineError for a misaligned list.
  DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete = true);
  DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config, bool isComplete = true);
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  const DiarizerTimelineConfig& config() const { return config_; }
  int64_t speakerCapacity() const { return config_.numSpeakers(); }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  // Frames dropped by the storage bound still count.
  int64_t numFinalizedFrames() const;
  int64_t numTentativeFrames() const;
  int64_t numFrames() const;
  // The records themselves, shared.
  Speakers speakers() const;
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;

  // Both throw DiarizerTimelineError before changing anything (the finalized list is tested
  // first). A chunk's startFrame is not read: the timeline continues at its own cursor.
  DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                        std::span<const float> tentativePredictions);
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  // Everything tentative becomes final.
  void finalize();
  // A new stream at frame 0, keeping every record (segments emptied) or none.
  void reset(bool keepingSpeakers = false);
  // The same, keeping the records the predicate accepts; it runs with the timeline's lock held.
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep);
  DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                 std::span<const float> tentativePredictions, bool keepingSpeakers, bool isComplete);
  // Throws std::invalid_argument, changing nothing, when the snapshot's scratch count is not the
  // slot count.
  void rollback(const Snapshot& snapshot, bool keepingSpeakers = false);
  Snapshot takeSnapshot() const;

  // Names (an absent name clears it) or creates the record of a slot, the first free one when no
  // slot is given. Null when the slot is out of range or none is free.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name, std::optional<int64_t> index);
  // Puts the given record in a slot (replacing any) and returns it; with transferCurrentSegment the
  // old record's segment of a run in progress moves to it, without it that run is forgotten.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                 std::optional<int64_t> index, bool transferCurrentSegment);
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(int64_t index, bool clearCurrentSegment);

  // NaN outside the stored finalized window or the current tentative block.
  float probability(int64_t speaker, int64_t frame) const;
  float tentativeProbability(int64_t speaker, int64_t frame) const;

 private:
  struct Output {
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
  };

  void verifyPredictionCounts(size_t finalized, size_t tentative) const;
  void checkScratchCount(const Snapshot& snapshot) const;
  DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
  void finalizeUnlocked();
  void resetUnlocked(bool keepingSpeakers);
  DiarizerTimelineUpdate rebuildUnlocked(std::span<const float> finalizedPredictions,
                                         std::span<const float> tentativePredictions, bool keepingSpeakers,
                                         bool isComplete);
  void updateSegments(std::span<const float> values, bool isFinalized, bool trailing, Output& output);
  void emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count, bool isFinalized, Output& output);
  void trimPredictions();
  int64_t slotCount() const { return config_.numSpeakers(); }
  std::optional<int64_t> chooseSlot(std::optional<int64_t> index) const;

  mutable std::mutex lock_;
  const DiarizerTimelineConfig config_;
  Speakers speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace sonalith
