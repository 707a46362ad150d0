/*
 * Works like the multilingual manager but is bound to the output capacity fixed at construction.
 * That capacity goes to ChatterboxNanoModels::load, which picks the flow and vocoder for it, and
 * it appears in the ready log line. heldModels copies the held optional under the lock. synthesize
 * refuses blank text, loads on first use, runs a synthesizer on the snapshot and logs through
 * ChatterboxManager::timingLine.
 */
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"

#include "Base/AppLogger.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxManager.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

namespace sonalith {

namespace {

const AppLogger& logger() {
  static const AppLogger log("ChatterboxNanoManager");
  return log;
}

}  // namespace

std::optional<ChatterboxNanoModels> ChatterboxNanoManager::heldModels() const {
  std::lock_guard lock(mutex_);
  return models_;
}

bool ChatterboxNanoManager::isLoaded() const { return heldModels().has_value(); }

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
  if (isLoaded()) return;
  // Loaded without the lock: overlapping first calls each load, and the last one stored wins.
  auto loaded = ChatterboxNanoModels::load(std::nullopt, outputCapacity_, progressHandler);
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded);
  }
  // rawValue gives the capacity's text, which is shown in the log line.
  logger().info("Chatterbox Nano models ready (" + std::string(rawValue(outputCapacity_)) + " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(const std::string& text, float temperature, int topK,
                                                               float topP, float repetitionPenalty, uint64_t seed) {
  // Refused before any download: there is nothing to speak.
  if (trimWhitespace(text).empty()) throw ChatterboxError::emptyText(ChatterboxError::Engine::nano);
  if (!isLoaded()) initialize();
  auto models = heldModels();
  // Synthesis goes on only with a held set.
  if (!models) throw ChatterboxError::processingFailed("models unavailable");
  // The snapshot is moved into the synthesizer; models_ keeps its own copy.
  const ChatterboxNanoSynthesizer synthesizer{std::move(*models)};
  auto result = synthesizer.synthesize(text, temperature, topK, topP, repetitionPenalty, seed);
  // The same line as the multilingual engine's; the per-token figure is over the decode steps.
  logger().info(ChatterboxManager::timingLine(result.samples.size(), result.speechTokenCount, result.prefillSeconds,
                                              result.decodeSeconds, result.decodeSteps, result.flowSeconds,
                                              result.vocoderSeconds));
  // The rate is the fixed Nano constant.
  return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace sonalith
