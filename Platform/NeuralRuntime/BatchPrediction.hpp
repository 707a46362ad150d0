#pragma once

#include <span>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"

namespace platform {

// One result per provider, in order; any failure fails the whole call. When every input of every
// provider has a leading dimension of 1 and the model accepts them stacked along it, the batch
// runs as one prediction whose outputs are split back (views of the stacked outputs); otherwise
// (output backings, a stateful model, a network that does not answer one row per input) each
// provider runs on its own.
std::vector<DictionaryFeatureProvider> predictions(const Model& model, std::span<const FeatureProvider* const> inputs,
                                                   const PredictionOptions& options = {});

}  // namespace platform
