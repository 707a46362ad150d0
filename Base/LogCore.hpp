#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sonalith {

enum class LogLevel : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

// One message as the test sink sees it; the views are valid for the call only.
struct LogRecord {
  LogLevel level;
  std::string_view product;  // names the standard-error line: "Sonalith", "Parlune"
  std::string_view subsystem;
  std::string_view category;
  std::string_view message;
};

// The logging core under the speech package's AppLogger and the application's Logger: a channel
// writes under a product, a syslog subsystem and a category. Every message goes to syslog;
// warnings and worse also at once to standard error as
// "[HH:mm:ss.SSS] [WARN|ERROR|FAULT] [<product>.<category>] message", in one write. One level
// rule, one standard-error writer and one test sink serve every channel. Copyable, safe to share
// between threads.
class LogChannel {
 public:
  using Level = LogLevel;

  LogChannel(std::string product, std::string subsystem, std::string category);

  const std::string& product() const { return product_; }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }
  void log(Level level, std::string_view message) const;

  // The standard-error line for a message, without writing it. Empty for levels below warning.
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
  // Receives every message of every channel in addition to the normal outputs, on the caller's
  // thread. Pass an empty function to remove it. Safe from any thread.
  using Sink = std::function<void(const LogRecord&)>;
  static void setSinkForTesting(Sink sink);

 private:
  std::string product_;
  std::string subsystem_;
  std::string category_;
};

// The application's name and subsystem. Its own Logger writes under them, and so do the layers
// beneath it that log on its behalf (the desktop layers), which cannot see that Logger.
inline constexpr std::string_view applicationProduct = "Parlune";
inline constexpr std::string_view applicationSubsystem = "com.parlune.app";

inline LogChannel applicationLogChannel(std::string category) {
  return LogChannel(std::string(applicationProduct), std::string(applicationSubsystem), std::move(category));
}

}  // namespace sonalith
