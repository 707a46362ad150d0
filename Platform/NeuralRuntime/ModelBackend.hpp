#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

// The buffers a state keeps: the live ones by name, and a spare per state of the same
// layout that a backend may write a step's update into and then swap with the live one.
struct StateBuffers {
  std::map<std::string, MultiArray> live;
  std::map<std::string, MultiArray> spare;  // made on first use
};

// What Model needs of an engine. Inputs arrive checked against the description, in the
// declared data types and in declared order; the backend fills `outputs` (one slot per
// declared output, in declared order; the caller's storage, so no allocation). `backings`
// has one entry per output (null: none); a backend may write an output straight into its
// backing and return the backing itself. `state` (null when the model has no states) holds
// the state buffers, which the backend advances: a live buffer that nobody else holds a
// handle to may be swapped with its spare rather than copied into. Called concurrently.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual void predict(std::span<const MultiArray* const> inputs, std::span<const MultiArray* const> backings,
                       StateBuffers* state, std::span<std::optional<MultiArray>> outputs) const = 0;
};

}  // namespace platform
