#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Hotkey/Hotkey.hpp"
#include "Platform/Desktop/KeyboardTap.hpp"

namespace parlune {

// Watches the keyboard of the whole desktop through a global tap and turns presses of the
// dictation hotkey into five events: held past the arming time it is push-to-talk, a short
// tap locks hands-free dictation (or cancels when that is off), and Escape, any other key or
// an extra modifier cancel. The Escape that cancels never reaches the application in front.
// Lives on the main thread; every event is delivered synchronously from the tap's callback,
// after the phase is updated and as the transition's last step, so the receiver may call
// reset(), stop() or setHotkey() from its handler.
class HotkeyMonitor {
 public:
  enum class Event { pressed, activated, locked, released, cancelled };
  enum class Phase { idle, arming, active, locked, awaitingRelease };

  static constexpr std::chrono::milliseconds armingDelay{250};

  // The tap and the scheduler must outlive the monitor.
  HotkeyMonitor(platform::KeyboardTap& tap, Scheduler& scheduler);
  ~HotkeyMonitor();
  HotkeyMonitor(const HotkeyMonitor&) = delete;
  HotkeyMonitor& operator=(const HotkeyMonitor&) = delete;

  std::function<void(Event)> onEvent;

  const Hotkey& hotkey() const { return hotkey_; }
  // A different value cancels any press ("hotkey changed") and returns to idle.
  void setHotkey(const Hotkey& hotkey);

  bool handsFreeEnabled() const { return handsFreeEnabled_; }
  void setHandsFreeEnabled(bool enabled) { handsFreeEnabled_ = enabled; }

  bool isSuspended() const { return isSuspended_; }
  // Suspending cancels any press ("suspended"); the hotkey recorder suspends the monitor.
  void setIsSuspended(bool suspended);

  // Installs the tap unless there is one; false when the desktop refuses it.
  bool start();
  // Cancels any press ("monitor stopped"), returns to idle and removes the tap.
  void stop();
  // Ends any press without an event.
  void reset();

  // Interprets one tapped event; true means it is swallowed.
  bool handle(platform::KeyboardEventType type, uint64_t flags, int64_t keyCode);

  // Where the current press stands; read by tests and diagnostics.
  Phase phase() const { return phase_; }

 private:
  void handleFlags(uint64_t flags);
  bool matches(uint64_t flags) const;
  void arm();
  void cancel(const char* reason);
  void setPhase(Phase phase);
  void send(Event event);

  platform::KeyboardTap& tap_;
  Scheduler& scheduler_;
  Hotkey hotkey_ = Hotkey::defaultValue();
  bool handsFreeEnabled_ = true;
  bool isSuspended_ = false;
  Phase phase_ = Phase::idle;
  Scheduler::Handle timer_;
  bool swallowEscapeKeyUp_ = false;
  bool hotkeyHeld_ = false;
  Logger logger_{"Hotkey"};
  // The arming task holds this weakly, as it must not keep the monitor alive.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
