#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

// What Model needs of an engine. Inputs arrive checked against the description, in the
// declared data types and in declared order; the backend fills `outputs` (one slot per
// declared output, in declared order; the caller's storage, so no allocation). `backings`
// has one entry per output (null: none); a backend may write an output straight into its
// backing and return the backing itself. `state` (null when the model has no states) holds
// the state buffers by name, which the backend updates in place. Called concurrently.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual void predict(std::span<const MultiArray* const> inputs, std::span<const MultiArray* const> backings,
                       std::map<std::string, MultiArray>* state, std::span<std::optional<MultiArray>> outputs) const = 0;
};

}  // namespace platform
