/*
 * Runs the phase machine behind the dictation hotkey. Each tapped event enters through handle():
 * modifier changes go to handleFlags(), which compares them with the hotkey through matches() and
 * moves between phases, while Escape or other keys cancel through cancel(). arm() schedules the
 * arming timer, whose task is guarded by a weak copy of alive_ and by the phase still being
 * arming. Every phase change goes through setPhase(), which keeps the tap's Escape swallowing in
 * step with the phase.
 */
#include "Parlune/Hotkey/HotkeyMonitor.hpp"

#include <string>

namespace parlune {

using platform::KeyboardEventType;
namespace keyCodes = platform::keyCodes;

namespace {

struct SideBits {
  Hotkey::Modifiers key;
  uint64_t left;
  uint64_t right;
};

// Fn is absent because it has no device bits, so a Fn marked left or right is never checked by
// side.
constexpr SideBits kSideBits[] = {
    {Hotkey::Modifiers::control, platform::modifierFlags::leftControl, platform::modifierFlags::rightControl},
    {Hotkey::Modifiers::option, platform::modifierFlags::leftOption, platform::modifierFlags::rightOption},
    {Hotkey::Modifiers::shift, platform::modifierFlags::leftShift, platform::modifierFlags::rightShift},
    {Hotkey::Modifiers::command, platform::modifierFlags::leftCommand, platform::modifierFlags::rightCommand},
};

}  // namespace

HotkeyMonitor::HotkeyMonitor(platform::KeyboardTap& tap, Scheduler& scheduler) : tap_(tap), scheduler_(scheduler) {}

HotkeyMonitor::~HotkeyMonitor() {
  // alive_ is released before the tap stops, so a task already queued finds its weak copy expired
  // and never touches the destroyed monitor.
  timer_.cancel();
  alive_.reset();
  if (tap_.isRunning()) tap_.stop();
}

bool HotkeyMonitor::start() {
  // An installed tap keeps its callback, and starting again reports success.
  if (tap_.isRunning()) return true;
  // A refusal is the caller's to report.
  return tap_.start([this](const platform::KeyboardEvent& e) { return handle(e.type, e.flags, e.keyCode); });
}

void HotkeyMonitor::stop() {
  // cancel() may choose awaitingRelease, but stopping forces idle. setPhase runs while the tap
  // still exists, so Escape swallowing is switched off before the tap is removed.
  cancel("monitor stopped");
  setPhase(Phase::idle);
  if (tap_.isRunning()) tap_.stop();
}

void HotkeyMonitor::reset() {
  timer_.cancel();
  timer_ = {};
  // A hotkey still held goes to awaitingRelease, so the same hold cannot arm again on its next
  // flag change.
  setPhase(hotkeyHeld_ ? Phase::awaitingRelease : Phase::idle);
}

void HotkeyMonitor::setHotkey(const Hotkey& hotkey) {
  // An equal value does nothing, so applying the same hotkey again never cancels a press.
  if (hotkey == hotkey_) return;
  hotkey_ = hotkey;
  cancel("hotkey changed");
  setPhase(Phase::idle);
}

void HotkeyMonitor::setIsSuspended(bool suspended) {
  const bool wasSuspended = isSuspended_;
  isSuspended_ = suspended;
  // Only the change into suspension cancels; resuming just lets events through again.
  if (!wasSuspended && suspended) {
    cancel("suspended");
    setPhase(Phase::idle);
  }
}

bool HotkeyMonitor::handle(KeyboardEventType type, uint64_t flags, int64_t keyCode) {
  switch (type) {
    case KeyboardEventType::keyDown: {
      // While suspended, key downs and modifier changes are ignored and nothing is swallowed;
      // Escape key-ups and tap re-enabling still work.
      if (isSuspended_) return false;
      const bool escape = keyCode == keyCodes::escape;
      if (phase_ == Phase::arming || phase_ == Phase::active) {
        if (escape) {
          cancel("escape");
          swallowEscapeKeyUp_ = true;
          return true;
        }
        // Any other key during arming or active cancels the press, but the key still reaches the
        // application.
        cancel("other key pressed");
        return false;
      }
      // While locked, only Escape cancels; other keys pass through untouched.
      if (phase_ == Phase::locked && escape) {
        cancel("escape");
        swallowEscapeKeyUp_ = true;
        return true;
      }
      return false;
    }
    case KeyboardEventType::keyUp:
      // Only the one key-up belonging to a swallowed Escape is held back.
      if (swallowEscapeKeyUp_ && keyCode == keyCodes::escape) {
        swallowEscapeKeyUp_ = false;
        return true;
      }
      return false;
    case KeyboardEventType::flagsChanged:
      if (!isSuspended_) handleFlags(flags);
      // Modifier changes are always passed on.
      return false;
    case KeyboardEventType::tapDisabledByTimeout:
    case KeyboardEventType::tapDisabledByUserInput:
      logger_.notice("Event tap disabled (type " + std::to_string(static_cast<uint32_t>(type)) + "); re-enabling");
      if (tap_.isRunning()) tap_.reenable();
      return false;
  }
  return false;
}

bool HotkeyMonitor::matches(uint64_t flags) const {
  // Bits outside the five keys name no key, so they take no part in matching.
  const Hotkey::Modifiers keys = hotkey_.modifiers & Hotkey::Modifiers(0x1F);
  // The held members must equal the hotkey's keys exactly, so an extra modifier fails. Example:
  // for right-only Alt, Alt with only the right device bit matches, but with both Alt keys down it
  // does not.
  if (keys.isEmpty() || Hotkey::Modifiers::heldIn(flags) != keys) return false;
  for (const auto& s : kSideBits) {
    const bool left = (flags & s.left) != 0;
    const bool right = (flags & s.right) != 0;
    if (hotkey_.leftOnly.contains(s.key)) {
      if (!left || right) return false;
    } else if (hotkey_.rightOnly.contains(s.key)) {
      if (!right || left) return false;
    }
  }
  return true;
}

void HotkeyMonitor::handleFlags(uint64_t flags) {
  const bool held = matches(flags);
  // Stored first so that cancel() below chooses between awaitingRelease and idle on the current
  // flags.
  hotkeyHeld_ = held;
  switch (phase_) {
    case Phase::idle:
      if (held) arm();
      return;
    case Phase::arming:
      if (held) return;
      // Released before the arming delay: a clean release locks hands-free, while a release that
      // leaves extra keys or the wrong side down cancels.
      if (handsFreeEnabled_ && !hotkey_.isPartOfOtherShortcut(flags)) {
        timer_.cancel();
        timer_ = {};
        setPhase(Phase::locked);
        logger_.notice("Locked for hands-free recording");
        send(Event::locked);
      } else {
        cancel("released or modifier changed before activation");
      }
      return;
    case Phase::active:
      if (held) return;
      // Not matching may mean a key was added rather than released; isPartOfOtherShortcut tells
      // the two apart.
      if (hotkey_.isPartOfOtherShortcut(flags)) {
        cancel("extra modifier added");
      } else {
        setPhase(Phase::idle);
        logger_.notice("Released after activation");
        send(Event::released);
      }
      return;
    case Phase::locked:
      if (!held) return;
      // Pressing the hotkey again ends hands-free dictation; awaitingRelease keeps this press from
      // arming a new one.
      setPhase(Phase::awaitingRelease);
      logger_.notice("Hands-free recording finished");
      send(Event::released);
      return;
    case Phase::awaitingRelease:
      // The phase returns to idle only once none of the hotkey's keys remains down.
      if (!Hotkey::Modifiers::heldIn(flags).intersects(hotkey_.modifiers)) setPhase(Phase::idle);
      return;
  }
}

void HotkeyMonitor::arm() {
  setPhase(Phase::arming);
  // The pressed event follows the phase change, so a handler already sees arming.
  send(Event::pressed);
  timer_.cancel();
  std::weak_ptr<char> alive = alive_;
  // The task captures this raw; the alive check and the phase check keep it from acting after
  // destruction or after a cancel or lock.
  timer_ = scheduler_.schedule(armingDelay, [this, alive] {
    if (alive.expired() || phase_ != Phase::arming) return;
    setPhase(Phase::active);
    logger_.notice("Activated");
    send(Event::activated);
  });
}

void HotkeyMonitor::cancel(const char* reason) {
  timer_.cancel();
  timer_ = {};
  // The timer is cleared in every phase, but the log entry and event come only for a press in
  // progress.
  if (phase_ != Phase::arming && phase_ != Phase::active && phase_ != Phase::locked) return;
  logger_.notice(std::string("Cancelled: ") + reason);
  setPhase(hotkeyHeld_ ? Phase::awaitingRelease : Phase::idle);
  send(Event::cancelled);
}

void HotkeyMonitor::setPhase(Phase phase) {
  phase_ = phase;
  // Escape is held back from other applications only while it would cancel a dictation.
  const bool swallow = phase == Phase::arming || phase == Phase::active || phase == Phase::locked;
  if (tap_.isRunning()) tap_.setEscapeSwallowing(swallow);
}

void HotkeyMonitor::send(Event event) {
  if (onEvent) onEvent(event);
}

}  // namespace parlune
