#pragma once

#include <memory>

#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Insertion/InsertionServices.hpp"
#include "Platform/Desktop/FakeAccessibility.hpp"
#include "Platform/Desktop/FakeBrowserScripting.hpp"
#include "Platform/Desktop/FakeClipboard.hpp"
#include "Platform/Desktop/FakeWorkspace.hpp"

namespace parlune::testing {

// Fakes for every desktop facility, on a scheduler that only moves when told.
struct FakeDesktop {
  platform::FakeWorkspace workspace;
  platform::FakeClipboard clipboard;
  platform::FakeAccessibility accessibility;
  platform::FakeBrowserScripting scripting;
  ManualScheduler scheduler;
  int pastes = 0;
  bool ownFocusIsText = false;
  InsertionServices services;

  static constexpr std::int32_t ownPid = 999;

  FakeDesktop() {
    services.workspace = &workspace;
    services.clipboard = &clipboard;
    services.accessibility = &accessibility;
    services.scripting = &scripting;
    services.scheduler = &scheduler;
    services.postPaste = [this] { ++pastes; };
    services.ownProcessID = ownPid;
    services.ownFocusTakesText = [this] { return ownFocusIsText; };
  }
};

inline std::shared_ptr<platform::FakeAccessibleElement> element(std::optional<std::string> role = std::nullopt) {
  auto e = std::make_shared<platform::FakeAccessibleElement>();
  e->roleName = std::move(role);
  return e;
}

}  // namespace parlune::testing
