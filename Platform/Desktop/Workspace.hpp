#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// An application with a window on the desktop.
struct RunningApplication {
  std::int32_t processID = 0;
  // Stands in for a bundle identifier: a known application's reverse-domain identifier, else its
  // desktop file id, else its WM_CLASS class.
  std::optional<std::string> applicationID;
  std::optional<std::string> localizedName;

  bool operator==(const RunningApplication&) const = default;
};

// The window manager's view of the applications: which one is in front, bringing one forward,
// opening addresses in the user's handlers. Main thread only.
class Workspace {
 public:
  virtual ~Workspace() = default;

  // The application owning the active window; nothing when no window is active.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // The active top-level window itself, so a check can tell whether focus moved since, even to
  // another window of the same application; nothing when no window is active.
  virtual std::optional<std::uint64_t> activeWindow() = 0;
  // Asks the window manager to activate the application's window; false when it has none.
  virtual bool activate(std::int32_t processID) = 0;
  // A harder raise for an application that ignored `activate` (input focus set directly).
  virtual bool forceFront(std::int32_t processID) = 0;
  virtual bool isTerminated(std::int32_t processID) = 0;
  // Hands an absolute address to the desktop's opener; never through a shell.
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace platform
