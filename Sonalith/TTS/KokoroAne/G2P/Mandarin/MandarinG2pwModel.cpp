/*
 * Runs the polyphone classifier. disambiguate encodes the whole character list once with the
 * tokenizer. For each target, it runs one prediction at that character's token position and keeps
 * the highest-scoring of the catalog's candidates, mapped to its label. runOne packs the ids, mask
 * and type ids as 1×N int32 arrays plus the target position as a one-element array, and reads the
 * "logits" output back as floats. Targets outside the text or the tokenizer's kept characters, or
 * without candidates, are skipped; an exception from array building or prediction propagates and
 * fails the whole call.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

namespace sonalith {

namespace {

// e.g. {1, 3} gives "[1, 3]".
std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The product of the dimensions must equal the value count, e.g. shape {1, 5} needs 5 values. An
// empty shape counts as 1 element.
platform::MultiArray makeInt32Array(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  int64_t elements = 1;
  for (const int64_t d : shape) elements *= d;
  if (elements != static_cast<int64_t>(values.size())) {
    throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(elements) +
                                                           " elements for shape " + shapeText(shape) + ", got " +
                                                           std::to_string(values.size()));
  }
  platform::MultiArray array(shape, platform::MultiArrayDataType::Int32);
  if (!values.empty()) std::memcpy(array.data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

}  // namespace

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
  return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing");
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& text) {
  return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + text);
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<const platform::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::unordered_map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                     const std::vector<int>& targets) const {
  std::unordered_map<int, std::string> chosen;
  if (targets.empty()) return chosen;
  const auto encoded = tokenizer_.encode(chars, maxLength_);
  // Characters with a token position; later ones were cut off by the length limit.
  const auto kept = static_cast<int64_t>(encoded.tokenPositionForChar.size());
  for (const int position : targets) {
    // Skipped positions are absent from the result, so the caller keeps their dictionary reading.
    if (position < 0 || position >= static_cast<int64_t>(chars.size()) || position >= kept) continue;
    const std::vector<int>* candidates = catalog_.candidates(chars[static_cast<size_t>(position)]);
    if (candidates == nullptr || candidates->empty()) continue;
    // One model prediction per resolvable target.
    const std::vector<float> scores = runOne(encoded, encoded.tokenPositionForChar[static_cast<size_t>(position)]);
    // Ties go to the earlier candidate; NaN never wins.
    int winner = candidates->front();
    // If every candidate is out of range or scores NaN, the first candidate stands.
    float best = -std::numeric_limits<float>::infinity();
    for (const int candidate : *candidates) {
      if (candidate < 0 || static_cast<size_t>(candidate) >= scores.size()) continue;
      if (scores[static_cast<size_t>(candidate)] > best) {
        best = scores[static_cast<size_t>(candidate)];
        winner = candidate;
      }
    }
    // A winner without a label leaves its position out of the result.
    if (auto label = catalog_.bopomofo(winner)) chosen.emplace(position, std::move(*label));
  }
  return chosen;
}

std::vector<float> MandarinG2pwModel::runOne(const MandarinBertTokenizer::Encoded& encoded, int targetPosition) const {
  const std::vector<int64_t> shape{1, static_cast<int64_t>(encoded.inputIds.size())};
  platform::DictionaryFeatureProvider input;
  input.set("input_ids", platform::FeatureValue(makeInt32Array(encoded.inputIds, shape)));
  input.set("attention_mask", platform::FeatureValue(makeInt32Array(encoded.attentionMask, shape)));
  input.set("token_type_ids", platform::FeatureValue(makeInt32Array(encoded.tokenTypeIds, shape)));
  input.set("target_position", platform::FeatureValue(makeInt32Array({targetPosition}, {1})));
  const auto output = model_->prediction(input);
  const auto logits = output.featureValue("logits");
  const platform::MultiArray* array = logits ? logits->multiArrayValue() : nullptr;
  // An output that is missing or not an array fails the call.
  if (array == nullptr) throw InferenceError::missingOutput("logits");
  return readFloats(*array);
}

}  // namespace sonalith
