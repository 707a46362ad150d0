#pragma once

namespace sonalith::sampling {

// Checks of the generation settings every sampler takes, made before any model runs: a NaN or an
// impossible value would otherwise poison every logit and end, much later, in a wrong diagnosis.
// Each throws std::invalid_argument naming the setting and the value.

// Finite and at least 0 (0 draws greedily).
void checkTemperature(float temperature);
// At least `lowest` (1 where top-k is always applied, 0 where 0 turns it off).
void checkTopK(int topK, int lowest);
// Finite, within [0, 1].
void checkTopP(float topP);
void checkMinP(float minP);
// Finite and above 0 (1 leaves the logits as they are).
void checkRepetitionPenalty(float penalty);
// Finite and at least 0 (0 turns guidance off).
void checkCfgWeight(float weight);

}  // namespace sonalith::sampling
