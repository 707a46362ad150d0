#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace sonalith {

// The audio and latent geometry of the model set, as "tts.json" holds it.
struct Supertonic3Config {
  struct AEConfig {
    int sampleRate = Supertonic3Constants::sampleRate;        // "sample_rate"
    int baseChunkSize = Supertonic3Constants::baseChunkSize;  // "base_chunk_size"
    bool operator==(const AEConfig&) const = default;
  };
  struct TTLConfig {
    int chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;  // "chunk_compress_factor"
    int latentDim = Supertonic3Constants::latentDim;                      // "latent_dim"
    bool operator==(const TTLConfig&) const = default;
  };
  AEConfig ae;
  TTLConfig ttl;

  static Supertonic3Config defaults() { return {}; }
  // All six keys are required, each a whole positive number; others are ignored. Throws
  // std::invalid_argument naming what is wrong.
  static Supertonic3Config decode(const nlohmann::json& json);
  // Reads and decodes the file; throws JsonFileError or std::invalid_argument.
  static Supertonic3Config load(const std::filesystem::path& file);
  nlohmann::json encode() const;

  // Latent frames times the compression: the estimator's channels (144 by default).
  int channels() const { return ttl.latentDim * ttl.chunkCompressFactor; }
  // Samples per estimator frame (3072 by default).
  int chunkSize() const { return ae.baseChunkSize * ttl.chunkCompressFactor; }
  bool operator==(const Supertonic3Config&) const = default;
};

// Weight precision of a vector-estimator variant.
enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr std::array<Supertonic3Quantization, 3> allSupertonic3Quantizations{
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

// Which vector-estimator model the engine runs.
class Supertonic3VectorEstimator {
 public:
  enum class Kind { dynamic, aneBucketed, fp16Dynamic };

  static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
  static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
  static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
  // aneBucketed(int4).
  static Supertonic3VectorEstimator default_() { return aneBucketed(Supertonic3Quantization::int4); }

  Kind kind() const { return kind_; }
  // None for fp16Dynamic.
  std::optional<Supertonic3Quantization> quantization() const;
  // "dyn-<q>", "ane-<q>", or none for fp16Dynamic: the variant of the files to fetch.
  std::optional<std::string> downloadVariant() const;
  bool operator==(const Supertonic3VectorEstimator& other) const;

 private:
  Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization q) : kind_(kind), quantization_(q) {}
  Kind kind_;
  Supertonic3Quantization quantization_;
};

}  // namespace sonalith
