#pragma once

#include <span>

#include "Sonalith/Diarizer/Core/DiarizerTypes.hpp"

namespace sonalith {

// Checks of a recording (16 kHz: long enough, not empty, finite, not silent) and of an embedding
// (usable for matching). They report; they never fail.
struct AudioValidation {
  static AudioValidationResult validateAudio(std::span<const float> samples);
  // Non-empty, finite, and of Euclidean norm above 0.1.
  static bool validateEmbedding(std::span<const float> embedding);
};

}  // namespace sonalith
