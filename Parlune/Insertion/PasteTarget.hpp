#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>

#include "Parlune/Insertion/InsertionServices.hpp"

namespace parlune {

// Bringing the application a dictation is for back to the front. Main thread; the waits run on the
// scheduler and never block.
struct PasteTarget {
  using Duration = Scheduler::Duration;

  // The active window the application was found in front with; nothing when it was not.
  using Window = std::optional<std::uint64_t>;

  // Calls `done` with the application's active window when it is in front afterwards, with
  // nothing when it is not.
  static void bringToFront(const platform::RunningApplication& application, const InsertionServices& services,
                           std::function<void(Window)> done);
  // Calls `done` with the window once the application is in front within the timeout (or at its
  // end), and with nothing as soon as it has quit.
  static void waitUntilFrontmost(const platform::RunningApplication& application, Duration timeout,
                                 const InsertionServices& services, std::function<void(Window)> done);
  static bool isFrontmost(const platform::RunningApplication& application, const InsertionServices& services);
  // The active window when it belongs to the application.
  static Window frontWindow(const platform::RunningApplication& application, const InsertionServices& services);
};

}  // namespace parlune
