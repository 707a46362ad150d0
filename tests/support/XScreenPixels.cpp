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
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = geometry.x();
  hints.y = geometry.y();
  hints.width = geometry.width();
  hints.height = geometry.height();
  XSetWMNormalHints(display_, window_, &hints);
  XMapWindow(display_, window_);
  XSync(display_, False);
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
  owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display_, XInternAtom(display_, "_NET_WM_CM_S0", False), owner_, CurrentTime);
  XSync(display_, False);
}

CompositorSelection::~CompositorSelection() {
  XDestroyWindow(display_, owner_);
  XCloseDisplay(display_);
}

QImage screenPixels(const std::string& display, const QRect& area) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return {};
  QImage out(area.size(), QImage::Format_RGB32);
  out.fill(Qt::black);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x(), area.y(), static_cast<unsigned>(area.width()),
                            static_cast<unsigned>(area.height()), AllPlanes, ZPixmap);
  if (image) {
    for (int y = 0; y < area.height(); ++y)
      for (int x = 0; x < area.width(); ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        out.setPixel(x, y, 0xff000000u | static_cast<unsigned>(pixel & 0xffffffu));
      }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace parlune::testing
