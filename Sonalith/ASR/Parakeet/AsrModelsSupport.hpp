#pragma once

// Shared by the two files that make up AsrModels (local loading and loading through the hub).
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Base/AppLogger.hpp"

namespace sonalith {

inline const AppLogger& asrModelsLogger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// The configuration one bundle is loaded with: the base one on the given compute units, without
// a function name.
inline platform::ModelConfiguration withComputeUnits(const platform::ModelConfiguration& base,
                                                     platform::ComputeUnits units) {
  platform::ModelConfiguration c = base;
  c.computeUnits = units;
  c.functionName.reset();
  return c;
}

}  // namespace sonalith
