/*
 * Converts the model option enums to and from the raw strings used as variant names. Parsing is an
 * exact, case-sensitive match and returns nothing for unknown text.
 */
#include "Sonalith/Catalog/ModelOptions.hpp"

namespace sonalith {

std::string_view rawValue(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4: return "int4";
    case CanaryPrecision::fp16: return "fp16";
    case CanaryPrecision::int8: return "int8";
  }
  // Reached only for a value outside the enumerators; it falls back to "int4".
  return "int4";
}

// Parsing scans allCanaryPrecisions, so only precisions listed in that array can be parsed.
std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view raw) {
  for (auto p : allCanaryPrecisions) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

std::string_view rawValue(PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
  }
  return "gpu";
}

std::optional<PocketTtsModelPlacement> pocketTtsModelPlacementFromRawValue(std::string_view raw) {
  // Parsing uses the same strings as rawValue, so "ane-state" keeps its hyphen.
  for (auto p : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) {
  // Any value other than extended maps to "standard".
  return capacity == ChatterboxNanoOutputCapacity::extended ? "extended" : "standard";
}

std::optional<ChatterboxNanoOutputCapacity> chatterboxNanoOutputCapacityFromRawValue(std::string_view raw) {
  if (raw == "standard") return ChatterboxNanoOutputCapacity::standard;
  if (raw == "extended") return ChatterboxNanoOutputCapacity::extended;
  return std::nullopt;
}

}  // namespace sonalith
