/*
 * Finds the model input and output names that the pipeline needs by matching exact tensor shapes
 * instead of relying on fixed names. For the transformer step models, discover sorts cache and
 * position outputs into layer order using numbers parsed from the names. It also checks their
 * counts against the expected layer count and picks the transformer and end-of-speech outputs.
 * aneKeys instead builds fixed split-layout names. For the Mimi decoder, each state input is
 * paired with an output of the same name. If there is none, it takes the next unused output of the
 * same shape, going through inputs in canonicalStateOrder.
 */
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelDescription.hpp"

namespace sonalith {
namespace {

using Shape = std::vector<int64_t>;

// Only outputs matching one of these shapes exactly are classified; all others are ignored.
const Shape kCacheShape{2, 1, 512, 16, 64};
const Shape kPositionShape{1};
const Shape kTransformerShape{1, 1, 1024};
const Shape kEosShape{1, 1, 1};
const Shape kAudioShape{1, 1, 1920};

// Returns null for non-multi-array features so that callers skip them.
const Shape* multiArrayShape(const platform::FeatureDescription& feature) {
  if (feature.type != platform::FeatureType::multiArray) return nullptr;
  return &feature.multiArrayConstraint.shapeConstraint.shape;
}

// Accepts an optional leading '+'. Empty text, trailing characters and out-of-range numbers all
// give nullopt; for example "+12" gives 12 and "12a" gives nullopt.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number after "new_cache_" must be followed by an underscore, and it maps to (n-1)/2. For
// example, new_cache_1_x and new_cache_2_x give 0, while new_cache_5_x gives 2. new_cache_5
// without the underscore gives nullopt.
std::optional<int64_t> cacheLayerIndex(const std::string& name) {
  static constexpr std::string_view prefix = "new_cache_";
  if (name.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  auto underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto number = parseDecimal(rest.substr(0, underscore));
  if (!number) return std::nullopt;
  return (*number - 1) / 2;
}

// Names with no index sort after every indexed name. Ties are broken by the name itself, so the
// order does not depend on the model's output order.
template <class IndexOf>
void sortByIndex(std::vector<std::string>& names, IndexOf indexOf) {
  auto key = [&](const std::string& name) {
    return std::make_pair(indexOf(name).value_or(std::numeric_limits<int64_t>::max()), name);
  };
  std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

// Keeps the lexicographically smallest name, whatever order the outputs come in.
void keepSmallest(std::optional<std::string>& slot, const std::string& name) {
  if (!slot || name < *slot) slot = name;
}

// Formats a shape as "[1, 1, 1920]" for error messages.
std::string shapeList(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// Reads the digit run at the end of a name: "new_position12" gives 12. A name with no final digit,
// or a run too long for int64, gives nullopt.
std::optional<int64_t> PocketTtsLayerKeys::trailingNumber(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  if (start == name.size()) return std::nullopt;
  return parseDecimal(std::string_view(name).substr(start));
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
  PocketTtsLayerKeys keys;
  std::optional<std::string> transformer, eos;
  for (const auto& output : description.outputs) {
    const Shape* shape = multiArrayShape(output);
    if (!shape) continue;
    if (*shape == kCacheShape) keys.cacheKeys.push_back(output.name);
    else if (*shape == kPositionShape) keys.positionKeys.push_back(output.name);
    else if (*shape == kTransformerShape) keepSmallest(transformer, output.name);
    else if (*shape == kEosShape) keepSmallest(eos, output.name);
  }
  sortByIndex(keys.cacheKeys, cacheLayerIndex);
  sortByIndex(keys.positionKeys, trailingNumber);
  const std::string prefix = "PocketTTS layer-key discovery on " + modelName + ": ";
  // Extra cache outputs fail the same way as missing ones.
  if (std::ssize(keys.cacheKeys) != expectedLayers)
    throw DiscoveryError(DiscoveryError::Kind::shapeMismatch,
                         prefix + "expected " + std::to_string(expectedLayers) + " cache outputs, found " +
                             std::to_string(keys.cacheKeys.size()));
  if (std::ssize(keys.positionKeys) != expectedLayers)
    throw DiscoveryError(DiscoveryError::Kind::positionMismatch,
                         prefix + std::to_string(expectedLayers) + " cache outputs but " +
                             std::to_string(keys.positionKeys.size()) + " position outputs");
  // Conditioner keys leave both names empty; runFlowLMStep rejects keys that lack them.
  if (kind == ModelKind::flowLM) {
    if (!transformer || !eos)
      throw DiscoveryError(DiscoveryError::Kind::missingFlowLMOutputs,
                           "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
                               (transformer ? "true" : "false") + ", eos=" + (eos ? "true" : "false") + ")");
    keys.transformerOut = transformer;
    keys.eosLogit = eos;
  }
  return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::Model& model, ModelKind kind, int expectedLayers,
                                                const std::string& modelName) {
  return discover(model.modelDescription(), kind, expectedLayers, modelName);
}

// Always the split layout, with zero-based layer numbers in every name.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
  PocketTtsLayerKeys keys;
  keys.vCacheKeys.emplace();
  for (int i = 0; i < layers; ++i) {
    keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
    keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
    keys.positionKeys.push_back("new_position" + std::to_string(i));
  }
  if (kind == ModelKind::flowLM) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "is_eos";
  }
  return keys;
}

// The order in which state inputs are matched. It matters because outputs of a shared shape are
// handed out in this sequence.
const std::vector<std::string>& PocketTtsMimiKeys::canonicalStateOrder() {
  static const std::vector<std::string> order{
      "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",     "attn1_offset",
      "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev", "res0_conv0_first",
      "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev", "res1_conv0_first",
      "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev", "res2_conv0_first",
      "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
  return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ModelDescription& description) {
  PocketTtsMimiKeys keys;
  bool haveAudio = false;
  for (const auto& output : description.outputs) {
    const Shape* shape = multiArrayShape(output);
    // The first output with the audio shape wins.
    if (shape && *shape == kAudioShape) {
      keys.audioOutput = output.name;
      haveAudio = true;
      break;
    }
  }
  if (!haveAudio)
    throw DiscoveryError(DiscoveryError::Kind::missingAudioOutput,
                         "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
  // Every multi-array input except latent is treated as streaming state.
  for (const auto& input : description.inputs) {
    if (input.name == "latent") continue;
    if (const Shape* shape = multiArrayShape(input)) keys.stateShapes[input.name] = *shape;
  }
  std::map<std::string, bool> ownOutput;
  std::map<Shape, std::vector<std::string>> candidates;
  // Outputs named like a state input pair with it directly. Other multi-array outputs become
  // candidates grouped by shape.
  for (const auto& output : description.outputs) {
    if (output.name == keys.audioOutput) continue;
    if (keys.stateShapes.count(output.name)) {
      ownOutput[output.name] = true;
    } else if (const Shape* shape = multiArrayShape(output)) {
      candidates[*shape].push_back(output.name);
    }
  }
  for (auto& [shape, names] : candidates) sortByIndex(names, PocketTtsLayerKeys::trailingNumber);
  std::map<Shape, std::size_t> handedOut;
  for (const auto& name : canonicalStateOrder()) {
    auto found = keys.stateShapes.find(name);
    // Inputs missing from this order get no pair, even though their shapes are recorded.
    if (found == keys.stateShapes.end()) continue;
    if (ownOutput.count(name)) {
      keys.stateMapping.push_back({name, name});
      continue;
    }
    auto list = candidates.find(found->second);
    // The first state input of a given shape takes the candidate with the lowest trailing number,
    // the next one takes the following candidate, and so on. Running out of candidates throws.
    std::size_t& next = handedOut[found->second];
    if (list == candidates.end() || next >= list->second.size())
      throw DiscoveryError(DiscoveryError::Kind::unmatchedStateInput,
                           "PocketTTS Mimi decoder: no output of shape " + shapeList(found->second) +
                               " for state input '" + name + "'");
    keys.stateMapping.push_back({name, list->second[next++]});
  }
  return keys;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::Model& model) {
  return discover(model.modelDescription());
}

}  // namespace sonalith
