#pragma once

#include <vector>

// The Karras noise levels that go with the engine's schedule constants. The fused sampler runs its
// schedule itself; this is its reference.
namespace sonalith::StyleTTS2DiffusionSchedule {

// numSteps + 1 levels, descending from sigmaMax to sigmaMin, then 0. One step gives sigmaMax and
// 0; fewer gives 0 alone.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace sonalith::StyleTTS2DiffusionSchedule
