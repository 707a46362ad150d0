#pragma once

#include <vector>

#include "Platform/Desktop/KeyboardTap.hpp"

namespace platform {

// The tap of unit tests: the test delivers events by hand and reads what the owner did.
class ScriptedKeyboardTap final : public KeyboardTap {
 public:
  bool start(Handler handler) override;
  void stop() override;
  bool isRunning() const override { return running_; }
  void reenable() override { ++reenableCount_; }
  void setEscapeSwallowing(bool on) override { escapeSwallowing_ = on; }

  // Hands one event to the handler; answers what it answered (false when not running).
  bool deliver(const KeyboardEvent& event);

  void setRefusesStart(bool refuses) { refusesStart_ = refuses; }
  int startCount() const { return startCount_; }
  int reenableCount() const { return reenableCount_; }
  bool escapeSwallowing() const { return escapeSwallowing_; }

 private:
  Handler handler_;
  bool running_ = false;
  bool refusesStart_ = false;
  bool escapeSwallowing_ = false;
  int startCount_ = 0;
  int reenableCount_ = 0;
};

}  // namespace platform
