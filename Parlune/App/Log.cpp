/*
 * Sends each log message to up to three places: syslog at the priority matching its level,
 * standard error for warnings and worse, and a replaceable sink that tests install. The sink lives
 * in a function-local static behind its own mutex, so it can be swapped while other threads log.
 */
#include "Parlune/App/Log.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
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

// Maps each level onto a syslog priority; fault maps to LOG_CRIT.
int priority(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug: return LOG_DEBUG;
    case Logger::Level::info: return LOG_INFO;
    case Logger::Level::notice: return LOG_NOTICE;
    case Logger::Level::warning: return LOG_WARNING;
    case Logger::Level::error: return LOG_ERR;
    case Logger::Level::fault: return LOG_CRIT;
  }
  // Reached only for a value outside the enum's cases.
  return LOG_NOTICE;
}

// Only warning, error and fault have a label; nullptr marks a level that stays off standard error.
const char* label(Logger::Level level) {
  switch (level) {
    case Logger::Level::warning: return "WARN";
    case Logger::Level::error: return "ERROR";
    case Logger::Level::fault: return "FAULT";
    default: return nullptr;
  }
}

// Local wall-clock time with milliseconds, e.g. "14:03:07.042"; localtime_r avoids the shared
// buffer of localtime.
std::string timeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

// Writes straight to file descriptor 2, looping over partial writes and retrying on EINTR; any
// other error drops the rest of the line.
void writeAll(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Empty for levels below warning; otherwise e.g. "[14:03:07.042] [WARN] [Parlune.<category>]
// message" ending in a newline.
std::string Logger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  const char* lbl = label(level);
  if (!lbl) return {};
  std::string line = "[" + timeOfDay() + "] [" + lbl + "] [Parlune.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void Logger::setSinkForTesting(Sink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

void Logger::log(Level level, std::string_view message) const {
  const int prio = priority(level);
  // setlogmask(0) reads the current mask without changing it, so masked priorities are never
  // formatted.
  if (setlogmask(0) & LOG_MASK(prio)) {
    ::syslog(prio, "[%.*s/%s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(), category_.c_str(),
             static_cast<int>(message.size()), message.data());
  }
  if (level >= Level::warning) writeAll(standardErrorLine(level, category_, message));
  // The sink is copied under the lock and called after the lock is released, so a sink that logs
  // or replaces the sink doesn't deadlock.
  Sink copy;
  {
    std::lock_guard lock(sinkMutex());
    copy = sink();
  }
  if (copy) copy(Record{level, category_, std::string(message)});
}

}  // namespace parlune
