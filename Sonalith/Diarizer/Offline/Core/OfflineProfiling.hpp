#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "Base/AppLogger.hpp"

namespace sonalith {

// Where a stage's time went in one run: the models' calls against everything, for the benchmark's
// own-work ratio.
struct OfflineStageTimings {
  double modelSeconds = 0;
  double totalSeconds = 0;
  int64_t windows = 0;
};

// "[Profiling] " + message + a line feed to standard error in one write; a failed write becomes a
// warning of `profilingLogger`.
void emitOfflineProfileLog(const AppLogger& profilingLogger, std::string_view message);

// printf-style number text for the stages' log lines.
std::string formatFixed(double value, int decimals);

// A count per id as the clustering log lines print it: "[0: 12, 1: 7]".
std::string formatHistogram(const std::map<int, int>& counts);

}  // namespace sonalith
