#pragma once

#include <functional>
#include <string>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Permissions/Grants.hpp"

namespace parlune {

// The microphone and accessibility grants. This desktop has no permission prompts: the grants
// come from a reader (the microphone is open to the session; accessibility means the global
// keyboard tap can be installed on the X server). Main thread.
class PermissionsManager {
 public:
  using Reader = std::function<Grants()>;
  PermissionsManager(Reader reader, Scheduler& scheduler);

  bool microphoneGranted() const { return grants_.microphone; }
  bool accessibilityGranted() const { return grants_.accessibility; }
  std::function<void()> onChange;

  void refresh();
  // Refreshes every second until stopped.
  void startMonitoring();
  void stopMonitoring() { poll_.cancel(); }
  // No prompt exists here; the grants are read again.
  void requestMicrophone();
  // There is no privacy pane to open; the call is logged only.
  void openSettings(const std::string& pane);
  int requestCount() const { return requests_; }

 private:
  Reader reader_;
  Scheduler& scheduler_;
  Grants grants_;
  Scheduler::Handle poll_;
  int requests_ = 0;
};

}  // namespace parlune
