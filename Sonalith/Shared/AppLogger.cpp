/*
 * Sends each logger's messages to syslog and, from warning up, also formats a timestamped line and
 * passes it to a swappable line writer that defaults to standard error. The default subsystem is
 * process-wide state behind a mutex. It is copied into each logger built from a category alone, so
 * later changes leave existing loggers as they were. The writer is an atomic function pointer, so
 * a test may swap it while other threads log.
 */
#include "Sonalith/Shared/AppLogger.hpp"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Sonalith/Shared/WriteAll.hpp"

namespace sonalith {
namespace {

// Function-local statics are built on first use, so they are ready even for loggers made during
// static initialisation.
std::mutex& subsystemMutex() {
  static std::mutex m;
  return m;
}
std::string& subsystemValue() {
  static std::string value = "com.corvanti";
  return value;
}

std::atomic<AppLogger::LineWriter> lineWriter{&AppLogger::writeToStandardError};

int syslogPriority(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    case AppLogger::Level::warning:
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

const char* label(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::warning: return "WARN";
    case AppLogger::Level::error: return "ERROR";
    case AppLogger::Level::fault: return "FAULT";
    // Levels below warning have no label; standardErrorLine treats the null as its cue to return
    // an empty line.
    default: return nullptr;
  }
}

std::string currentTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // Milliseconds within the second: an epoch time of 1234567 ms gives 567, printed as ".567".
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
  // 3 gives warning; 6 or -1 give no value.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemValue() = std::move(subsystem);
}

std::string AppLogger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  return standardErrorLine("Sonalith", level, category, message);
}

std::string AppLogger::standardErrorLine(std::string_view product, Level level, std::string_view category,
                                         std::string_view message) {
  const char* lbl = label(level);
  if (!lbl) return {};
  std::string line;
  // The fixed parts (brackets, the 12-character time, a label of at most five letters and the
  // newline) take under 40 bytes, so this one reservation holds the whole line.
  line.reserve(40 + product.size() + category.size() + message.size());
  line += '[';
  line += currentTime();
  line += "] [";
  line += lbl;
  line += "] [";
  line += product;
  line += '.';
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

bool AppLogger::writeToStandardError(std::string_view line) { return writeAll(STDERR_FILENO, line); }

void AppLogger::writeToSystemLog(int priority, std::string_view subsystem, std::string_view category,
                                 std::string_view message) {
  // setlogmask(0) reads the mask without changing it, so a masked priority returns before any
  // formatting. The lengths passed with %.*s are needed because a string_view need not end in a
  // null.
  if (!(setlogmask(0) & LOG_MASK(priority))) return;
  ::syslog(priority, "[%.*s/%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

void AppLogger::setStandardErrorWriterForTesting(LineWriter writer) {
  lineWriter.store(writer ? writer : &writeToStandardError);
}

void AppLogger::log(Level level, std::string_view message) const {
  writeToSystemLog(syslogPriority(level), subsystem_, category_, message);
  if (level < Level::warning) return;
  const std::string line = standardErrorLine(level, category_, message);
  // The writer is loaded for each message, so a swap applies from the next one; when a write
  // fails, the errno text goes to standard output.
  if (!lineWriter.load()(line)) {
    std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
  }
}

}  // namespace sonalith
