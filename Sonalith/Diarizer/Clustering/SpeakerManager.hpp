#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

// The chunked diarizer's speaker database. A plain value: a copy is an independent snapshot, and
// the owner serializes calls. Speakers are kept in insertion order (an overwrite keeps the
// place), so ties and getSpeakerList() are reproducible. Refusals are log lines (category
// "SpeakerManager") and unchanged state, never exceptions.
class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);

  float speakerThreshold;
  float embeddingThreshold;
  float minSpeechDuration;
  float minEmbeddingUpdateDuration;  // stored only

  // Assignment and lookups.

  struct Match {
    std::optional<std::string> id;
    float distance;
  };
  struct Candidate {
    std::string id;
    float distance;
  };

  // Matches the normalized embedding to the closest speaker below the threshold, or founds a
  // new numbered speaker when there is enough speech. The stored record, or nothing when the
  // embedding is not 256 values long, the speech is too short, or no number is left.
  std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 0,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);
  // The closest speaker within the threshold (inclusive); the embedding is used as given.
  Match findSpeaker(std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker within the threshold, closest first, ties in database order.
  std::vector<Candidate> findMatchingSpeakers(std::span<const float> embedding,
                                              std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

  // Maintenance.

  void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                               bool preserveIfPermanent);
  void reset(bool keepIfPermanent);

  struct Upsert {
    std::string id;
    std::optional<std::string> name = std::nullopt;
    std::vector<float> currentEmbedding = {};
    float duration = 0;
    std::vector<RawEmbedding> rawEmbeddings = {};
    int64_t updateCount = 1;
    std::optional<RecordTime> createdAt = std::nullopt;
    std::optional<RecordTime> updatedAt = std::nullopt;
    bool isPermanent = false;
  };
  void upsertSpeaker(const Upsert& fields);
  void upsertSpeaker(const Speaker& speaker);

  void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                    const std::optional<std::string>& mergedName, bool stopIfPermanent);

  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
  };
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                                bool excludeIfBothPermanent) const;

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();

  void removeSpeaker(const std::string& id, bool keepIfPermanent);
  void removeSpeakersInactive(RecordTime since, bool keepIfPermanent);
  void removeSpeakersInactive(double seconds, bool keepIfPermanent);
  void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

  // Moves one stored segment embedding to another speaker (a full destination drops its oldest
  // entry). From a speaker to itself nothing changes; the result then says whether the speaker
  // holds the segment.
  bool reassignSegment(const Uuid& segmentId, const std::string& fromId, const std::string& toId);

  // Queries.

  bool hasSpeaker(const std::string& id) const { return index_.contains(id); }
  std::size_t speakerCount() const { return speakers_.size(); }
  std::vector<std::string> speakerIds() const;  // sorted by code point: "1", "10", "2"
  std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
  std::vector<std::string> permanentSpeakerIds() const;
  std::map<std::string, Speaker> getAllSpeakers() const;
  std::vector<Speaker> getSpeakerList() const { return speakers_; }  // database order
  std::optional<Speaker> getSpeaker(const std::string& id) const;

  struct GlobalStats {
    std::size_t totalSpeakers;
    float totalDuration;
    float averageConfidence;
    std::size_t speakersWithHistory;
  };
  GlobalStats getGlobalSpeakerStats() const;

  // The counters, for tests of the numbering rules.
  int64_t nextSpeakerIdForTesting() const { return nextSpeakerId_; }
  int64_t highestSpeakerIdForTesting() const { return highestSpeakerId_; }

 private:
  Speaker* find(const std::string& id);
  const Speaker* find(const std::string& id) const;
  void store(Speaker speaker);  // adds or replaces in place
  void erase(const std::string& id);
  std::optional<int64_t> nextFreeNumber() const;
  void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                             float distance);
  Match findClosestSpeaker(std::span<const float> embedding) const;

  AppLogger logger_;
  std::vector<Speaker> speakers_;
  std::unordered_map<std::string, std::size_t> index_;  // id → position in speakers_
  int64_t nextSpeakerId_ = 1;
  int64_t highestSpeakerId_ = 0;
};

}  // namespace sonalith
