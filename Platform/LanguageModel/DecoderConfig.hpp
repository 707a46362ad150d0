#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::lm {

// Affine group quantization of one module: `bits` per value, one scale and bias per `groupSize`
// inputs.
struct QuantizationSpec {
  int bits = 4;
  int groupSize = 64;
};

// The pre-norm decoder as config.json describes it.
struct DecoderConfig {
  std::string modelType;
  int hiddenSize = 0;
  int intermediateSize = 0;
  int layerCount = 0;
  int headCount = 0;
  int kvHeadCount = 0;
  int headDim = 0;
  int vocabSize = 0;
  int contextLength = 0;  // max_position_embeddings
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool tiedEmbeddings = false;
  bool qkvBias = false;
  bool outputBias = false;
  std::vector<int> eosTokenIds;

  // Quantization of every module unless it has an entry of its own; nullopt: plain.
  std::optional<QuantizationSpec> quantization;
  std::map<std::string, std::optional<QuantizationSpec>> moduleQuantization;

  // The quantization of a module by its path ("model.layers.0.mlp.up_proj"); nullopt: plain.
  std::optional<QuantizationSpec> quantizationOf(const std::string& module) const;

  // Throws LanguageModelError (invalidConfiguration or unsupportedArchitecture, naming the key).
  static DecoderConfig parse(const nlohmann::json& config);
  static DecoderConfig load(const std::filesystem::path& folder);
};

// The model types the runtime knows, all served by the one pre-norm decoder.
std::vector<std::string> supportedModelTypes();

}  // namespace platform::lm
