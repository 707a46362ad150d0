#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The speech package's logger. Every message goes to the system log (syslog, which the
// journal collects); warnings and worse are also written at once to standard error as
// "[HH:mm:ss.SSS] [LEVEL] [Sonalith.Category] message".
class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
  static std::optional<Level> levelFromRawValue(int raw);
  static int rawValue(Level level) { return static_cast<int>(level); }

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }
  void log(Level level, std::string_view message) const;

  // Read when a logger is made from a category alone; safe to read and set from any thread.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  // The standard-error line for a message, without writing it. Empty for levels below warning.
  static std::string standardErrorLine(Level level, std::string_view category, std::string_view message);
  // The same line for another product's logger: "[HH:mm:ss.SSS] [LEVEL] [<product>.<category>] message".
  static std::string standardErrorLine(std::string_view product, Level level, std::string_view category,
                                       std::string_view message);
  // Writes a whole line to standard error in as few writes as it takes; false when a write failed.
  static bool writeToStandardError(std::string_view line);
  // One syslog message "[subsystem/category] message" at a syslog priority, unless the log mask drops it.
  static void writeToSystemLog(int priority, std::string_view subsystem, std::string_view category,
                               std::string_view message);

  // Where standard-error lines go; tests capture them. Returns false when the write failed.
  using LineWriter = bool (*)(std::string_view line);
  static void setStandardErrorWriterForTesting(LineWriter writer);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace sonalith
