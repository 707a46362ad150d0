/*
 * Maps each of the seven Kokoro stages to a platform compute-unit setting and supplies the named
 * presets. Each preset is built by brace initialization in field order: albert, postAlbert,
 * alignment, prosody, noise, vocoder, tail. The default preset depends on an operating-system
 * major version read from a replaceable source function, which is held in a function-local static
 * guarded by its own mutex.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

#include <mutex>

namespace sonalith {

using U = platform::ComputeUnits;

namespace {

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
KokoroAneComputeUnits::OsVersionSource& source() {
  static KokoroAneComputeUnits::OsVersionSource s;
  return s;
}

// The function is copied under the lock and called outside it, so a slow source does not hold the
// mutex and a concurrent setOsVersionSource cannot swap it mid-call. An empty function gives no
// version.
std::optional<int> osMajorVersion() {
  KokoroAneComputeUnits::OsVersionSource s;
  {
    std::lock_guard lock(sourceMutex());
    s = source();
  }
  return s ? s() : std::nullopt;
}

constexpr KokoroAneComputeUnits uniform(U u) { return {u, u, u, u, u, u, u}; }

}  // namespace

KokoroAneComputeUnits::Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
  switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
  }
  // Reached only for an out-of-range stage value, which gets albert's units.
  return albert;
}

KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(U::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(U::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(U::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() {
  constexpr U ane = U::cpuAndNeuralEngine;
  // Only noise and tail differ from the neural-engine setting.
  return {ane, ane, ane, ane, U::cpuAndGPU, ane, U::cpuAndGPU};
}

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() {
  constexpr U ane = U::cpuAndNeuralEngine;
  return {ane, ane, ane, ane, U::cpuOnly, ane, U::cpuOnly};
}

KokoroAneComputeUnits KokoroAneComputeUnits::default_() {
  const auto version = osMajorVersion();
  // No version, or version 27 and above, gives aneTailCpu; version 26, for example, gives
  // aneTailGpu.
  return version && *version < 27 ? aneTailGpu() : aneTailCpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return default_();
    case TtsComputeUnitPreset::allAne: return allAne();
    case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
  }
  // An out-of-range preset value falls back to default_().
  return default_();
}

void KokoroAneComputeUnits::setOsVersionSource(OsVersionSource s) {
  std::lock_guard lock(sourceMutex());
  source() = std::move(s);
}

}  // namespace sonalith
