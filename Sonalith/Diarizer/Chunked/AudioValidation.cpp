/*
 * Implements both report-only checks: validateAudio gathers every issue into its result and sets
 * isValid only when there are none, returning early at the first non-finite sample;
 * validateEmbedding gives a plain yes or no.
 */
#include "Sonalith/Diarizer/Chunked/AudioValidation.hpp"

#include <cmath>

#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
  AudioValidationResult result;
  // Assumes 16 kHz: 8000 samples give 0.5 s and the too-short issue; empty audio gets that issue
  // as well as the no-data one.
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1) result.issues.emplace_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.emplace_back("No audio data");
  if (const auto bad = firstNonFiniteSample(samples)) {
    // A NaN would make the loudness NaN, and NaN passes the quietness test below.
    result.issues.emplace_back(AudioInputError::nonFiniteSample(static_cast<double>(*bad) / 16000.0).what());
    result.isValid = false;
    return result;
  }
  double squares = 0;
  for (float s : samples) squares += static_cast<double>(s) * s;
  // Empty audio counts as level 0, so it is also reported quiet; a constant 0.005 gives 0.005,
  // below 0.01.
  const double rms = samples.empty() ? 0 : std::sqrt(squares / static_cast<double>(samples.size()));
  if (rms < 0.01) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
  if (embedding.empty()) return false;
  double squares = 0;
  for (float v : embedding) {
    if (!std::isfinite(v)) return false;
    squares += static_cast<double>(v) * v;
  }
  return std::sqrt(squares) > 0.1;
}

}  // namespace sonalith
