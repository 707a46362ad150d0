#include "Platform/LanguageModel/DecoderConfig.hpp"

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "Base/InputFile.hpp"
#include "Base/StrictJson.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace platform::lm {

using Code = LanguageModelError::Code;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxConfigBytes = 4u << 20;

struct ArchitectureTraits {
  // How attention biases follow from config.json.
  std::function<void(const json&, DecoderConfig&)> biases;
};

bool flag(const json& c, const char* key, bool fallback);

void biasesFromAttentionBias(const json& c, DecoderConfig& d) {
  d.qkvBias = d.outputBias = flag(c, "attention_bias", false);
}

// One table of architectures; each entry is the same decoder with its own reading of the config.
const std::map<std::string, ArchitectureTraits>& architectures() {
  static const std::map<std::string, ArchitectureTraits> table = {
      {"llama", {biasesFromAttentionBias}},
      {"mistral", {biasesFromAttentionBias}},
      {"qwen3", {biasesFromAttentionBias}},
      // Biases on the q/k/v projections, none on the output projection.
      {"qwen2", {[](const json&, DecoderConfig& d) {
         d.qkvBias = true;
         d.outputBias = false;
       }}},
  };
  return table;
}

[[noreturn]] void invalid(const std::string& what) {
  throw LanguageModelError(Code::invalidConfiguration, "config.json: " + what);
}

bool flag(const json& c, const char* key, bool fallback) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) invalid(std::string(key) + " is not true or false");
  return it->get<bool>();
}

std::optional<long long> optionalInt(const json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) invalid(std::string(key) + " is not an integer");
  return it->get<long long>();
}

int boundedInt(const json& c, const char* key, long long lo, long long hi, std::optional<long long> fallback = {}) {
  auto v = optionalInt(c, key);
  if (!v) {
    if (!fallback) invalid(std::string(key) + " is missing");
    v = fallback;
  }
  if (*v < lo || *v > hi)
    invalid(std::string(key) + " is " + std::to_string(*v) + ", outside " + std::to_string(lo) + "…" + std::to_string(hi));
  return static_cast<int>(*v);
}

double positiveNumber(const json& c, const char* key, double fallback) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return fallback;
  if (!it->is_number()) invalid(std::string(key) + " is not a number");
  double v = it->get<double>();
  if (!(v > 0) || !std::isfinite(v)) invalid(std::string(key) + " is not a positive number");
  return v;
}

QuantizationSpec quantizationSpec(const json& q, const std::string& where) {
  if (!q.is_object()) invalid(where + " is not an object");
  auto mode = q.find("mode");
  if (mode != q.end() && !(mode->is_string() && mode->get<std::string>() == "affine"))
    throw LanguageModelError(Code::unsupportedArchitecture, "config.json: " + where + " mode is not affine");
  QuantizationSpec s;
  auto bits = q.find("bits");
  auto group = q.find("group_size");
  if (bits == q.end() || !bits->is_number_integer()) invalid(where + " bits is missing or not an integer");
  if (group == q.end() || !group->is_number_integer()) invalid(where + " group_size is missing or not an integer");
  long long b = bits->get<long long>(), g = group->get<long long>();
  if (b != 2 && b != 3 && b != 4 && b != 5 && b != 6 && b != 8)
    throw LanguageModelError(Code::unsupportedArchitecture, "config.json: " + where + " bits " + std::to_string(b));
  if (g != 32 && g != 64 && g != 128)
    throw LanguageModelError(Code::unsupportedArchitecture,
                             "config.json: " + where + " group_size " + std::to_string(g));
  s.bits = static_cast<int>(b);
  s.groupSize = static_cast<int>(g);
  return s;
}

}  // namespace

std::vector<std::string> supportedModelTypes() {
  std::vector<std::string> out;
  for (const auto& [name, traits] : architectures()) out.push_back(name);
  return out;
}

std::optional<QuantizationSpec> DecoderConfig::quantizationOf(const std::string& module) const {
  auto it = moduleQuantization.find(module);
  if (it != moduleQuantization.end()) return it->second;
  return quantization;
}

