/*
 * The tap only stores the handler while it runs and calls it when the test delivers an event, so
 * tests can feed events by hand.
 */
#include "Platform/Desktop/ScriptedKeyboardTap.hpp"

namespace platform {

bool ScriptedKeyboardTap::start(Handler handler) {
  // A refused start changes no state and leaves the start count as it was.
  if (refusesStart_) return false;
  handler_ = std::move(handler);
  running_ = true;
  ++startCount_;
  return true;
}

void ScriptedKeyboardTap::stop() {
  running_ = false;
  handler_ = nullptr;
  // Swallowing is switched off so a later start begins without it.
  escapeSwallowing_ = false;
}

bool ScriptedKeyboardTap::deliver(const KeyboardEvent& event) {
  if (!running_ || !handler_) return false;
  return handler_(event);
}

}  // namespace platform
