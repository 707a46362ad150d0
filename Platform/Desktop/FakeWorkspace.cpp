/*
 * Records every activation and forced raise. activate either runs the test's hook or moves a
 * matching known application to the front.
 */
#include "Platform/Desktop/FakeWorkspace.hpp"

namespace platform {

bool FakeWorkspace::activate(std::int32_t processID) {
  activations.push_back(processID);
  if (onActivate) {
    onActivate(processID);
    return true;
  }
  // The last match wins; an unknown process id leaves the front as it was but still answers true.
  for (const auto& app : applications)
    if (app.processID == processID) front = app;
  return true;
}

bool FakeWorkspace::forceFront(std::int32_t processID) {
  forcedFronts.push_back(processID);
  if (onForceFront) onForceFront(processID);
  return true;
}

}  // namespace platform
