#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Base/LogCore.hpp"

namespace parlune {

// The application's logger: subsystem "com.parlune.app", one category per component
// ("Hotkey", "Insertion", ...). Every message goes to syslog, which the journal collects;
// warnings and worse are also written to standard error as
// "[HH:mm:ss.SSS] [LEVEL] [Parlune.Category] message". A face of the shared logging core, which
// the desktop layers write application lines through too (sonalith::applicationLogChannel).
// Never pass typed text or key codes.
class Logger {
 public:
  using Level = sonalith::LogLevel;

  static constexpr std::string_view subsystem = sonalith::applicationSubsystem;

  explicit Logger(std::string category) : channel_(sonalith::applicationLogChannel(std::move(category))) {}

  const std::string& category() const { return channel_.category(); }
  // For the library parts that log for the application (the stores' files).
  const sonalith::LogChannel& channel() const { return channel_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  // The default level; what a component writes unless it says otherwise.
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }
  void log(Level level, std::string_view message) const { channel_.log(level, message); }

  struct Record {
    Level level;
    std::string category;
    std::string message;
  };
  // Receives every record under the application's subsystem, whichever layer wrote it, in
  // addition to the normal outputs; tests capture lines with it. Pass an empty function to
  // remove it. Safe from any thread.
  using Sink = std::function<void(const Record&)>;
  static void setSinkForTesting(Sink sink);

  // The standard-error line for a message, or empty below warning.
  static std::string standardErrorLine(Level level, std::string_view category, std::string_view message);

 private:
  sonalith::LogChannel channel_;
};

}  // namespace parlune