DecoderConfig DecoderConfig::parse(const json& c) {
  if (!c.is_object()) invalid("not a JSON object");
  DecoderConfig d;
  auto type = c.find("model_type");
  if (type == c.end() || !type->is_string()) invalid("model_type is missing");
  d.modelType = type->get<std::string>();
  auto arch = architectures().find(d.modelType);
  if (arch == architectures().end())
    throw LanguageModelError(Code::unsupportedArchitecture,
                             "model_type \"" + d.modelType.substr(0, 100) + "\" is not supported");

  d.hiddenSize = boundedInt(c, "hidden_size", 1, 1 << 16);
  d.intermediateSize = boundedInt(c, "intermediate_size", 1, 1 << 18);
  d.layerCount = boundedInt(c, "num_hidden_layers", 1, 1024);
  d.headCount = boundedInt(c, "num_attention_heads", 1, 1024);
  d.kvHeadCount = boundedInt(c, "num_key_value_heads", 1, 1024, d.headCount);
  if (d.headCount % d.kvHeadCount != 0) invalid("num_attention_heads is not a multiple of num_key_value_heads");
  if (!optionalInt(c, "head_dim") && d.hiddenSize % d.headCount != 0)
    invalid("hidden_size is not a multiple of num_attention_heads");
  d.headDim = boundedInt(c, "head_dim", 2, 1024, d.hiddenSize / d.headCount);
  if (d.headDim % 2 != 0) invalid("head_dim is odd");
  d.vocabSize = boundedInt(c, "vocab_size", 1, 1 << 22);
  d.contextLength = boundedInt(c, "max_position_embeddings", 1, 1 << 24, 4096);
  d.rmsNormEps = static_cast<float>(positiveNumber(c, "rms_norm_eps", 1e-6));
  d.ropeTheta = static_cast<float>(positiveNumber(c, "rope_theta", 10000.0));
  d.tiedEmbeddings = flag(c, "tie_word_embeddings", false);
  arch->second.biases(c, d);

  if (auto it = c.find("rope_scaling"); it != c.end() && !it->is_null())
    throw LanguageModelError(Code::unsupportedArchitecture, "config.json: rope_scaling is not supported");
  if (auto it = c.find("hidden_act"); it != c.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "silu")
      throw LanguageModelError(Code::unsupportedArchitecture, "config.json: hidden_act other than silu");
  }

  if (auto it = c.find("eos_token_id"); it != c.end() && !it->is_null()) {
    auto add = [&](const json& v) {
      if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() >= d.vocabSize)
        invalid("eos_token_id holds a value outside the vocabulary");
      d.eosTokenIds.push_back(v.get<int>());
    };
    if (it->is_array()) {
      if (it->size() > 1024) invalid("eos_token_id has too many entries");
      for (const auto& v : *it) add(v);
    } else {
      add(*it);
    }
  }

  if (auto q = c.find("quantization"); q != c.end() && !q->is_null()) {
    d.quantization = quantizationSpec(*q, "quantization");
    for (auto it = q->begin(); it != q->end(); ++it) {
      const std::string& key = it.key();
      if (key == "bits" || key == "group_size" || key == "mode") continue;
      if (it->is_boolean()) {
        d.moduleQuantization[key] = it->get<bool>() ? d.quantization : std::nullopt;
      } else {
        d.moduleQuantization[key] = quantizationSpec(*it, "quantization entry " + key.substr(0, 200));
      }
    }
  }
  return d;
}

DecoderConfig DecoderConfig::load(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw LanguageModelError(Code::modelNotFound, "the model folder is missing");
  std::string text;
  using files::FileProblem;
  switch (files::readSmallFile(folder / "config.json", kMaxConfigBytes, text)) {
    case FileProblem::none: break;
    case FileProblem::missing: throw LanguageModelError(Code::modelNotFound, "config.json is missing");
    case FileProblem::tooLarge: invalid("larger than the limit");
    case FileProblem::notRegular: throw LanguageModelError(Code::unreadableFile, "config.json is not a regular file");
    case FileProblem::unreadable: throw LanguageModelError(Code::unreadableFile, "config.json");
  }
  json config;
  std::string problem;
  if (!files::parseStrictJson(text, config, problem)) invalid(problem);
  return parse(config);
}

}  // namespace platform::lm
