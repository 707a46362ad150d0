/*
 * Turns frame-major speaker probabilities, slotCount() values a frame, into per-slot speech
 * segments kept in shared DiarizerSpeaker records. Methods that read or change state hold the
 * timeline's lock, and the …Unlocked helpers expect it held. Finalized predictions advance
 * finalizedCursorFrame_ and each slot's SegmentScratch run state. Tentative predictions replace
 * the previous ones on each chunk and are re-segmented from the finalized state without changing
 * it. Stored finalized predictions are capped at maxStoredFrames, newest kept.
 */
#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"

#include <cmath>
#include <stdexcept>

namespace sonalith {

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

std::vector<DiarizerTimeline::SegmentScratch> freshScratches(int64_t count) {
  return std::vector<DiarizerTimeline::SegmentScratch>(static_cast<size_t>(count));
}

// Lets the member initializer run validate() on the config before config_ is built from it.
const DiarizerTimelineConfig& validated(const DiarizerTimelineConfig& config) {
  config.validate();
  return config;
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(config)), scratches_(freshScratches(config.numSpeakers())) {}

// The scratch count is checked before copying; with storeSegments on, each record is rebuilt from
// its snapshot as a new record with a fresh identifier.
DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
  checkScratchCount(snapshot);
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  if (config_.storeSegments()) {
    for (const auto& [slot, entry] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(entry);
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

// Segments everything at once from frame 0 with no records kept; isComplete also makes the
// tentative part final.
DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  Lock hold(lock_);
  return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
  Lock hold(lock_);
  return tentativePredictions_;
}

int64_t DiarizerTimeline::numFinalizedFrames() const {
  Lock hold(lock_);
  return finalizedCursorFrame_;
}

int64_t DiarizerTimeline::numTentativeFrames() const {
  Lock hold(lock_);
  return static_cast<int64_t>(tentativePredictions_.size()) / slotCount();
}

int64_t DiarizerTimeline::numFrames() const {
  Lock hold(lock_);
  return finalizedCursorFrame_ + static_cast<int64_t>(tentativePredictions_.size()) / slotCount();
}

DiarizerTimeline::Speakers DiarizerTimeline::speakers() const {
  Lock hold(lock_);
  return speakers_;
}

// Takes each record's lock while holding the timeline's, the same order every record call here
// uses.
bool DiarizerTimeline::hasSegments() const {
  Lock hold(lock_);
  for (const auto& [slot, speaker] : speakers_) {
    if (speaker->hasSegments()) return true;
  }
  return false;
}

// Each duration reads its count under a separate hold of the lock, so two durations may come from
// different moments.
float DiarizerTimeline::finalizedDuration() const {
  return config_.frameDurationSeconds() * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
  return config_.frameDurationSeconds() * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const {
  return config_.frameDurationSeconds() * static_cast<float>(numFrames());
}

// Misaligned counts throw DiarizerTimelineError before anything is copied; the chunk is built at
// the current cursor, size / slotCount() frames each.
DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalizedPredictions,
                                                        std::span<const float> tentativePredictions) {
  Lock hold(lock_);
  verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  const int64_t n = slotCount();
  return addChunkUnlocked(DiarizerChunkResult(
      finalizedCursorFrame_, {finalizedPredictions.begin(), finalizedPredictions.end()},
      static_cast<int64_t>(finalizedPredictions.size()) / n,
      {tentativePredictions.begin(), tentativePredictions.end()}, static_cast<int64_t>(tentativePredictions.size()) / n));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  Lock hold(lock_);
  return addChunkUnlocked(chunk);
}

void DiarizerTimeline::finalize() {
  Lock hold(lock_);
  finalizeUnlocked();
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  Lock hold(lock_);
  resetUnlocked(keepingSpeakers);
}

// The predicate runs under the timeline lock and must not call this timeline; accepted records
// stay and are reset, the rest are dropped.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& keep) {
  Lock hold(lock_);
  // The predicate sees each record as it was, segments included.
  std::erase_if(speakers_, [&](const auto& entry) { return !keep(*entry.second); });
  resetUnlocked(true);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  Lock hold(lock_);
  return rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

// A wrong scratch count throws before any change. Records found in both are rolled back, keeping
// their current names when keepingSpeakers; records missing from the snapshot are removed unless
// keepingSpeakers, and snapshot records missing here are not recreated.
void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  Lock hold(lock_);
  checkScratchCount(snapshot);
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  for (const auto& [slot, entry] : snapshot.speakers) {
    if (auto found = speakers_.find(slot); found != speakers_.end()) {
      found->second->rollback(entry, keepingSpeakers);
    }
  }
  if (!keepingSpeakers) {
    std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
  }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  Lock hold(lock_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
  snapshot.finalizedPredictions = finalizedPredictions_;
  snapshot.tentativePredictions = tentativePredictions_;
  snapshot.numFinalizedFrames = finalizedCursorFrame_;
  snapshot.scratches = scratches_;
  return snapshot;
}

// Runs under the caller's lock. An explicit index must lie in [0, slotCount()) and may name an
// occupied slot; otherwise the lowest free slot is taken, none when all are used.
std::optional<int64_t> DiarizerTimeline::chooseSlot(std::optional<int64_t> index) const {
  if (index) {
    if (*index < 0 || *index >= slotCount()) return std::nullopt;
    return index;
  }
  for (int64_t slot = 0; slot < slotCount(); ++slot) {
    if (!speakers_.contains(slot)) return slot;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<int64_t> index) {
  Lock hold(lock_);
  const auto slot = chooseSlot(index);
  if (!slot) return nullptr;
  // Only an explicit index reaches an occupied slot, whose record is renamed rather than replaced.
  if (auto found = speakers_.find(*slot); found != speakers_.end()) {
    found->second->rename(std::move(name));
    return found->second;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(Uuid::random(), *slot, std::move(name));
  speakers_.emplace(*slot, speaker);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int64_t> index,
                                                                 bool transferCurrentSegment) {
  if (!speaker) throw std::invalid_argument("upsertSpeaker needs a speaker record.");
  Lock hold(lock_);
  const auto slot = chooseSlot(index);
  if (!slot) return nullptr;
  auto& scratch = scratches_[static_cast<size_t>(*slot)];
  // A run in progress whose segment sits on another record: that record's last segment moves when
  // it starts at or after the run, so the segment being built belongs to the new record. Without
  // transfer the slot's run state is cleared and segmentation restarts at its next onset.
  if (transferCurrentSegment) {
    auto old = speakers_.find(*slot);
    if (scratch.speaking && old != speakers_.end() && old->second != speaker) {
      const int64_t runStart = scratch.startFrame;
      if (auto moved = old->second->popLastIf([&](const DiarizerSegment& s) { return s.startFrame >= runStart; })) {
        speaker->append(std::move(*moved));
      }
    }
  } else {
    scratch = SegmentScratch{};
  }
  speakers_[*slot] = speaker;
  speaker->reassign(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int64_t index, bool clearCurrentSegment) {
  Lock hold(lock_);
  if (index < 0 || index >= slotCount()) return nullptr;
  // The scratch is cleared even when the slot has no record; with storeSegments on, the next
  // segment for a vacated slot creates a new unnamed record.
  if (clearCurrentSegment) scratches_[static_cast<size_t>(index)] = SegmentScratch{};
  auto found = speakers_.find(index);
  if (found == speakers_.end()) return nullptr;
  auto removed = std::move(found->second);
  speakers_.erase(found);
  return removed;
}

// Stored frames end at the cursor, so frame f sits at (f − cursor)·n + stored. With n = 2, cursor
// 10 and 8 values stored (frames 6 to 9), frame 7 maps to 2 + speaker; other frames give NaN.
float DiarizerTimeline::probability(int64_t speaker, int64_t frame) const {
  Lock hold(lock_);
  const int64_t n = slotCount();
  const auto stored = static_cast<int64_t>(finalizedPredictions_.size());
  if (speaker < 0 || speaker >= n || frame >= finalizedCursorFrame_ || frame < finalizedCursorFrame_ - stored / n) {
    return notANumber;
  }
  return finalizedPredictions_[static_cast<size_t>((frame - finalizedCursorFrame_) * n + stored + speaker)];
}

float DiarizerTimeline::tentativeProbability(int64_t speaker, int64_t frame) const {
  Lock hold(lock_);
  const int64_t n = slotCount();
  const int64_t offset = frame - finalizedCursorFrame_;
  if (speaker < 0 || speaker >= n || offset < 0 || offset >= static_cast<int64_t>(tentativePredictions_.size()) / n) {
    return notANumber;
  }
  return tentativePredictions_[static_cast<size_t>(offset * n + speaker)];
}

void DiarizerTimeline::verifyPredictionCounts(size_t finalized, size_t tentative) const {
  const auto n = static_cast<size_t>(slotCount());
  if (finalized % n != 0) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedFinalizedPredictions,
                                static_cast<int64_t>(finalized), slotCount());
  }
  if (tentative % n != 0) {
    throw DiarizerTimelineError(DiarizerTimelineError::Kind::misalignedTentativePredictions,
                                static_cast<int64_t>(tentative), slotCount());
  }
}

void DiarizerTimeline::checkScratchCount(const Snapshot& snapshot) const {
  if (static_cast<int64_t>(snapshot.scratches.size()) != slotCount()) {
    throw std::invalid_argument("The snapshot has " + std::to_string(snapshot.scratches.size()) +
                                " segment scratches for a timeline of " + std::to_string(slotCount()) +
                                " speaker slots.");
  }
}

// Finalized values are stored unless maxStoredFrames is 0, with an absent bound meaning no cap.
// The finalized pass runs from the old cursor and updates the scratches. The cursor must move, by
// chunk.finalizedFrameCount, before the tentative pass, which takes it as its first frame.
DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
  verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
  if (config_.maxStoredFrames() != 0) {
    finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                 chunk.finalizedPredictions.end());
    trimPredictions();
  }
  tentativePredictions_ = chunk.tentativePredictions;
  // Refilled on every call, so their storage is kept.
  for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);
  Output output;
  updateSegments(chunk.finalizedPredictions, true, false, output);
  finalizedCursorFrame_ += chunk.finalizedFrameCount;
  updateSegments(chunk.tentativePredictions, false, true, output);
  return DiarizerTimelineUpdate{std::move(output.finalized), std::move(output.tentative), chunk};
}

