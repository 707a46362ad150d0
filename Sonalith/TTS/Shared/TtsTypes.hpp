#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace sonalith {

// The package's synthesizers.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3, luxtts, neuTts, vedevuz, chatterbox, chatterboxNano };

namespace TtsConstants {
// The voice recommended to callers, also the Kokoro English default.
inline constexpr std::string_view recommendedVoice = "af_heart";
}  // namespace TtsConstants

// Named placements of the synthesis stages that a command line or a caller picks.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

std::span<const TtsComputeUnitPreset> allTtsComputeUnitPresets();
std::string_view rawValue(TtsComputeUnitPreset preset);
// Exact, case-sensitive match of a raw value.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);
std::string_view cliValue(TtsComputeUnitPreset preset);
// A command-line form in any case ("all-ane", "ANE", "m5", "cpuOnly"); nothing when unknown.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view value);
// The one unit every stage runs on, or nothing when the engine places its stages itself
// (`default_`) or mixes them (`aneTailGpu`). Recorded only: every stage runs on the CPU here.
std::optional<platform::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace sonalith
