#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

// One prediction of a scripted model: the function of the bundle that is run, its inputs
// by name, and the state buffers (null for a model without states), writable in place.
struct ScriptedCall {
  const std::string& function;
  const std::map<std::string, MultiArray>& inputs;
  std::map<std::string, MultiArray>* state;
};

// Input features to output features. May throw; a ModelError passes through unchanged,
// anything else becomes ModelError::predictionFailed.
using ScriptedFunction = std::function<std::map<std::string, MultiArray>(const ScriptedCall&)>;

// Process-wide registry of scripted models, which a bundle's "backend scripted <name>"
// line refers to. A loaded model keeps its function even after it is removed here.
class ScriptedModelRegistry {
 public:
  static void add(const std::string& name, ScriptedFunction function);  // replaces an older one
  static void remove(const std::string& name);
  static std::shared_ptr<const ScriptedFunction> find(const std::string& name);
};

}  // namespace platform
