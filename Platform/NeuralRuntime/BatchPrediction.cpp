/*
 * Runs a model over several feature providers, first trying one batched prediction and otherwise
 * running one prediction per provider. For the batch, each model input's single-row array from
 * provider i is copied into row i of a new array whose leading dimension is the provider count.
 * Each output is then split back into per-provider row views that share the batched output's
 * memory.
 */
#include "Platform/NeuralRuntime/BatchPrediction.hpp"

#include <optional>

namespace platform {

namespace {

// Nothing is returned whenever stacking cannot be used, so the caller falls back. After a
// prediction with the wrong output shape, the work is then repeated one provider at a time.
std::optional<std::vector<DictionaryFeatureProvider>> stacked(const Model& model,
                                                              std::span<const FeatureProvider* const> inputs) {
  const auto n = static_cast<int64_t>(inputs.size());
  std::map<std::string, FeatureValue> batch;
  for (const auto& f : model.modelDescription().inputs) {
    std::vector<MultiArray> rows;
    rows.reserve(inputs.size());
    for (const auto* input : inputs) {
      const auto value = input->featureValue(f.name);
      const MultiArray* array = value ? value->multiArrayValue() : nullptr;
      // Every model input must be a multi-array with a leading dimension of 1 in every provider; a
      // missing or non-array feature abandons stacking.
      if (!array || array->rank() < 1 || array->shape()[0] != 1) return std::nullopt;
      if (!rows.empty() && (array->shape() != rows.front().shape() || array->dataType() != rows.front().dataType())) {
        return std::nullopt;
      }
      rows.push_back(*array);
    }
    auto shape = rows.front().shape();
    shape[0] = n;
    // Rows of shape [1, 80] from 4 providers give [4, 80], which the model's shape constraint must
    // allow.
    if (!f.multiArrayConstraint.shapeConstraint.allows(shape)) return std::nullopt;
    MultiArray stackedArray(shape, rows.front().dataType());
    const auto rowShape = rows.front().shape();
    const auto rowStrides = MultiArray::contiguousStrides(rowShape);
    const int64_t rowElements = rows.front().count();
    for (int64_t i = 0; i < n; ++i) {
      // The new array is contiguous, so row i starts at element i * rowElements.
      stackedArray.view(i * rowElements, rowShape, rowStrides).copyElementsFrom(rows[static_cast<std::size_t>(i)]);
    }
    batch.emplace(f.name, FeatureValue(std::move(stackedArray)));
  }
  const auto output = model.prediction(DictionaryFeatureProvider(std::move(batch)));
  for (const auto& [name, value] : output.dictionary()) {
    const MultiArray* array = value.multiArrayValue();
    // Each output must have one row per provider before any result is built.
    if (!array || array->rank() < 1 || array->shape()[0] != n) return std::nullopt;
  }
  std::vector<DictionaryFeatureProvider> results(inputs.size());
  for (const auto& [name, value] : output.dictionary()) {
    const MultiArray& array = *value.multiArrayValue();
    auto rowShape = array.shape();
    rowShape[0] = 1;
    for (int64_t i = 0; i < n; ++i) {
      // Row i is offset by the output's own leading stride and keeps its strides, so outputs that
      // are not contiguous split correctly too.
      results[static_cast<std::size_t>(i)].set(name, array.view(i * array.strides()[0], rowShape, array.strides()));
    }
  }
  return results;
}

}  // namespace

std::vector<DictionaryFeatureProvider> predictions(const Model& model, std::span<const FeatureProvider* const> inputs,
                                                   const PredictionOptions& options) {
  if (inputs.empty()) return {};
  // Stacking is tried only for two or more providers, with no output backings and a model without
  // state.
  if (inputs.size() > 1 && options.outputBackings.empty() && model.modelDescription().states.empty()) {
    if (auto results = stacked(model, inputs)) return std::move(*results);
  }
  std::vector<DictionaryFeatureProvider> results;
  results.reserve(inputs.size());
  for (const auto* input : inputs) results.push_back(model.prediction(*input, options));
  return results;
}

}  // namespace platform
