/*
 * Builds the text of the offline stages' log lines (fixed-decimal numbers and per-id count lists)
 * and writes profiling lines to standard error, turning a failed write into a warning on the given
 * logger.
 */
#include "Sonalith/Diarizer/Offline/Core/OfflineProfiling.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Base/StandardErrorLine.hpp"

namespace sonalith {

void emitOfflineProfileLog(const AppLogger& profilingLogger, std::string_view message) {
  std::string line = "[Profiling] ";
  line += message;
  line += '\n';
  if (!writeStandardErrorLine(line)) {
    profilingLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
  }
}

std::string formatFixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string formatHistogram(const std::map<int, int>& counts) {
  std::string text = "[";
  for (const auto& [id, count] : counts) {
    // The opening "[" alone has size 1, so a separator goes before every entry but the first; an
    // empty map yields "[]".
    if (text.size() > 1) text += ", ";
    text += std::to_string(id) + ": " + std::to_string(count);
  }
  return text + "]";
}

}  // namespace sonalith
