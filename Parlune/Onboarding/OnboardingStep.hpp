#pragma once

#include <optional>

namespace parlune {

// The guide's pages, in the order they are shown.
enum class OnboardingStep { welcome = 0, permissions = 1, model = 2, practice = 3 };

inline constexpr int kOnboardingStepCount = 4;

// The page with this number, or nothing outside 0 to 3.
std::optional<OnboardingStep> onboardingStep(int raw);

}  // namespace parlune
