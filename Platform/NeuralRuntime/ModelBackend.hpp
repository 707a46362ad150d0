#pragma once

#include <map>
#include <string>

#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

// What Model needs of an engine. Inputs arrive checked against the description and in the
// declared data types; `state` (null when the model has no states) holds the state buffers
// by name, which the backend updates in place. Called concurrently from several threads.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual std::map<std::string, MultiArray> predict(const std::map<std::string, MultiArray>& inputs,
                                                    std::map<std::string, MultiArray>* state) const = 0;
};

}  // namespace platform
