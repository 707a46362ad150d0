#pragma once

#include <memory>
#include <string>

#include "Platform/Desktop/KeyboardTap.hpp"

namespace platform {

// The tap on an X11 desktop. It listens to XInput2 raw key events on the root window (seen
// whatever window has focus, without grabbing anything) over a connection of its own, read
// on the Qt main loop. Escape is kept from other applications by a passive grab on it,
// held only while swallowing is on; the press's release follows the grab by itself.
class X11KeyboardTap final : public KeyboardTap {
 public:
  // An empty name means $DISPLAY.
  explicit X11KeyboardTap(std::string displayName = {});
  ~X11KeyboardTap() override;
  X11KeyboardTap(const X11KeyboardTap&) = delete;
  X11KeyboardTap& operator=(const X11KeyboardTap&) = delete;

  bool start(Handler handler) override;
  void stop() override;
  bool isRunning() const override;
  void reenable() override;
  void setEscapeSwallowing(bool on) override;

  // Whether the Escape grab is in place (another client may hold it; then Escape goes through).
  bool escapeGrabbed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
