#pragma once

#include <optional>
#include <string>

namespace platform {

// Where a model may run. Recorded and reported; every model runs on the CPU here.
enum class ComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

inline int rawValue(ComputeUnits units) { return static_cast<int>(units); }
inline std::optional<ComputeUnits> computeUnitsFromRawValue(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<ComputeUnits>(raw);
}

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  std::optional<std::string> functionName;  // a function of a multi-function bundle; none: its default
  // Threads one prediction may use (fewer than 1 count as 1); none: the layer's default.
  std::optional<int> intraOpThreads;
};

}  // namespace platform
