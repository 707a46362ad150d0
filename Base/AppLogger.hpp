#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Base/LogCore.hpp"

namespace sonalith {

// The speech package's logger: a LogChannel named "Sonalith". Every message goes to the system
// log (syslog, which the journal collects); warnings and worse are also written at once to
// standard error as "[HH:mm:ss.SSS] [LEVEL] [Sonalith.Category] message".
class AppLogger : public LogChannel {
 public:
  using Level = LogLevel;
  static std::optional<Level> levelFromRawValue(int raw);
  static int rawValue(Level level) { return static_cast<int>(level); }

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  // Read when a logger is made from a category alone; safe to read and set from any thread.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  // The standard-error line for a message, without writing it. Empty for levels below warning.
  static std::string standardErrorLine(Level level, std::string_view category, std::string_view message);
  // The same line for another product: "[HH:mm:ss.SSS] [LEVEL] [<product>.<category>] message".
  using LogChannel::standardErrorLine;
};

}  // namespace sonalith
