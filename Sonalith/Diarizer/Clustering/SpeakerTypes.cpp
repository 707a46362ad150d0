/*
 * Behaviour and JSON coding for RawEmbedding and Speaker, plus the conversion of a Speaker to a
 * SendableSpeaker with a numeric id. Public construction normalizes embeddings. Decoding goes
 * through private tag constructors, reached only by the friend factories, so stored vectors are
 * taken unchanged and a stored id is kept without generating a UUID. Speaker's mutators keep the
 * history bounded by rawEmbeddingCapacity. After each history change they recompute
 * currentEmbedding as the history's normalized mean, and each then stamps updatedAt.
 */
#include "Sonalith/Diarizer/Clustering/SpeakerTypes.hpp"

#include <charconv>
#include <functional>

#include "Sonalith/Diarizer/Clustering/EmbeddingHistory.hpp"
#include "Sonalith/Diarizer/Core/RecordCodingImpl.hpp"
#include "Sonalith/Shared/VDSPOperations.hpp"

namespace sonalith {

// Skips normalization: decoded vectors are kept exactly as stored.
RawEmbedding rawEmbeddingFromParts(Uuid segmentId, std::vector<float> embedding, RecordTime timestamp) {
  return RawEmbedding(RawEmbedding::Stored{}, segmentId, std::move(embedding), timestamp);
}

// Every other field keeps its default; decodeSpeaker fills each one afterwards.
Speaker speakerFromJsonParts(std::string id) { return Speaker(Speaker::Decoded{}, std::move(id)); }

namespace {

// Templated so nlohmann::json and ordered_json share one decoder.
template <typename Json>
RawEmbedding decodeRawEmbedding(const Json& json) {
  record_coding::Reader<Json> r(json, "RawEmbedding");
  Uuid segmentId = r.uuid("segmentId");
  std::vector<float> embedding = r.template numbers<float>("embedding");
  RecordTime timestamp = r.time("timestamp");
  return rawEmbeddingFromParts(segmentId, std::move(embedding), timestamp);
}

template <typename Json>
Speaker decodeSpeaker(const Json& json) {
  record_coding::Reader<Json> r(json, "Speaker");
  Speaker s = speakerFromJsonParts(r.text("id"));
  s.name = r.text("name");
  s.currentEmbedding = r.template numbers<float>("currentEmbedding");
  s.duration = static_cast<float>(r.number("duration"));
  s.createdAt = r.time("createdAt");
  s.updatedAt = r.time("updatedAt");
  // The stored count replaces the default of 1.
  s.updateCount = r.integer("updateCount");
  // Each element is decoded with RawEmbedding's own required keys, so a bad element fails under
  // the "RawEmbedding" record name.
  const Json& raw = r.value("rawEmbeddings");
  if (!raw.is_array()) r.fail("rawEmbeddings", "an array of RawEmbedding objects");
  for (const auto& e : raw) s.rawEmbeddings.push_back(decodeRawEmbedding(e));
  s.isPermanent = r.boolean("isPermanent");
  return s;
}

}  // namespace

RawEmbedding::RawEmbedding(Uuid segmentId, std::span<const float> embedding, RecordTime timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

RawEmbedding::RawEmbedding(Stored, Uuid segmentId, std::vector<float> embedding, RecordTime timestamp)
    : segmentId(segmentId), embedding(std::move(embedding)), timestamp(timestamp) {}

// id_ must be set before name, because the name falls back to it. updateCount stays 1 and the
// history starts empty.
Speaker::Speaker(Init init) {
  const RecordTime now = recordNow();
  id_ = init.id ? std::move(*init.id) : Uuid::random().text();
  name = init.name ? std::move(*init.name) : id_;
  currentEmbedding = VDSPOperations::l2Normalize(init.currentEmbedding);
  duration = init.duration;
  createdAt = init.createdAt.value_or(now);
  updatedAt = init.updatedAt.value_or(now);
  isPermanent = init.isPermanent;
}

// addRawEmbedding already replaces currentEmbedding with the history's mean, so the blend starts
// from that mean, not from the embedding held before the call. With a length mismatch the blend is
// skipped, but the history, duration and count still change.
void Speaker::updateMainEmbedding(float segmentDuration, std::span<const float> embedding, const Uuid& segmentId,
                                  float alpha) {
  if (!embedding_history::strongEnough(embedding)) return;
  const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
  const RecordTime now = recordNow();
  addRawEmbedding(RawEmbedding(segmentId, n, now));
  if (currentEmbedding.size() == n.size()) {
    std::vector<float> blend(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) blend[i] = alpha * currentEmbedding[i] + (1.0f - alpha) * n[i];
    currentEmbedding = VDSPOperations::l2Normalize(blend);
  }
  duration += segmentDuration;
  updatedAt = now;
  updateCount += 1;
}

// Repeats the strength check because entries can arrive here directly, not only through
// updateMainEmbedding.
void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  if (!embedding_history::strongEnough(entry.embedding)) return;
  embedding_history::appendBounded(rawEmbeddings, entry, rawEmbeddingCapacity);
  recalculateMainEmbedding();
}

// Removes only the first matching entry. If the history becomes empty, recalculateMainEmbedding
// leaves the main embedding and updatedAt as they were.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
  for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
    if (it->segmentId != segmentId) continue;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
  }
  return std::nullopt;
}

