#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/Catalog/ModelOptions.hpp"

namespace sonalith {

// Per-stage compute-unit overrides; an absent field takes the stage's default.
struct PocketTtsComputeUnits {
  using Units = platform::ComputeUnits;
  std::optional<Units> conditioner;
  std::optional<Units> flowLM;  // also both functions of the state-holding model
  std::optional<Units> flowDecoder;
  std::optional<Units> mimiDecoder;
  std::optional<Units> mimiEncoder;  // voice cloning; applied by the store directly

  struct Resolved {
    Units conditioner;
    Units flowLM;
    Units flowDecoder;
    Units mimiDecoder;
    bool operator==(const Resolved&) const = default;
  };

  static PocketTtsComputeUnits defaults() { return {}; }
  static PocketTtsComputeUnits avoidNeuralEngine();
  static PocketTtsComputeUnits uniform(Units units);

  Resolved resolved(PocketTtsModelPlacement placement) const;

  bool operator==(const PocketTtsComputeUnits&) const = default;
};

// Per field in order: 0 when absent, else 1 and the raw value.
struct PocketTtsComputeUnitsHash {
  size_t operator()(const PocketTtsComputeUnits& units) const;
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown(n)" for any other raw value.
std::string pocketTtsLabel(int computeUnitsRawValue);
std::string pocketTtsLabel(platform::ComputeUnits units);

}  // namespace sonalith
