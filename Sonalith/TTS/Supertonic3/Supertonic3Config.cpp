/*
 * Reads and writes the model set's audio and latent geometry as JSON, and names the
 * vector-estimator variants. decode pulls four required positive integers from the "ae" and "ttl"
 * sections through requiredInteger, and load feeds it a size-capped file read. The quantization
 * helpers map each precision to its text form, and Supertonic3VectorEstimator derives from its
 * kind and precision both the optional quantization and the download variant.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Config.hpp"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"

namespace sonalith {

namespace {

// A small config file; anything near this is not one.
constexpr size_t maxConfigBytes = size_t(4) << 20;

// Both the section and the key must exist; the section must also be an object. Each failure names
// the missing or bad part in its message.
int requiredInteger(const nlohmann::json& object, const char* section, const char* key) {
  const auto outer = object.find(section);
  if (outer == object.end() || !outer->is_object()) throw std::invalid_argument(std::string("missing \"") + section + "\"");
  const auto inner = outer->find(key);
  if (inner == outer->end()) throw std::invalid_argument(std::string("missing \"") + key + "\" in \"" + section + "\"");
  const auto value = jsonInteger(*inner);
  // Rejects a value jsonInteger cannot give as an integer, zero, negatives and anything above
  // int's maximum, so the cast below never narrows.
  if (!value || *value <= 0 || *value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string("\"") + key + "\" in \"" + section + "\" is not a positive integer");
  }
  return static_cast<int>(*value);
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("not a JSON object");
  Supertonic3Config config;
  config.ae.sampleRate = requiredInteger(json, "ae", "sample_rate");
  config.ae.baseChunkSize = requiredInteger(json, "ae", "base_chunk_size");
  config.ttl.chunkCompressFactor = requiredInteger(json, "ttl", "chunk_compress_factor");
  config.ttl.latentDim = requiredInteger(json, "ttl", "latent_dim");
  return config;
}

Supertonic3Config Supertonic3Config::load(const std::filesystem::path& file) {
  // The file is read with a cap on its size; an absent file surfaces as unreadable rather than as
  // a decode error.
  const auto json = readJsonFile(file, maxConfigBytes);
  if (!json) throw JsonFileError(JsonFileError::Kind::unreadable, file, "no such file");
  return decode(*json);
}

nlohmann::json Supertonic3Config::encode() const {
  return {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
          {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
}

std::string_view rawValue(Supertonic3Quantization quantization) {
  switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
  }
  // Reached only for a value outside the three enumerators, which then reads as "int8".
  return "int8";
}

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
  for (const auto q : allSupertonic3Quantizations) {
    if (rawValue(q) == raw) return q;
  }
  return std::nullopt;
}

std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const {
  // fp16Dynamic carries a stored int8 only because the constructor needs one; it is hidden here.
  if (kind_ == Kind::fp16Dynamic) return std::nullopt;
  return quantization_;
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
  switch (kind_) {
    // For example, dynamic(int6) gives "dyn-int6" and aneBucketed(int4) gives "ane-int4".
    case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization_));
    case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization_));
    case Kind::fp16Dynamic: break;
  }
  return std::nullopt;
}

bool Supertonic3VectorEstimator::operator==(const Supertonic3VectorEstimator& other) const {
  // Compares through quantization(), so the stored precision of two fp16Dynamic estimators plays
  // no part.
  return kind_ == other.kind_ && quantization() == other.quantization();
}

}  // namespace sonalith
