#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Desktop/Workspace.hpp"

namespace platform {

// A workspace that tests arrange: the front application, which ones have quit, and what an
// activation does.
class FakeWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> front;
  // The active window; when unset, the front application's process id stands for its one window.
  std::optional<std::uint64_t> window;
  std::set<std::int32_t> terminated;
  std::vector<std::int32_t> activations;
  std::vector<std::int32_t> forcedFronts;
  std::vector<std::string> openedURLs;
  // Run on activate(); by default the application comes to the front at once.
  std::function<void(std::int32_t)> onActivate;
  std::function<void(std::int32_t)> onForceFront;
  std::vector<RunningApplication> applications;  // known to activate()

  std::optional<RunningApplication> frontmostApplication() override { return front; }
  std::optional<std::uint64_t> activeWindow() override {
    if (window) return window;
    if (front) return static_cast<std::uint64_t>(front->processID);
    return std::nullopt;
  }
  bool activate(std::int32_t processID) override;
  bool forceFront(std::int32_t processID) override;
  bool isTerminated(std::int32_t processID) override { return terminated.count(processID) > 0; }
  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return true;
  }
};

}  // namespace platform
