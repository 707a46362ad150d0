#pragma once

#include <functional>
#include <optional>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"
#include "Sonalith/TTS/Shared/TtsTypes.hpp"

namespace sonalith {

// Where each of the seven stages runs. Recorded in every stage's configuration; every stage runs on
// the CPU here.
struct KokoroAneComputeUnits {
  using Units = platform::ComputeUnits;
  Units albert;
  Units postAlbert;
  Units alignment;
  Units prosody;
  Units noise;
  Units vocoder;
  Units tail;

  bool operator==(const KokoroAneComputeUnits&) const = default;
  Units units(KokoroAneStage stage) const;

  static KokoroAneComputeUnits cpuAndGpu();
  static KokoroAneComputeUnits allAne();
  static KokoroAneComputeUnits cpuOnly();
  static KokoroAneComputeUnits aneTailGpu();
  static KokoroAneComputeUnits aneTailCpu();
  // aneTailGpu below operating-system major version 27, else aneTailCpu; read on every call. With
  // no such version (this platform has none unless a source is set) it is aneTailCpu.
  static KokoroAneComputeUnits default_();
  // The value of the same name; `default_` goes through default_().
  static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);

  // The major version default_() reads; an empty function restores the platform's (none).
  using OsVersionSource = std::function<std::optional<int>()>;
  static void setOsVersionSource(OsVersionSource source);
};

}  // namespace sonalith
