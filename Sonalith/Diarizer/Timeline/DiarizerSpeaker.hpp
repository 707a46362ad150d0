#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Timeline/DiarizerTimelineTypes.hpp"
#include "Base/Uuid.hpp"

namespace sonalith {

// The record of one speaker slot, shared (std::shared_ptr) by a timeline and its callers. Every
// operation takes the record's own lock for its whole run, so a reader on another thread always
// sees one consistent state; nothing calls out while holding it except the edit functions of the
// modify… operations and the predicate of popLastIf, which must not call back into the record.
class DiarizerSpeaker {
 public:
  struct Snapshot {
    std::optional<std::string> name;
    int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  DiarizerSpeaker(Uuid id, int64_t index, std::optional<std::string> name = std::nullopt);
  // A fresh identifier with the snapshot's name, slot and lists.
  explicit DiarizerSpeaker(const Snapshot& snapshot);
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const Uuid& id() const { return id_; }

  std::optional<std::string> name() const;
  void rename(std::optional<std::string> name);
  int64_t index() const;
  void reassign(int64_t slot);

  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);
  // Edits a list in place under one hold of the lock, so no change from another thread is lost.
  template <class Edit>
  void modifyFinalizedSegments(Edit&& edit) {
    std::lock_guard hold(lock_);
    edit(finalizedSegments_);
  }
  template <class Edit>
  void modifyTentativeSegments(Edit&& edit) {
    std::lock_guard hold(lock_);
    edit(tentativeSegments_);
  }

  // The name, else "Speaker <index>".
  std::string description() const;
  bool hasSegments() const;
  int64_t segmentCount() const;
  int64_t finalizedSegmentCount() const;
  int64_t tentativeSegmentCount() const;
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  int64_t numSpeechFrames() const;
  int64_t numFinalizedSpeechFrames() const;
  int64_t numTentativeSpeechFrames() const;

  // Moves the tentative segments to the finalized list; they keep their `isFinalized`.
  void finalize();
  void reset();
  // Slot and lists from the snapshot; the name too unless keepingName.
  void rollback(const Snapshot& snapshot, bool keepingName = false);
  Snapshot takeSnapshot() const;
  void clearTentative(bool keepingCapacity = false);
  void appendTentative(DiarizerSegment segment);
  void appendFinalized(DiarizerSegment segment);
  // Into the list that matches the segment's `isFinalized`.
  void append(DiarizerSegment segment);
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // The last tentative segment, else the last finalized one.
  std::optional<DiarizerSegment> popLast();
  // popLast() when the predicate accepts that segment; its exception passes through, removing
  // nothing.
  std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

 private:
  mutable std::mutex lock_;
  const Uuid id_;
  std::optional<std::string> name_;
  int64_t index_;
  std::vector<DiarizerSegment> finalizedSegments_;
  std::vector<DiarizerSegment> tentativeSegments_;
};

}  // namespace sonalith
