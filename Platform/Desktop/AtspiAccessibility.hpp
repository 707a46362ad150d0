#pragma once

#include "Platform/Desktop/Accessibility.hpp"

namespace platform {

// Accessibility over AT-SPI 2 (the session's accessibility bus). Without a reachable bus it says so
// once in the log and answers "nothing" to everything. Calls are serialised by one process-wide
// lock because the AT-SPI client library is not thread-safe; change notifications arrive through
// the GLib main loop that Qt's main thread runs.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility();
  ~AtspiAccessibility() override;

  bool isAvailable() const override { return available_; }
  AccessibleElementPtr applicationElement(std::int32_t processID) override;
  AccessibleElementPtr systemWideElement() override;
  std::unique_ptr<ChangeSubscription> observeChanges(const AccessibleElementPtr& element,
                                                     std::function<void()> onChange) override;

 private:
  bool available_ = false;
};

}  // namespace platform
