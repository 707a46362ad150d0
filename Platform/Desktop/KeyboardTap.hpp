#pragma once

#include <functional>

#include "Platform/Desktop/KeyboardEvent.hpp"

namespace platform {

// A global keyboard tap: sees modifier changes and key presses in every application, on the
// main thread. It observes without holding keys back; the one key it can keep from other
// applications is Escape, and only while asked to (a dictation is armed or running).
class KeyboardTap {
 public:
  // Answers true when the event is to be swallowed (honoured for Escape while swallowing is on).
  using Handler = std::function<bool(const KeyboardEvent&)>;

  virtual ~KeyboardTap() = default;
  // False when the desktop refuses (no display, no input extension); nothing changes then.
  virtual bool start(Handler handler) = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Resumes delivery after a tapDisabled… event.
  virtual void reenable() = 0;
  // While on, Escape presses and their releases reach no other application.
  virtual void setEscapeSwallowing(bool on) = 0;
};

}  // namespace platform
