#pragma once

#include <string_view>

namespace sonalith {

// Writes a whole line to standard error through the writer that tests may replace
// (LogChannel::setStandardErrorWriterForTesting); false when the write failed. For lines that
// are not log messages, such as profiling lines.
bool writeStandardErrorLine(std::string_view line);

}  // namespace sonalith