// The scratches stay as they were; a bound of 0 empties the stored list once trimmed.
void DiarizerTimeline::finalizeUnlocked() {
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
  finalizedCursorFrame_ += static_cast<int64_t>(tentativePredictions_.size()) / slotCount();
  tentativePredictions_.clear();
  for (const auto& [slot, speaker] : speakers_) speaker->finalize();
  trimPredictions();
}

// Keeping speakers leaves each record in its slot, reset; otherwise all are dropped from the map,
// though callers may still hold them.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  scratches_ = freshScratches(slotCount());
  if (keepingSpeakers) {
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
}

// Counts are verified before the reset, so bad input leaves the timeline untouched. Both passes
// run over untrimmed lists, and the update reports all input as one chunk from frame 0.
DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(std::span<const float> finalizedPredictions,
                                                         std::span<const float> tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
  verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  const int64_t n = slotCount();
  const auto finalizedFrames = static_cast<int64_t>(finalizedPredictions.size()) / n;
  const auto tentativeFrames = static_cast<int64_t>(tentativePredictions.size()) / n;
  resetUnlocked(keepingSpeakers);
  finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
  tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
  Output output;
  updateSegments(finalizedPredictions, true, false, output);
  finalizedCursorFrame_ = finalizedFrames;
  updateSegments(tentativePredictions, false, true, output);
  if (isComplete) {
    finalizeUnlocked();
  } else {
    trimPredictions();
  }
  return DiarizerTimelineUpdate{
      std::move(output.finalized), std::move(output.tentative),
      DiarizerChunkResult(0, {finalizedPredictions.begin(), finalizedPredictions.end()}, finalizedFrames,
                          {tentativePredictions.begin(), tentativePredictions.end()}, tentativeFrames)};
}

