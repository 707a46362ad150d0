#include "Parlune/Shared/Log.hpp"

namespace parlune {

std::string Logger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  return sonalith::LogChannel::standardErrorLine(sonalith::applicationProduct, level, category, message);
}

void Logger::setSinkForTesting(Sink sink) {
  if (!sink) {
    sonalith::LogChannel::setSinkForTesting({});
    return;
  }
  sonalith::LogChannel::setSinkForTesting([sink = std::move(sink)](const sonalith::LogRecord& r) {
    // Only the application's own lines: the speech package's stay out, whatever their subsystem.
    if (r.product == sonalith::applicationProduct && r.subsystem == subsystem) sink(Record{r.level, std::string(r.category), std::string(r.message)});
  });
}

}  // namespace parlune
