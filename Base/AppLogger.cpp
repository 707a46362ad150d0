/*
 * Builds AppLogger channels under the fixed product name, "Sonalith", and resolves the subsystem
 * either from the caller or from one process-wide default. Any thread may read or replace the
 * default: both go through the same mutex, and each read returns a copy. A logger made from a
 * category alone copies the default current at construction, so a later setDefaultSubsystem leaves
 * it unchanged.
 */
#include "Base/AppLogger.hpp"

#include <mutex>

#include "Base/WriteAll.hpp"

namespace sonalith {
namespace {

constexpr std::string_view packageProduct = "Sonalith";

// Function-local statics are created on first use, so this mutex and the value below exist before
// any logger reads them.
std::mutex& subsystemMutex() {
  static std::mutex m;
  return m;
}
std::string& subsystemValue() {
  static std::string value = "com.corvanti";
  return value;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int raw) {
  // Only 0 through 5 map to a level; 6 or -1 gives nothing.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

AppLogger::AppLogger(std::string category)
    : LogChannel(std::string(packageProduct), defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : LogChannel(std::string(packageProduct), std::move(subsystem), std::move(category)) {}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemValue() = std::move(subsystem);
}

std::string AppLogger::standardErrorLine(Level level, std::string_view category, std::string_view message) {
  return LogChannel::standardErrorLine(packageProduct, level, category, message);
}

}  // namespace sonalith
