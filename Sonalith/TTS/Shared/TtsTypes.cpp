/*
 * Describes each compute-unit preset through constant tables: its raw name, its command-line name
 * and, when all stages share one, its compute unit. Accessors index a row by the enum's value; the
 * parsers scan linearly, raw names exactly and command-line forms after ASCII lower-casing.
 */
#include "Sonalith/TTS/Shared/TtsTypes.hpp"

#include <array>
#include <string>

#include "Base/AsciiText.hpp"

namespace sonalith {
namespace {

using P = TtsComputeUnitPreset;
using U = platform::ComputeUnits;

struct PresetRow {
  P preset;
  std::string_view raw;
  std::string_view cli;
  std::optional<U> units;
};

// Rows must stay in TtsComputeUnitPreset's order, because row() indexes by the enumerator's
// integer: cpuOnly (3) reads the fourth row.
constexpr std::array<PresetRow, 5> kPresets{{
    {P::default_, "default", "default", std::nullopt},
    {P::allAne, "allAne", "all-ane", U::cpuAndNeuralEngine},
    {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", U::cpuAndGPU},
    {P::cpuOnly, "cpuOnly", "cpu-only", U::cpuOnly},
    {P::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
}};

constexpr std::array<P, 5> kAll{P::default_, P::allAne, P::cpuAndGpu, P::cpuOnly, P::aneTailGpu};

struct CliForm {
  std::string_view form;
  P preset;
};

// Every form is lower-case because the input is lower-cased first, so "cpuOnly" becomes "cpuonly"
// and matches; several aliases may name one preset.
constexpr std::array<CliForm, 13> kCliForms{{
    {"default", P::default_},
    {"all-ane", P::allAne},
    {"ane", P::allAne},
    {"neural-engine", P::allAne},
    {"cpu-and-gpu", P::cpuAndGpu},
    {"cpuandgpu", P::cpuAndGpu},
    {"gpu", P::cpuAndGpu},
    {"cpu-only", P::cpuOnly},
    {"cpu", P::cpuOnly},
    {"cpuonly", P::cpuOnly},
    {"ane-tail-gpu", P::aneTailGpu},
    {"anetailgpu", P::aneTailGpu},
    {"m5", P::aneTailGpu},
}};

// Expects one of the five enumerators; the index is not range-checked.
const PresetRow& row(P preset) { return kPresets[static_cast<size_t>(preset)]; }

}  // namespace

std::span<const TtsComputeUnitPreset> allTtsComputeUnitPresets() { return kAll; }
std::string_view rawValue(TtsComputeUnitPreset preset) { return row(preset).raw; }
std::string_view cliValue(TtsComputeUnitPreset preset) { return row(preset).cli; }
std::optional<platform::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) { return row(preset).units; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
  for (const auto& r : kPresets) {
    if (r.raw == raw) return r.preset;
  }
  return std::nullopt;
}

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view value) {
  // No non-ASCII character lower-cases to a letter of these forms, so ASCII lower-casing
  // accepts what full case mapping would.
  const std::string lower = ascii::lowercased(value);
  for (const auto& f : kCliForms) {
    // Forms are distinct, so the first match is the only one.
    if (f.form == lower) return f.preset;
  }
  return std::nullopt;
}

}  // namespace sonalith
