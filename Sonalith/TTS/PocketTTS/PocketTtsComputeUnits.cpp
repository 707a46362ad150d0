/*
 * Builds preset override sets, resolves absent overrides into per-stage defaults that depend on
 * placement, and hashes an override set field by field.
 */
#include "Sonalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

#include <functional>

#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"

namespace sonalith {

using Units = platform::ComputeUnits;

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
  // Fields are in struct order, so only the Mimi decoder is pinned to the CPU and no stage uses
  // the Neural Engine.
  return {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly, Units::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(Units units) { return {units, units, units, units, units}; }

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
  // Only flowLM's default depends on placement; mimiEncoder has no place in Resolved.
  const Units flowDefault = placement == PocketTtsModelPlacement::ane ? Units::cpuAndNeuralEngine : Units::all;
  return {conditioner.value_or(Units::all), flowLM.value_or(flowDefault), flowDecoder.value_or(Units::all),
          mimiDecoder.value_or(Units::cpuOnly)};
}

size_t PocketTtsComputeUnitsHash::operator()(const PocketTtsComputeUnits& units) const {
  size_t seed = 0;
  // A hash_combine-style mix; the 0/1 presence marker makes an absent field feed a different value
  // from a set one.
  auto feed = [&seed](int value) { seed ^= std::hash<int>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  for (const auto* field : {&units.conditioner, &units.flowLM, &units.flowDecoder, &units.mimiDecoder,
                            &units.mimiEncoder}) {
    if (!*field) {
      feed(0);
    } else {
      feed(1);
      feed(platform::rawValue(**field));
    }
  }
  return seed;
}

std::string pocketTtsLabel(int computeUnitsRawValue) {
  return MLModelConfigurationUtils::computeUnitsName(static_cast<Units>(computeUnitsRawValue));
}

std::string pocketTtsLabel(Units units) { return pocketTtsLabel(platform::rawValue(units)); }

}  // namespace sonalith
