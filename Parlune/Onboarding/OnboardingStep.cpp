/*
 * Turns a raw page number into its OnboardingStep, refusing any number outside the enum's range.
 */
#include "Parlune/Onboarding/OnboardingStep.hpp"

namespace parlune {

std::optional<OnboardingStep> onboardingStep(int raw) {
  if (raw < 0 || raw >= kOnboardingStepCount) return std::nullopt;
  return static_cast<OnboardingStep>(raw);
}

}  // namespace parlune