// With a bound of 100 and 4 slots, values before the last 400 are erased.
void DiarizerTimeline::trimPredictions() {
  const auto bound = config_.maxStoredFrames();
  if (!bound) return;
  const auto limit = static_cast<size_t>(*bound * slotCount());
  if (finalizedPredictions_.size() > limit) {
    finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(limit));
  }
}

// The mean covers only the counted active frames, 0 when none; the update's lists get the segment
// whether or not it is stored.
void DiarizerTimeline::emit(int64_t slot, int64_t start, int64_t end, float sum, int64_t count, bool isFinalized,
                            Output& output) {
  DiarizerSegment segment(slot, start, end, isFinalized, config_.frameDurationSeconds(),
                          count < 1 ? 0 : sum / static_cast<float>(count));
  if (config_.storeSegments()) {
    if (auto found = speakers_.find(slot); found != speakers_.end()) {
      found->second->append(segment);
    } else {
      auto speaker = std::make_shared<DiarizerSpeaker>(Uuid::random(), slot);
      speaker->append(segment);
      speakers_.emplace(slot, std::move(speaker));
    }
  }
  (isFinalized ? output.finalized : output.tentative).push_back(std::move(segment));
}

// Per slot, a run opens where p > onsetThreshold, onsetPadFrames early, and lasts while p ≥
// offsetThreshold, closing offsetPadFrames after its first silent frame. It counts once its padded
// length reaches pads + minFramesOn.
void DiarizerTimeline::updateSegments(std::span<const float> values, bool isFinalized, bool trailing,
                                      Output& output) {
  // The tentative pass runs even when empty, so held segments and open runs are still reported.
  if (values.empty() && !trailing) return;
  const int64_t n = slotCount();
  const auto frames = static_cast<int64_t>(values.size()) / n;
  const int64_t base = finalizedCursorFrame_;
  const int64_t end = base + frames;
  const int64_t pads = config_.onsetPadFrames() + config_.offsetPadFrames();
  const int64_t minRun = pads + config_.minFramesOn();
  const int64_t minOff = config_.minFramesOff();
  // With end 100, minFramesOff 5 and pads 2 the horizon is 93: any later run starts at 98 or
  // after, so a segment ending at 92 can no longer merge.
  const int64_t horizon = end - minOff - pads;
  const float onset = config_.onsetThreshold();
  const float offset = config_.offsetThreshold();
  const auto eval = evaluationFunction(config_.activityType());

  for (int64_t s = 0; s < n; ++s) {
    SegmentScratch state = scratches_[static_cast<size_t>(s)];
    for (int64_t i = 0; i < frames; ++i) {
      const int64_t f = base + i;
      const float p = values[static_cast<size_t>(i * n + s)];
      // While speaking nothing is held: an onset clears hasSegment and the run extends the open
      // segment.
      if (state.speaking) {
        if (p >= offset) {
          state.unmergedActiveFrameCount += 1;
          state.unmergedActivitySum += eval(p);
          continue;
        }
        // Frame f itself is silent (NaN ends a run too).
        state.speaking = false;
        const int64_t e = f + config_.offsetPadFrames();
        if (e >= state.unmergedStartFrame + minRun) {
          state.endFrame = e;
          state.activeFrameCount += state.unmergedActiveFrameCount;
          state.activitySum += state.unmergedActivitySum;
          state.hasSegment = true;
        } else {
          // Too short: fall back to whatever segment was held before this run.
          state.hasSegment = state.endFrame >= state.startFrame + minRun;
        }
      } else if (p > onset) {
        // A NaN frame never opens a run, since the comparison fails.
        const int64_t a = f - config_.onsetPadFrames();
        state.speaking = true;
        state.unmergedStartFrame = a;
        state.unmergedActivitySum = eval(p);
        state.unmergedActiveFrameCount = 1;
        // A gap of at most minFramesOff merges the run, keeping the segment's start and sums: with
        // the held segment ending at 10 and minFramesOff 2, a run starting at 12 merges and one at
        // 13 emits it first.
        if (state.hasSegment && state.endFrame + minOff < a) {
          emit(s, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, isFinalized, output);
          state.startFrame = a;
          state.activitySum = 0;
          state.activeFrameCount = 0;
        } else if (!state.hasSegment) {
          state.startFrame = a;
        }
        state.hasSegment = false;
      }
    }

    if (isFinalized) {
      // No later run can reach back past the horizon, so the held segment is final.
      if (state.hasSegment && state.endFrame < horizon) {
        emit(s, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, true, output);
        state.hasSegment = false;
        state.activitySum = 0;
        state.activeFrameCount = 0;
      }
      scratches_[static_cast<size_t>(s)] = state;
      continue;
    }
    // The tentative pass leaves the scratches at the last finalized frame.
    if (state.hasSegment) {
      // A held segment may still merge with later audio, so it is only tentative.
      emit(s, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, false, output);
    } else if (trailing && state.speaking) {
      const int64_t t = end + config_.offsetPadFrames();
      if (t < state.startFrame + minRun) continue;
      // A run that began its own segment has startFrame equal to unmergedStartFrame and always
      // takes this branch. The else branch emits only the held segment a too-short merged run
      // extended.
      if (t >= state.unmergedStartFrame + minRun) {
        emit(s, state.startFrame, t, state.activitySum + state.unmergedActivitySum,
             state.activeFrameCount + state.unmergedActiveFrameCount, false, output);
      } else {
        emit(s, state.startFrame, state.endFrame, state.activitySum, state.activeFrameCount, false, output);
      }
    }
  }
}

}  // namespace sonalith
