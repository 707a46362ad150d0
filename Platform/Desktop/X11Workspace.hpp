#pragma once

#include <mutex>

#include "Platform/Desktop/Workspace.hpp"

struct _XDisplay;

namespace platform {

// The workspace over the X server's EWMH properties (_NET_ACTIVE_WINDOW, _NET_WM_PID, WM_CLASS),
// with the input focus standing in when no window manager publishes an active window.
class X11Workspace final : public Workspace {
 public:
  // Opens its own connection to $DISPLAY; without one every answer is "nothing".
  X11Workspace();
  ~X11Workspace() override;
  X11Workspace(const X11Workspace&) = delete;
  X11Workspace& operator=(const X11Workspace&) = delete;

  bool isConnected() const { return display_ != nullptr; }

  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<std::uint64_t> activeWindow() override;
  bool activate(std::int32_t processID) override;
  bool forceFront(std::int32_t processID) override;
  bool isTerminated(std::int32_t processID) override;
  bool openURL(const std::string& url) override;

 private:
  unsigned long activeTopLevel();
  unsigned long windowOfProcess(std::int32_t processID);

  std::mutex mutex_;
  _XDisplay* display_ = nullptr;
};

}  // namespace platform
