/*
 * Holds the logging state every channel shares: an atomic standard-error writer, a test sink
 * guarded by a mutex and a flag, and the level mappings. log sends each message to syslog, writes
 * warning and above to standard error as one formatted line, then hands a record to the sink if
 * one is set.
 */
#include "Base/LogCore.hpp"
#include "Base/StandardErrorLine.hpp"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace sonalith {
namespace {

std::atomic<LogChannel::LineWriter> lineWriter{&LogChannel::writeToStandardError};

// Logging without a sink takes no lock: the flag is read first.
std::atomic<bool> sinkSet{false};
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogChannel::Sink& sink() {
  static LogChannel::Sink s;
  return s;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    // Warning and error share LOG_ERR; the final return covers values outside the enum.
    case LogLevel::warning:
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

const char* label(LogLevel level) {
  switch (level) {
    case LogLevel::warning: return "WARN";
    case LogLevel::error: return "ERROR";
    case LogLevel::fault: return "FAULT";
    // nullptr marks levels below warning, which get no standard-error line.
    default: return nullptr;
  }
}

std::string currentTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // Milliseconds within the current second, e.g. 1234567 ms since the epoch gives 567, printed
  // after local hours, minutes and seconds.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace

LogChannel::LogChannel(std::string product, std::string subsystem, std::string category)
    : product_(std::move(product)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string LogChannel::standardErrorLine(std::string_view product, Level level, std::string_view category,
                                          std::string_view message) {
  const char* lbl = label(level);
  if (!lbl) return {};
  std::string line;
  // 40 covers the brackets, spaces, time and longest label, so the line needs one allocation.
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

bool writeStandardErrorLine(std::string_view line) { return lineWriter.load()(line); }

bool LogChannel::writeToStandardError(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  // A short write resumes where it stopped, e.g. 30 of 80 bytes leaves 50 for the next call; EINTR
  // retries, any other error gives false.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void LogChannel::writeToSystemLog(int priority, std::string_view subsystem, std::string_view category,
                                  std::string_view message) {
  // setlogmask(0) reads the mask without changing it, so a masked priority skips formatting.
  if (!(setlogmask(0) & LOG_MASK(priority))) return;
  ::syslog(priority, "[%.*s/%.*s] %.*s", static_cast<int>(subsystem.size()), subsystem.data(),
           static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()), message.data());
}

void LogChannel::setStandardErrorWriterForTesting(LineWriter writer) {
  lineWriter.store(writer ? writer : &writeToStandardError);
}

void LogChannel::setSinkForTesting(Sink s) {
  std::lock_guard lock(sinkMutex());
  // The flag is written under the lock, and log reads it first to skip the mutex when no sink is
  // set.
  sinkSet = static_cast<bool>(s);
  sink() = std::move(s);
}

void LogChannel::log(Level level, std::string_view message) const {
  writeToSystemLog(syslogPriority(level), subsystem_, category_, message);
  if (level >= Level::warning) {
    const std::string line = standardErrorLine(product_, level, category_, message);
    if (!lineWriter.load()(line)) std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
  }
  if (!sinkSet) return;
  // The sink is copied under the lock and called outside it, so a sink that logs or replaces
  // itself does not deadlock.
  Sink copy;
  {
    std::lock_guard lock(sinkMutex());
    copy = sink();
  }
  if (copy) copy(LogRecord{level, product_, subsystem_, category_, message});
}

}  // namespace sonalith
