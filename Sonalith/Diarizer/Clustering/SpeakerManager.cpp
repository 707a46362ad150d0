/*
 * Keeps the diarizer's speakers in a vector in insertion order, with a hash index from id to
 * vector position that store and erase keep in step. assignSpeaker compares an L2-normalized
 * embedding with every speaker's currentEmbedding by cosine distance, then either updates the
 * closest speaker or creates one numbered from nextSpeakerId_. initializeKnownSpeakers, reset and
 * upsertSpeaker move the two numbering counters, and nextFreeNumber steps over numbers already
 * taken. Removals walk a copy of the vector, because erase shifts positions and invalidates
 * Speaker pointers returned by find.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Sonalith/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Sonalith/Diarizer/Clustering/SpeakerOperations.hpp"
#include "Base/NumberFormat.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace sonalith {

namespace {

constexpr int64_t kLargestNumber = std::numeric_limits<int64_t>::max();
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The weight handed to Speaker::updateMainEmbedding on each close match.
constexpr float kMainEmbeddingAlpha = 0.9f;

// The number after n; the largest value has none and stays, so a counter never wraps.
int64_t numberAfter(int64_t n) { return n == kLargestNumber ? n : n + 1; }

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      logger_("SpeakerManager") {}

Speaker* SpeakerManager::find(const std::string& id) {
  auto it = index_.find(id);
  // The pointer points into speakers_, so it is invalidated by any later store that appends and by
  // any erase.
  return it == index_.end() ? nullptr : &speakers_[it->second];
}

const Speaker* SpeakerManager::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &speakers_[it->second];
}

void SpeakerManager::store(Speaker speaker) {
  // An existing id is replaced in place, which keeps its position and so the database order. A new
  // id is appended at a position equal to the vector's size before the push.
  if (Speaker* existing = find(speaker.id())) {
    *existing = std::move(speaker);
    return;
  }
  index_.emplace(speaker.id(), speakers_.size());
  speakers_.push_back(std::move(speaker));
}

void SpeakerManager::erase(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  speakers_.erase(speakers_.begin() + std::ptrdiff_t(at));
  index_.erase(it);
  // Every entry after the erased one moved down by one: erasing position 1 of three speakers moves
  // the speaker at 2 to 1.
  for (auto& [key, position] : index_) {
    if (position > at) --position;
  }
}

// After an initialization or a reset the counter can lie at or below identifiers that are
// stored; a new speaker takes the next number that is free instead of replacing one. The
// largest value is never handed out, since no number would follow it.
std::optional<int64_t> SpeakerManager::nextFreeNumber() const {
  // A counter of 0 or below starts at 1. With the counter at 3 and "3" and "4" stored, the loop
  // returns 5. Only the plain decimal form of each number is checked against the stored ids.
  int64_t n = std::max<int64_t>(nextSpeakerId_, 1);
  while (n < kLargestNumber && index_.contains(std::to_string(n))) ++n;
  if (n == kLargestNumber) return std::nullopt;
  return n;
}

SpeakerManager::Match SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
  Match best{std::nullopt, kInfinity};
  for (const Speaker& s : speakers_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, s.currentEmbedding);
    // Strict less-than keeps the first speaker in database order on ties. With no speakers, the
    // result has no id and an infinite distance.
    if (d < best.distance) best = {s.id(), d};
  }
  return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  // Matching uses the normalized copy, and that same copy becomes the embedding of a new speaker.
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  const float limit = threshold.value_or(speakerThreshold);
  const Match closest = findClosestSpeaker(normalized);
  // A match must be strictly below the limit, unlike findSpeaker, which also accepts a distance
  // equal to it.
  if (closest.id && closest.distance < limit) {
    updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
    // getSpeaker returns a copy of the record as updated.
    return getSpeaker(*closest.id);
  }
  // Written as a negation so that a NaN duration is refused too.
  if (!(speechDuration >= minSpeechDuration)) {
    logger_.debug("Audio segment too short (" + formatFloat(speechDuration) + "s) to create new speaker");
    return std::nullopt;
  }
  const std::optional<int64_t> number = nextFreeNumber();
  if (!number) {
    logger_.error("Cannot create a new speaker: no speaker number is left after " + std::to_string(nextSpeakerId_));
    return std::nullopt;
  }
  const std::string id = std::to_string(*number);
  // number is below the largest value, so adding 1 cannot overflow. The counter moves just past
  // the number used.
  nextSpeakerId_ = *number + 1;
  // highestSpeakerId_ never falls here, even when the free number lies below an earlier maximum.
  highestSpeakerId_ = std::max(highestSpeakerId_, *number);
  Speaker speaker({.id = id, .name = "Speaker " + id, .currentEmbedding = normalized, .duration = speechDuration});
  // The new speaker's history starts with this embedding, under a random segment id and the
  // current time.
  speaker.addRawEmbedding(RawEmbedding(Uuid::random(), normalized, recordNow()));
  store(speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + formatFloat(closest.distance) + ")");
  return speaker;
}

void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                                           float distance) {
  Speaker* speaker = find(id);
  if (!speaker) {
    logger_.error("Speaker " + id + " not found in database");
    return;
  }
  // Within embeddingThreshold, only the main embedding is updated, and only when the embedding is
  // long enough; a weak one changes nothing. Between embeddingThreshold and the assignment limit,
  // the speaker keeps its embedding and only gains duration and a new update time.
  if (distance < embeddingThreshold) {
    if (embedding_history::strongEnough(embedding)) {
      speaker->updateMainEmbedding(duration, embedding, Uuid::random(), kMainEmbeddingAlpha);
    }
    return;
  }
  speaker->duration += duration;
  speaker->updatedAt = recordNow();
}

SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                  std::optional<float> threshold) const {
  const Match closest = findClosestSpeaker(embedding);
  if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::Candidate> SpeakerManager::findMatchingSpeakers(std::span<const float> embedding,
                                                                            std::optional<float> threshold) const {
  const float limit = threshold.value_or(speakerThreshold);
  std::vector<Candidate> out;
  for (const Speaker& s : speakers_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, s.currentEmbedding);
    if (d <= limit) out.push_back({s.id(), d});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  return out;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> out;
  for (const Speaker& s : speakers_) {
    if (predicate(s)) out.push_back(s.id());
  }
  return out;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  // In reset mode the database is cleared first. After that, the only speakers that can be found
  // below are permanent ones kept by preserveIfPermanent, or an id repeated within `speakers`.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // maximum counts only the given speakers that are actually stored, merged or overwritten.
  // Skipped ones and speakers already in the database are not counted. Given "2", "7" and "alice",
  // the counters become highest 7 and next 8.
  int64_t maximum = 0;
  for (const Speaker& given : speakers) {
    const std::string& id = given.id();
    if (given.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                      std::to_string(given.currentEmbedding.size()));
      continue;
    }
    if (Speaker* stored = find(id)) {
      switch (mode) {
        case SpeakerInitializationMode::merge:
          if (stored->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + id +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          stored->mergeWith(given, given.name);
          break;
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          continue;
        // reset falls through to overwrite. A whole-record assignment keeps the speaker's place in
        // the vector.
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (stored->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          *stored = given;
          break;
      }
    } else {
      store(given);
    }
    if (auto n = numericSpeakerId(id)) maximum = std::max(maximum, *n);
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                 " raw embeddings");
  }
  // The counters come from this call's speakers alone, so they can drop below ids still stored;
  // nextFreeNumber steps over those later. An empty list leaves the next number at 1.
  highestSpeakerId_ = maximum;
  nextSpeakerId_ = numberAfter(maximum);
  logger_.info("Initialized with " + std::to_string(speakers_.size()) + " known speakers, next ID will be: " +
               std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
  if (keepIfPermanent) {
    // Permanent speakers are moved out, then the vector and index are rebuilt through store in
    // their old relative order. The counters follow the kept numeric ids.
    std::vector<Speaker> kept;
    for (Speaker& s : speakers_) {
      if (s.isPermanent) kept.push_back(std::move(s));
    }
    speakers_.clear();
    index_.clear();
    int64_t maximum = 0;
    for (Speaker& s : kept) {
      if (auto n = numericSpeakerId(s.id())) maximum = std::max(maximum, *n);
      store(std::move(s));
    }
    highestSpeakerId_ = maximum;
    nextSpeakerId_ = numberAfter(maximum);
  } else {
    speakers_.clear();
    index_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::upsertSpeaker(const Upsert& f) {
  const RecordTime now = recordNow();
  // An update replaces the embedding, duration, history and update count, and keeps createdAt. It
  // changes the name only when one is given, and it can set isPermanent but never clear it.
  if (Speaker* stored = find(f.id)) {
    stored->currentEmbedding = f.currentEmbedding;
    stored->duration = f.duration;
    stored->rawEmbeddings = f.rawEmbeddings;
    stored->updateCount = f.updateCount;
    stored->updatedAt = f.updatedAt.value_or(now);
    if (f.name) stored->name = *f.name;
    if (f.isPermanent) stored->isPermanent = true;
    logger_.info("Updated existing speaker: " + f.id);
    return;
  }
  Speaker speaker({.id = f.id,
                   .name = f.name.value_or(f.id),
                   .currentEmbedding = f.currentEmbedding,
                   .duration = f.duration,
                   .createdAt = f.createdAt.value_or(now),
                   .updatedAt = f.updatedAt.value_or(now)});
  speaker.updateCount = f.updateCount;
  speaker.rawEmbeddings = f.rawEmbeddings;
  speaker.isPermanent = f.isPermanent;
  store(std::move(speaker));
  // Only an insert moves the counters, and nextSpeakerId_ only rises here: inserting "9" with next
  // at 4 sets next to 10.
  if (auto n = numericSpeakerId(f.id)) {
    highestSpeakerId_ = std::max(highestSpeakerId_, *n);
    nextSpeakerId_ = std::max(nextSpeakerId_, numberAfter(*n));
  }
  logger_.info("Inserted new speaker: " + f.id);
}

void SpeakerManager::upsertSpeaker(const Speaker& s) {
  upsertSpeaker(Upsert{s.id(), s.name, s.currentEmbedding, s.duration, s.rawEmbeddings, s.updateCount, s.createdAt,
                       s.updatedAt, s.isPermanent});
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Merging a speaker into itself, or with either id missing, does nothing and logs nothing. Only
  // the source's permanence is checked, not the destination's.
  if (sourceId == destinationId) return;
  const Speaker* source = find(sourceId);
  Speaker* destination = find(destinationId);
  if (!source || !destination) return;
  if (stopIfPermanent && source->isPermanent) return;
  // mergeWith has to read source before erase, because erase shifts speakers_ and leaves source
  // dangling.
  destination->mergeWith(*source, mergedName);
  erase(sourceId);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                              bool excludeIfBothPermanent) const {
  const float limit = threshold.value_or(speakerThreshold);
  std::vector<MergeablePair> out;
  // Every unordered pair is checked once, in O(n²). A speaker can appear in several pairs. Merging
  // them in turn still works, because mergeSpeaker ignores a source that an earlier merge already
  // removed.
  for (std::size_t i = 0; i < speakers_.size(); ++i) {
    for (std::size_t j = i + 1; j < speakers_.size(); ++j) {
      const Speaker& a = speakers_[i];
      const Speaker& b = speakers_[j];
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
        continue;
      }
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
        // A non-permanent speaker goes into a permanent one; between two of the same kind the
        // later goes into the earlier.
        if (b.isPermanent && !a.isPermanent) {
          out.push_back({a.id(), b.id()});
        } else {
          out.push_back({b.id(), a.id()});
        }
      }
    }
  }
  return out;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  if (Speaker* s = find(id)) {
    logger_.info("Marking speaker " + id + " as permanent.");
    s->isPermanent = true;
  } else {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
  }
}

void SpeakerManager::revokePermanence(const std::string& id) {
  if (Speaker* s = find(id)) {
    logger_.info("Revoking permanence from speaker " + id + ".");
    s->isPermanent = false;
  } else {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
  }
}

void SpeakerManager::resetPermanentFlags() {
  for (Speaker& s : speakers_) s.isPermanent = false;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  const Speaker* s = find(id);
  // Permanence is checked before existence, so each refusal logs its own reason.
  if (keepIfPermanent && s && s->isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (!s) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  erase(id);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(RecordTime since, bool keepIfPermanent) {
  // A copy is walked because erase shifts speakers_. Only speakers updated strictly before `since`
  // are removed.
  const std::vector<Speaker> snapshot = speakers_;
  for (const Speaker& s : snapshot) {
    if (s.updatedAt < since && !(keepIfPermanent && s.isPermanent)) {
      erase(s.id());
      logger_.info("Removing speaker " + s.id() + " due to inactivity");
    }
  }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  if (std::isnan(seconds)) return;  // no update time lies before an unknown one
  // About 31,000 years either way: far beyond any real age, and safe in microseconds.
  constexpr double kLimit = 1e12;
  const double clamped = std::clamp(seconds, -kLimit, kLimit);
  // For example, 3600 seconds is 3,600,000,000 microseconds, so speakers last updated more than an
  // hour ago go. A negative age puts `since` in the future, which removes every unkept speaker
  // whose update time lies before it.
  const auto age = std::chrono::microseconds(static_cast<int64_t>(clamped * 1e6));
  removeSpeakersInactive(recordNow() - age, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
  // The predicate sees copies taken before any removal, because erase shifts speakers_ while the
  // loop runs.
  const std::vector<Speaker> snapshot = speakers_;
  for (const Speaker& s : snapshot) {
    if (predicate(s) && !(keepIfPermanent && s.isPermanent)) {
      erase(s.id());
      logger_.info("Removing speaker " + s.id() + " based on predicate");
    }
  }
}

bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& fromId, const std::string& toId) {
  Speaker* from = find(fromId);
  Speaker* to = find(toId);
  if (!from || !to) {
    logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
    return false;
  }
  // Only the first entry with this segment id is moved.
  auto it = std::find_if(from->rawEmbeddings.begin(), from->rawEmbeddings.end(),
                         [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (it == from->rawEmbeddings.end()) {
    logger_.warning("Segment " + segmentId.text() + " not found in speaker " + fromId);
    return false;
  }
  // A move within one speaker would only duplicate the entry.
  if (from == to) return true;
  RawEmbedding moved = *it;
  // The source entry is erased before the append. Since from and to differ here, the erase cannot
  // touch the destination's history.
  from->rawEmbeddings.erase(it);
  // The destination keeps the record's bound of 50 like every other addition to a history.
  embedding_history::appendBounded(to->rawEmbeddings, moved, Speaker::rawEmbeddingCapacity);
  logger_.info("Reassigned segment " + segmentId.text() + " from " + fromId + " to " + toId);
  return true;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  ids.reserve(speakers_.size());
  for (const Speaker& s : speakers_) ids.push_back(s.id());
  // UTF-8 byte order is code-point order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids = findSpeakers([](const Speaker& s) { return s.isPermanent; });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
  std::map<std::string, Speaker> out;
  // Ids are unique through index_, so no emplace is lost.
  for (const Speaker& s : speakers_) out.emplace(s.id(), s);
  return out;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  if (const Speaker* s = find(id)) return *s;
  return std::nullopt;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
  // An empty database returns zeros without logging.
  if (speakers_.empty()) return {0, 0, 0, 0};
  float totalDuration = 0;
  double updates = 0;  // a 64-bit integer sum could overflow
  std::size_t withHistory = 0;
  for (const Speaker& s : speakers_) {
    totalDuration += s.duration;
    updates += double(s.updateCount);
    if (!s.rawEmbeddings.empty()) ++withHistory;
  }
  // This is the average update count divided by 10. For example, 3 speakers with 5, 10 and 30
  // updates give 1.5, which is logged as 1.50 but returned capped at 1.0.
  const float ratio = static_cast<float>(updates / double(speakers_.size()) / 10.0);
  // snprintf truncates a longer line to 159 characters.
  char line[160];
  std::snprintf(line, sizeof line, "Global stats - Speakers: %zu, Duration: %.1fs, Avg confidence: %.2f, With history: %zu",
                speakers_.size(), double(totalDuration), double(ratio), withHistory);
  logger_.info(line);
  return {speakers_.size(), totalDuration, std::min(ratio, 1.0f), withHistory};
}

}  // namespace sonalith
