#pragma once

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRegion>

#include <string>
#include <vector>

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

// The pixels of `shape` beside one outside it (left, right, above or below): the outermost ring of
// a panel cut to its outline, as the screen shows it.
std::vector<QPoint> outermostPixels(const QRegion& shape);
// Those of `pixels` in `image` darker than `colour` in some channel by more than `tolerance`.
std::vector<QPoint> darkerPixels(const QImage& image, const std::vector<QPoint>& pixels, const QColor& colour,
                                 int tolerance = 4);
// "none", or how many with the first few and their colours, for a failure's message.
std::string describePixels(const QImage& image, const std::vector<QPoint>& pixels);

}  // namespace parlune::testing
