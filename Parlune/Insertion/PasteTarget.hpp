#pragma once

#include <chrono>
#include <functional>

#include "Parlune/Insertion/InsertionServices.hpp"

namespace parlune {

// Bringing the application a dictation is for back to the front. Main thread; the waits run on the
// scheduler and never block.
struct PasteTarget {
  using Duration = Scheduler::Duration;

  // Calls `done(true)` when the application is in front afterwards.
  static void bringToFront(const platform::RunningApplication& application, const InsertionServices& services,
                           std::function<void(bool)> done);
  // Calls `done(true)` once the application is in front within the timeout (or at its end), and
  // `done(false)` as soon as it has quit.
  static void waitUntilFrontmost(const platform::RunningApplication& application, Duration timeout,
                                 const InsertionServices& services, std::function<void(bool)> done);
  static bool isFrontmost(const platform::RunningApplication& application, const InsertionServices& services);
};

}  // namespace parlune
