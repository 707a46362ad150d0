#include "Parlune/Shared/Log.hpp"

#include <syslog.h>

#include <mutex>

namespace parlune {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
Logger::Sink& sink() {
  static Logger::Sink s;
  return s;
}

int priority(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug: return LOG_DEBUG;
    case Logger::Level::info: return LOG_INFO;
    case Logger::Level::notice: return LOG_NOTICE;
    case Logger::Level::warning: return LOG_WARNING;
    case Logger::Level::error: return LOG_ERR;
    case Logger::Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

std::string Logger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  return sonalith::AppLogger::standardErrorLine("Parlune", level, category, message);
}

void Logger::setSinkForTesting(Sink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

void Logger::log(Level level, std::string_view message) const {
  sonalith::AppLogger::writeToSystemLog(priority(level), subsystem, category_, message);
  if (level >= Level::warning) sonalith::AppLogger::writeToStandardError(standardErrorLine(level, category_, message));
  Sink copy;
  {
    std::lock_guard lock(sinkMutex());
    copy = sink();
  }
  if (copy) copy(Record{level, category_, std::string(message)});
}

}  // namespace parlune
