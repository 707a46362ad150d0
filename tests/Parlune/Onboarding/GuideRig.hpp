#pragma once

#include "tests/Parlune/Dictation/ScriptedComponents.hpp"

#include <memory>

#include "Parlune/Cleanup/UnsupportedBackend.hpp"
#include "Parlune/Shared/UI/Formatters.hpp"
#include "tests/support/ScriptedCleanupBackend.hpp"

namespace parlune::testing {

// A controller over scripted parts whose downloaded cleanup engine the test moves, not yet
// onboarded, and byte counts in American English.
struct GuideRig {
  ControllerRig rig;
  ScriptedCleanupBackend* cleanup = nullptr;
  Formatters formatters{Formatters::Options{"en_US", "UTC", {}}};

  GuideRig() {
    rig.speech->current = ModelState::idle();
    rig.cleanupEngines = [this] {
      TextCleaner::Backends engines;
      auto local = std::make_unique<ScriptedCleanupBackend>();
      local->state = LocalModelState::idle();
      local->size = 1600000000;
      local->downloaded = false;
      cleanup = local.get();
      engines[TextCleaner::Engine::dictationModel] = std::move(local);
      engines[TextCleaner::Engine::appleIntelligence] = std::make_unique<UnsupportedBackend>("not here");
      return engines;
    };
  }
  DictationController& make(bool start = true) { return rig.make(start, false); }
  DictationController& controller() { return *rig.controller; }

  // The speech model moves and tells the controller, as the real one does.
  void speechBecomes(ModelState state) {
    rig.speech->current = std::move(state);
    if (rig.speech->onStateChanged) rig.speech->onStateChanged();
  }
  // New grants, as the permissions manager's next poll reads them.
  void grantsBecome(bool microphone, bool accessibility) {
    rig.grants = {microphone, accessibility};
    rig.scheduler.advance(std::chrono::seconds(1));
  }
};

}  // namespace parlune::testing
