#pragma once

#include <QImage>
#include <QRect>

#include <string>

// Xlib's macros (Status among them) stay out of the files that include this.
struct _XDisplay;

namespace parlune::testing {

// A plain window of one colour on a connection of its own, as the application below a floating
// panel: the server paints it, so what the screen shows there is known. Viewable when the
// constructor returns (it throws std::runtime_error when it never shows).
class SolidWindow {
 public:
  SolidWindow(const std::string& display, const QRect& geometry, unsigned long rgb);
  ~SolidWindow();
  SolidWindow(const SolidWindow&) = delete;
  SolidWindow& operator=(const SolidWindow&) = delete;

  unsigned long window() const { return window_; }

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

// Holds screen 0's compositing-manager selection (_NET_WM_CM_S0) while it lives, as a running
// compositor does; nothing is composited.
class CompositorSelection {
 public:
  explicit CompositorSelection(const std::string& display);
  ~CompositorSelection();
  CompositorSelection(const CompositorSelection&) = delete;
  CompositorSelection& operator=(const CompositorSelection&) = delete;

 private:
  _XDisplay* display_ = nullptr;
  unsigned long owner_ = 0;
};

// What the screen shows in `area` (root coordinates), read back from the root window, opaque.
QImage screenPixels(const std::string& display, const QRect& area);

}  // namespace parlune::testing
