#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonalith/Diarizer/Core/RecordCoding.hpp"
#include "Base/Uuid.hpp"

namespace sonalith {

// One segment's embedding and when it was recorded. The constructor stores the embedding
// L2-normalized; decoding takes it as stored.
struct RawEmbedding {
  RawEmbedding(Uuid segmentId, std::span<const float> embedding, RecordTime timestamp);

  Uuid segmentId;
  std::vector<float> embedding;
  RecordTime timestamp;

 private:
  friend RawEmbedding rawEmbeddingFromParts(Uuid, std::vector<float>, RecordTime);
  struct Stored {};
  RawEmbedding(Stored, Uuid segmentId, std::vector<float> embedding, RecordTime timestamp);
};

class SendableSpeaker;

// A voice in the speaker database: a main embedding kept normalized, a bounded history of
// segment embeddings (oldest first when built by adding) and the speech attributed to it.
// Equal and hashed by `id` alone. A plain value: the owner of a database serializes changes.
class Speaker {
 public:
  static constexpr std::size_t rawEmbeddingCapacity = 50;

  struct Init {
    std::optional<std::string> id = std::nullopt;    // absent: a fresh random UUID text
    std::optional<std::string> name = std::nullopt;  // absent: the identifier
    std::vector<float> currentEmbedding = {};  // stored normalized
    float duration = 0;
    std::optional<RecordTime> createdAt = std::nullopt;  // absent: now
    std::optional<RecordTime> updatedAt = std::nullopt;  // absent: now
    bool isPermanent = false;
  };
  explicit Speaker(Init init);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;
  RecordTime createdAt;
  RecordTime updatedAt;
  int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;

  // Adds a segment: the history takes it, the main embedding moves towards it by
  // alpha × current + (1 − alpha) × new, and duration and count grow. Too weak an embedding
  // (sum of squares 0.01 or less) changes nothing.
  void updateMainEmbedding(float duration, std::span<const float> embedding, const Uuid& segmentId, float alpha);
  // Appends to the history (dropping the entry with the oldest timestamp when full) and
  // recomputes the main embedding; too weak an embedding is ignored.
  void addRawEmbedding(const RawEmbedding& entry);
  std::optional<RawEmbedding> removeRawEmbedding(const Uuid& segmentId);
  // The normalized mean of the history entries of the first entry's length; nothing when the
  // history is empty.
  void recalculateMainEmbedding();
  // Folds `other` in: histories joined (cut to the 50 newest, newest first, when longer),
  // durations and counts added. Keeps this speaker's id, creation time and permanence.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

 private:
  friend Speaker speakerFromJsonParts(std::string id);
  struct Decoded {};
  Speaker(Decoded, std::string id) : id_(std::move(id)) {}

  std::string id_;
};

// A flattened snapshot of a speaker with a numeric identifier. Equal when id and name are.
class SendableSpeaker {
 public:
  SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, RecordTime createdAt,
                  RecordTime updatedAt);
  // A decimal identifier becomes that number; any other text a non-negative hash of it.
  explicit SendableSpeaker(const Speaker& speaker);

  int64_t id;
  std::string name;
  float duration;
  std::vector<float> mainEmbedding;
  RecordTime createdAt;
  RecordTime updatedAt;

  // The name, or "Speaker #<id>" when it is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }
};

// How SpeakerManager::initializeKnownSpeakers treats a speaker that is already present.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// A whole decimal signed 64-bit integer: optional "+" or "-", digits only, in range.
std::optional<int64_t> numericSpeakerId(std::string_view id);

// Coded forms, keys in field order, every key required (RecordDecodingError names a missing or
// ill-typed one). Dates as UTC ISO-8601 text with microseconds, UUIDs as canonical text.
nlohmann::ordered_json toJson(const RawEmbedding& value);
nlohmann::ordered_json toJson(const Speaker& value);
RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json);
RawEmbedding rawEmbeddingFromJson(const nlohmann::ordered_json& json);
Speaker speakerFromJson(const nlohmann::json& json);
Speaker speakerFromJson(const nlohmann::ordered_json& json);

}  // namespace sonalith

template <>
struct std::hash<sonalith::Speaker> {
  std::size_t operator()(const sonalith::Speaker& s) const noexcept { return std::hash<std::string>()(s.id()); }
};
template <>
struct std::hash<sonalith::SendableSpeaker> {
  std::size_t operator()(const sonalith::SendableSpeaker& s) const noexcept { return std::hash<int64_t>()(s.id); }
};
