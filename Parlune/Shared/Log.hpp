#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Sonalith/Shared/AppLogger.hpp"

namespace parlune {

// The application's logger: subsystem "com.parlune.app", one category per component
// ("Hotkey", "Insertion", ...). Every message goes to syslog, which the journal collects;
// warnings and worse are also written to standard error as
// "[HH:mm:ss.SSS] [LEVEL] [Parlune.Category] message". Never pass typed text or key codes.
class Logger {
 public:
  using Level = sonalith::AppLogger::Level;

  static constexpr std::string_view subsystem = "com.parlune.app";

  explicit Logger(std::string category) : category_(std::move(category)) {}

  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  // The default level; what a component writes unless it says otherwise.
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }
  void log(Level level, std::string_view message) const;

  struct Record {
    Level level;
    std::string category;
    std::string message;
  };
  // Receives every record in addition to the normal outputs; tests capture lines with it.
  // Pass an empty function to remove it. Safe from any thread.
  using Sink = std::function<void(const Record&)>;
  static void setSinkForTesting(Sink sink);

  // The standard-error line for a message, or empty below warning.
  static std::string standardErrorLine(Level level, std::string_view category, std::string_view message);

 private:
  std::string category_;
};

}  // namespace parlune
