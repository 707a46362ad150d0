/*
 * Builds the Karras noise-level list by interpolating evenly in sigma^(1/rho) space and raising
 * back to rho.
 */
#include "Sonalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"

#include <cmath>

namespace sonalith::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
  if (numSteps < 1) return {0.0};
  // Handled apart because the general path divides by numSteps − 1. For example, 3 steps give t =
  // 0, 0.5 and 1, so the list is sigmaMax, a middle level, sigmaMin, then 0.
  if (numSteps == 1) return {sigmaMax, 0.0};
  const double a = std::pow(sigmaMax, 1.0 / rho);
  const double b = std::pow(sigmaMin, 1.0 / rho);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(numSteps) + 1);
  for (int i = 0; i < numSteps; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
    out.push_back(std::pow(a + t * (b - a), rho));
  }
  out.push_back(0.0);
  return out;
}

}  // namespace sonalith::StyleTTS2DiffusionSchedule
