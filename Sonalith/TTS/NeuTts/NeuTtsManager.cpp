/*
 * Holds the loaded NeuTTS model set behind a mutex and runs each synthesis on a copy of it.
 * synthesize first refuses blank text and loads the set on first use through initialize. It then
 * copies the set out under the lock and hands the copy to a fresh synthesizer, so no prediction
 * runs while the lock is held. Every successful call logs one timing line built by timingLine.
 */
#include "Sonalith/TTS/NeuTts/NeuTtsManager.hpp"

#include <algorithm>
#include <cstdio>

#include "Base/AppLogger.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

namespace sonalith {

namespace {

const AppLogger& logger() {
  static const AppLogger log("NeuTtsManager");
  return log;
}

}  // namespace

// Returning a copy lets the caller work without the lock, and the copy shares the loaded models.
std::optional<NeuTtsModels> NeuTtsManager::heldModels() const {
  std::lock_guard lock(mutex_);
  return models_;
}

bool NeuTtsManager::isLoaded() const { return heldModels().has_value(); }

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
  // The check and the store are separate lock scopes. Two first calls can therefore both load, and
  // the later store replaces the earlier set.
  if (isLoaded()) return;
  auto loaded = NeuTtsModels::load(directory_, progressHandler);
  {
    std::lock_guard lock(mutex_);
    models_ = std::move(loaded);
  }
  logger().info("NeuTTS-2E models ready");
}

std::string NeuTtsManager::timingLine(size_t sampleCount, int64_t codes, double prefillSeconds, double decodeSeconds,
                                      int64_t generatedTokens, double codecSeconds) {
  // Milliseconds are truncated, not rounded: 0.1239 s prints as "123".
  const auto ms = [](double seconds) { return std::to_string(static_cast<long long>(seconds * 1000.0)); };
  char audio[32], perToken[32];
  std::snprintf(audio, sizeof audio, "%.2f", static_cast<double>(sampleCount) / NeuTtsConstants::sampleRate);
  // Dividing by at least 1 keeps zero generated tokens from dividing by zero. For example, 1.5 s
  // of decode over 300 tokens prints "5.0".
  std::snprintf(perToken, sizeof perToken, "%.1f",
                decodeSeconds * 1000.0 / static_cast<double>(std::max<int64_t>(generatedTokens, 1)));
  return std::string("Synthesized ") + audio + "s (" + std::to_string(codes) + " codes): prefill " +
         ms(prefillSeconds) + "ms, decode " + perToken + "ms/token, codec " + ms(codecSeconds) + "ms";
}

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::string& speaker,
                                               const std::string& emotion, float temperature, int topK,
                                               uint64_t seed) {
  // Refused before any download: there is nothing to speak.
  if (trimWhitespace(text).empty()) throw NeuTtsSynthesizer::SynthesisError::emptyText();
  // initialize() either stores the set or throws, so no "models unavailable" case remains.
  if (!isLoaded()) initialize();
  auto models = heldModels();
  // The copy is moved into the synthesizer, while models_ keeps its own copy for later calls.
  const NeuTtsSynthesizer synthesizer{std::move(*models)};
  auto result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
  logger().info(timingLine(result.samples.size(), result.codeCount, result.prefillSeconds, result.decodeSeconds,
                           result.generatedTokenCount, result.codecSeconds));
  return {std::move(result.samples), NeuTtsConstants::sampleRate};
}

}  // namespace sonalith
