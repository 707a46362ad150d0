/*
 * Validates sampler settings; each check throws std::invalid_argument giving the setting's name,
 * the rule and the rejected value.
 */
#include "Sonalith/Shared/SamplingChecks.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace sonalith::sampling {

namespace {

// %g keeps the message short (0.5f shows as "0.5", NaN as "nan"); the 32-byte buffer holds any
// float in this format.
[[noreturn]] void refuse(const char* name, const char* rule, float value) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", static_cast<double>(value));
  throw std::invalid_argument(std::string(name) + " must be " + rule + " (got " + shown + ")");
}

}  // namespace

void checkTemperature(float temperature) {
  if (!std::isfinite(temperature) || temperature < 0) refuse("temperature", "a finite number of at least 0", temperature);
}

// An int needs no %g formatting, so the message is built here instead of through refuse.
void checkTopK(int topK, int lowest) {
  if (topK < lowest) throw std::invalid_argument("topK must be at least " + std::to_string(lowest) + " (got " +
                                                 std::to_string(topK) + ")");
}

void checkTopP(float topP) {
  // The negated test also rejects NaN, because every comparison with NaN is false; infinities fall
  // outside the range.
  if (!(topP >= 0 && topP <= 1)) refuse("topP", "a number from 0 to 1", topP);
}

void checkMinP(float minP) {
  if (!(minP >= 0 && minP <= 1)) refuse("minP", "a number from 0 to 1", minP);
}

void checkRepetitionPenalty(float penalty) {
  // !(penalty > 0) rejects NaN, 0 and negatives; isfinite also rejects +inf, which the comparison
  // would let through.
  if (!std::isfinite(penalty) || !(penalty > 0)) refuse("repetitionPenalty", "a finite number above 0", penalty);
}

void checkCfgWeight(float weight) {
  if (!std::isfinite(weight) || weight < 0) refuse("cfgWeight", "a finite number of at least 0", weight);
}

}  // namespace sonalith::sampling
