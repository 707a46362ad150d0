/*
 * Converts embedding export records to and from JSON and writes them to disk. Encoding builds the
 * compact array text by hand, while decoding reads each object through nlohmann::json and rejects
 * missing or mistyped keys with RecordDecodingError. exportEmbeddings pairs each embedding with
 * the assignment at the same index, encodes the list and replaces the target file atomically.
 */
#include "Sonalith/Diarizer/Offline/Utils/EmbeddingExport.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonalith/Diarizer/Core/RecordCoding.hpp"
#include "Base/AtomicFile.hpp"

namespace sonalith {

namespace {

// Non-finite values become null, since JSON has no literal for NaN or infinity. to_chars without a
// format writes the shortest text that reads back to the same value of type T.
template <class T>
void appendNumber(std::string& out, T value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Writes comma-separated values inside brackets; an empty vector gives "[]".
template <class T>
void appendArray(std::string& out, const std::vector<T>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    appendNumber(out, values[i]);
  }
  out += ']';
}

// A missing key is reported by name through RecordDecodingError.
const nlohmann::json& required(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) throw RecordDecodingError("ExportPayload", key, "missing");
  return *it;
}

// Accepts only values parsed as integers, so "3.0" is rejected even though it is whole.
int64_t readInteger(const nlohmann::json& json, const char* key) {
  const auto& v = required(json, key);
  if (!v.is_number_integer()) throw RecordDecodingError("ExportPayload", key, "not an integer");
  return v.get<int64_t>();
}

// Mirrors appendNumber: null reads as NaN, so an infinity written as null comes back as NaN.
// Integers are accepted and converted to T.
template <class T>
T readNumber(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return std::numeric_limits<T>::quiet_NaN();
  if (!v.is_number()) throw RecordDecodingError("ExportPayload", key, "not a number");
  return v.get<T>();
}

// Every element is checked with readNumber, and any bad element is reported under the array's key.
template <class T>
std::vector<T> readArray(const nlohmann::json& json, const char* key) {
  const auto& v = required(json, key);
  if (!v.is_array()) throw RecordDecodingError("ExportPayload", key, "not an array");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(readNumber<T>(item, key));
  return out;
}

}  // namespace

// Keys may appear in any order. The two times must be present but may be null, which reads as NaN.
ExportPayload ExportPayload::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw RecordDecodingError("ExportPayload", "", "not an object");
  ExportPayload p;
  p.chunkIndex = readInteger(json, "chunkIndex");
  p.speakerIndex = readInteger(json, "speakerIndex");
  p.startFrame = readInteger(json, "startFrame");
  p.endFrame = readInteger(json, "endFrame");
  p.startTime = readNumber<double>(required(json, "startTime"), "startTime");
  p.endTime = readNumber<double>(required(json, "endTime"), "endTime");
  p.embedding256 = readArray<float>(json, "embedding256");
  p.rho128 = readArray<double>(json, "rho128");
  p.cluster = readInteger(json, "cluster");
  return p;
}

// Integer fields go through std::to_string, so a cluster of -1 is written as -1. The output has no
// whitespace.
std::string encodeExportPayloads(const std::vector<ExportPayload>& payloads) {
  std::string out = "[";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    if (i) out += ',';
    out += "{\"chunkIndex\":" + std::to_string(p.chunkIndex) + ",\"speakerIndex\":" + std::to_string(p.speakerIndex) +
           ",\"startFrame\":" + std::to_string(p.startFrame) + ",\"endFrame\":" + std::to_string(p.endFrame) +
           ",\"startTime\":";
    appendNumber(out, p.startTime);
    out += ",\"endTime\":";
    appendNumber(out, p.endTime);
    out += ",\"embedding256\":";
    appendArray(out, p.embedding256);
    out += ",\"rho128\":";
    appendArray(out, p.rho128);
    out += ",\"cluster\":" + std::to_string(p.cluster) + "}";
  }
  return out + "]";
}

// Records follow the order of `embeddings`. A shorter `assignments` list leaves the remaining
// records at cluster -1. A relative path is resolved against the current working directory before
// the atomic write.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int>& assignments,
                      const std::string& path, const AppLogger& logger) {
  std::vector<ExportPayload> payloads;
  payloads.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    payloads.push_back({e.chunkIndex, e.speakerIndex, e.startFrame, e.endFrame, e.startTime, e.endTime, e.embedding256,
                        e.rho128, i < assignments.size() ? assignments[i] : -1});
  }
  AtomicWriteOptions options;
  options.createFolders = false;
  writeFileAtomically(std::filesystem::absolute(path), encodeExportPayloads(payloads), options);
  logger.info("Exported " + std::to_string(payloads.size()) + " embeddings to " + path);
}

}  // namespace sonalith
