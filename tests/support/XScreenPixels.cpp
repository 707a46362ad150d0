/*
 * Test helpers that put known pixels on an X screen and read them back. SolidWindow maps a
 * single-colour window and waits until it is viewable, CompositorSelection claims the
 * compositing-manager selection for as long as it lives, and screenPixels copies a root-window
 * area into a QImage. outermostPixels and darkerPixels then pick the edge ring of a shape and
 * those of its pixels that came out darker than expected, and describePixels turns the result into
 * a failure message. The window, the selection and each capture use a connection of their own.
 */
#include "tests/support/XScreenPixels.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace parlune::testing {

SolidWindow::SolidWindow(const std::string& display, const QRect& geometry, unsigned long rgb)
    : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  const Window root = DefaultRootWindow(display_);
  // The default visual is 24-bit TrueColor on Xvfb: the pixel is the colour.
  window_ = XCreateSimpleWindow(display_, root, geometry.x(), geometry.y(), static_cast<unsigned>(geometry.width()),
                                static_cast<unsigned>(geometry.height()), 0, 0, rgb);
  // USPosition and USSize mark the position and size as chosen by the user, which window managers
  // respect, so the window lands at `geometry`.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = geometry.x();
  hints.y = geometry.y();
  hints.width = geometry.width();
  hints.height = geometry.height();
  XSetWMNormalHints(display_, window_, &hints);
  XMapWindow(display_, window_);
  // XSync pushes the map request to the server before the wait, so the attribute reads below can
  // see its effect.
  XSync(display_, False);
  // Polls every 10 ms for up to 30 s until the server reports the window viewable; a failed
  // attribute read also ends the loop, without throwing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (XWindowAttributes a{}; XGetWindowAttributes(display_, window_, &a) && a.map_state != IsViewable;) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the solid window never showed");
    ::poll(nullptr, 0, 10);
  }
}

SolidWindow::~SolidWindow() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

CompositorSelection::CompositorSelection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open X display " + display);
  // A 1×1 window at (-10, -10) that is never mapped serves only as the selection's owner.
  owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  // Ownership lasts until owner_ is destroyed or the connection closes, as the destructor does;
  // XSync makes it take effect before the constructor returns.
  XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
  XSync(display_, False);
}

CompositorSelection::~CompositorSelection() {
  XDestroyWindow(display_, owner_);
  XCloseDisplay(display_);
}

QImage screenPixels(const std::string& display, const QRect& area) {
  Display* d = XOpenDisplay(display.c_str());
  // An unreachable display yields a null QImage rather than an exception.
  if (!d) return {};
  QImage out(area.size(), QImage::Format_RGB32);
  // The black fill is what comes back if XGetImage returns null.
  out.fill(Qt::black);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x(), area.y(), static_cast<unsigned>(area.width()),
                            static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
  if (image) {
    for (int y = 0; y < area.height(); ++y)
      for (int x = 0; x < area.width(); ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        // On a 24-bit TrueColor visual the low 24 bits are 0xRRGGBB; forcing alpha keeps the image
        // opaque, so pixel 0x00336699 becomes 0xff336699.
        out.setPixel(x, y, 0xff000000u | static_cast<unsigned>(pixel & 0xffffffu));
      }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return out;
}

std::vector<QPoint> outermostPixels(const QRegion& shape) {
  std::vector<QPoint> ring;
  // Scans the bounding box and keeps each contained pixel that has a left, right, upper or lower
  // neighbour outside the shape; an empty region gives an empty ring. For a 3×3 square every pixel
  // but the centre is kept.
  const QRect bounds = shape.boundingRect();
  for (int y = bounds.top(); y <= bounds.bottom(); ++y)
    for (int x = bounds.left(); x <= bounds.right(); ++x) {
      if (!shape.contains(QPoint(x, y))) continue;
      const bool outer = !shape.contains(QPoint(x - 1, y)) || !shape.contains(QPoint(x + 1, y)) ||
                         !shape.contains(QPoint(x, y - 1)) || !shape.contains(QPoint(x, y + 1));
      if (outer) ring.emplace_back(x, y);
    }
  return ring;
}

std::vector<QPoint> darkerPixels(const QImage& image, const std::vector<QPoint>& pixels, const QColor& colour,
                                 int tolerance) {
  std::vector<QPoint> darker;
  for (const QPoint& p : pixels) {
    // Points outside the image are skipped rather than read.
    if (!image.rect().contains(p)) continue;
    const QColor c = image.pixelColor(p);
    // Only darker counts: with colour (200, 200, 200) and tolerance 4, a red of 195 is reported
    // but 196 or 255 is not.
    if (c.red() < colour.red() - tolerance || c.green() < colour.green() - tolerance ||
        c.blue() < colour.blue() - tolerance)
      darker.push_back(p);
  }
  return darker;
}

std::string describePixels(const QImage& image, const std::vector<QPoint>& pixels) {
  if (pixels.empty()) return "none";
  std::string text = std::to_string(pixels.size()) + ":";
  // After the total, at most the first six pixels are listed, each with its coordinates and
  // #rrggbb colour.
  for (size_t i = 0; i < pixels.size() && i < 6; ++i) {
    const QPoint& p = pixels[i];
    text += " (" + std::to_string(p.x()) + ", " + std::to_string(p.y()) + ") " +
            image.pixelColor(p).name().toStdString();
  }
  return text;
}

}  // namespace parlune::testing