// updatedAt moves only when a mean exists.
void Speaker::recalculateMainEmbedding() {
  auto mean = embedding_history::normalizedMean(rawEmbeddings);
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = recordNow();
}

// updatedAt is stamped again after the recalculation, so it advances even when the merged history
// is empty.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  rawEmbeddings = embedding_history::merged(rawEmbeddings, other.rawEmbeddings, rawEmbeddingCapacity);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = recordNow();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

// Examples: "+42" gives 42, "-7" gives -7, "12a" and "+" give nullopt. "99999999999999999999"
// passes the digit scan but from_chars reports it out of range, giving nullopt. id.front() below
// is safe because a non-empty digits view implies a non-empty id.
std::optional<int64_t> numericSpeakerId(std::string_view id) {
  std::string_view digits = id;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+"; it reports values out of range.
  std::string_view parsed = id.front() == '+' ? id.substr(1) : id;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 RecordTime createdAt, RecordTime updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Delegates with a placeholder id of 0, then overwrites it. The hashed value comes from the
// library's std::hash, so it is not guaranteed to match across standard library implementations.
SendableSpeaker::SendableSpeaker(const Speaker& s)
    : SendableSpeaker(0, s.name, s.duration, s.currentEmbedding, s.createdAt, s.updatedAt) {
  if (auto n = numericSpeakerId(s.id())) {
    id = *n;
  } else {
    // Clearing the sign bit keeps every hash non-negative; an absolute value cannot for the
    // smallest one.
    const auto h = static_cast<uint64_t>(std::hash<std::string>()(s.id()));
    id = static_cast<int64_t>(h & 0x7fffffffffffffffULL);
  }
}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// Keys are written in the same order the decoder reads them.
nlohmann::ordered_json toJson(const RawEmbedding& e) {
  nlohmann::ordered_json j;
  j["segmentId"] = e.segmentId.text();
  j["embedding"] = e.embedding;
  j["timestamp"] = formatRecordTime(e.timestamp);
  return j;
}

// The id goes out through the accessor, and the history as a nested array of RawEmbedding objects.
nlohmann::ordered_json toJson(const Speaker& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id();
  j["name"] = s.name;
  j["currentEmbedding"] = s.currentEmbedding;
  j["duration"] = s.duration;
  j["createdAt"] = formatRecordTime(s.createdAt);
  j["updatedAt"] = formatRecordTime(s.updatedAt);
  j["updateCount"] = s.updateCount;
  auto raw = nlohmann::ordered_json::array();
  for (const auto& e : s.rawEmbeddings) raw.push_back(toJson(e));
  j["rawEmbeddings"] = std::move(raw);
  j["isPermanent"] = s.isPermanent;
  return j;
}

// One overload per JSON flavour, all routed to the shared templates.
RawEmbedding rawEmbeddingFromJson(const nlohmann::json& json) { return decodeRawEmbedding(json); }
RawEmbedding rawEmbeddingFromJson(const nlohmann::ordered_json& json) { return decodeRawEmbedding(json); }
Speaker speakerFromJson(const nlohmann::json& json) { return decodeSpeaker(json); }
Speaker speakerFromJson(const nlohmann::ordered_json& json) { return decodeSpeaker(json); }

}  // namespace sonalith
