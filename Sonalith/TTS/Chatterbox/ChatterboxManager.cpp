/*
 * Holds the multilingual model set behind a mutex, loads it on demand and runs one synthesis per
 * call. heldModels copies the optional under the lock, so isLoaded and synthesize work on a
 * snapshot outside it. synthesize refuses blank text first, then loads if needed. It then builds a
 * synthesizer from the snapshot, runs it, and logs a line from timingLine, which the Nano manager
 * also uses.
 */
#include "Sonalith/TTS/Chatterbox/ChatterboxManager.hpp"

#include <cstdio>

#include "Base/AppLogger.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace sonalith {

namespace {

const AppLogger& logger() {
  static const AppLogger log("ChatterboxManager");
  return log;
}

}  // namespace

// The copy shares the models and tables with the held set, so a caller can use it after the lock
// is released.
std::optional<ChatterboxModels> ChatterboxManager::heldModels() const {
  std::lock_guard lock(mutex_);
  return models_;
}

bool ChatterboxManager::isLoaded() const { return heldModels().has_value(); }

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
  // A quick return when a set is already held; the check and the later store are not one locked
  // step.
  if (isLoaded()) return;
  // Loaded without the lock: a second call meanwhile loads on its own, and the last one kept wins.
  auto loaded = ChatterboxModels::load(std::nullopt, progressHandler);
  {
    std::lock_guard lock(mutex_);
    // Replaces whatever a concurrent initialize stored in the meantime.
    models_ = std::move(loaded);
  }
  logger().info("Chatterbox Multilingual models ready");
}

std::string ChatterboxManager::timingLine(size_t sampleCount, int speechTokens, double prefillSeconds,
                                          double decodeSeconds, int generatedTokens, double flowSeconds,
                                          double vocoderSeconds) {
  // The cast truncates toward zero: 0.1239 s prints "123".
  const auto ms = [](double seconds) { return std::to_string(static_cast<long long>(seconds * 1000.0)); };
  char audio[32], perToken[32];
  // 48000 samples at 24000 Hz print "2.00".
  std::snprintf(audio, sizeof audio, "%.2f", static_cast<double>(sampleCount) / ChatterboxConstants::sampleRate);
  // std::max keeps the divisor at least 1 when no token was generated. For example, 1.5 s over 100
  // tokens prints "15.0".
  std::snprintf(perToken, sizeof perToken, "%.1f", decodeSeconds * 1000.0 / std::max(generatedTokens, 1));
  return std::string("Synthesized ") + audio + "s (" + std::to_string(speechTokens) + " tokens): prefill " +
         ms(prefillSeconds) + "ms, decode " + perToken + "ms/token, flow " + ms(flowSeconds) + "ms, vocoder " +
         ms(vocoderSeconds) + "ms";
}

ChatterboxManager::Audio ChatterboxManager::synthesize(const std::string& text, const std::string& language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, uint64_t seed) {
  // Refused before any download: there is nothing to speak.
  if (trimWhitespace(text).empty()) throw ChatterboxError::emptyText(ChatterboxError::Engine::multilingual);
  if (!isLoaded()) initialize();
  auto models = heldModels();
  // Synthesis goes on only with a held set.
  if (!models) throw ChatterboxError::processingFailed("models unavailable");
  // The snapshot is moved into the synthesizer; models_ keeps its own copy for later calls.
  const ChatterboxSynthesizer synthesizer{std::move(*models)};
  auto result =
      synthesizer.synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, seed);
  logger().info(timingLine(result.samples.size(), result.speechTokenCount, result.prefillSeconds,
                           result.decodeSeconds, result.generatedTokenCount, result.flowSeconds,
                           result.vocoderSeconds));
  // The rate is the fixed engine constant, not a value from the result.
  return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

}  // namespace sonalith
