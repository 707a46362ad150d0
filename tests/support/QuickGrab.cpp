/*
 * Renders a Qt Quick window, saves the picture and inspects its pixels. grabWindow waits for a
 * swapped frame before grabbing, and findItems and pixelRect locate items in that picture. near,
 * over and isBlend compare colours, and the count functions apply one comparison to every pixel of
 * a rectangle.
 */
#include "tests/support/QuickGrab.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tests/support/EventLoop.hpp"

namespace parlune::testing {

QImage grabWindow(QQuickWindow& window) {
  bool swapped = false;
  // Connected before show() so the first frame cannot be missed. The lambda writes a local, hence
  // the disconnect before returning.
  const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  window.show();
  window.requestUpdate();
  const bool rendered = processEventsUntil([&] { return window.isExposed() && swapped; }, 10000);
  QObject::disconnect(connection);
  if (!rendered) {
    ADD_FAILURE() << "the window rendered no frame";
    return {};
  }
  // ARGB32 gives every grabbed image the same format for the pixel readers.
  return window.grabWindow().convertToFormat(QImage::Format_ARGB32);
}

std::filesystem::path keepImage(const QImage& image, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(PARLUNE_BINARY_DIR) / "test-output";
  std::filesystem::create_directories(folder);
  const auto path = folder / (name + ".png");
  EXPECT_TRUE(image.save(QString::fromStdString(path.string()))) << "could not write " << path;
  return path;
}

QList<QQuickItem*> findItems(QQuickItem& root, const QString& objectName) {
  QList<QQuickItem*> found;
  if (root.objectName() == objectName) found.append(&root);
  // Depth-first, each item before its children, with children in childItems() order.
  for (QQuickItem* child : root.childItems()) found.append(findItems(*child, objectName));
  return found;
}

QRect pixelRect(const QQuickItem& item) {
  const qreal ratio = item.window() ? item.window()->effectiveDevicePixelRatio() : 1.0;
  const QRectF scene = item.mapRectToScene(QRectF(0, 0, item.width(), item.height()));
  // toAlignedRect rounds outward: scene (10.5, 3) with size 20 × 10 at ratio 1.5 spans 15.75–45.75
  // by 4.5–19.5, giving x 15, y 4, 31 × 16.
  return QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect();
}

bool near(const QColor& a, const QColor& b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QColor over(const QColor& colour, const QColor& background) {
  const double a = colour.alphaF();
  // The result is opaque: red at alpha 128 (about 0.502) over white gives 255, 127, 127.
  const auto mix = [a](int top, int bottom) { return int(std::lround(top * a + bottom * (1 - a))); };
  return QColor(mix(colour.red(), background.red()), mix(colour.green(), background.green()),
                mix(colour.blue(), background.blue()));
}

bool isBlend(const QColor& pixel, const QColor& ink, const QColor& background, int tolerance) {
  // The coverage that best explains the pixel, then how far the pixel is from that mix.
  const int channels[3][3] = {{pixel.red(), ink.red(), background.red()},
                              {pixel.green(), ink.green(), background.green()},
                              {pixel.blue(), ink.blue(), background.blue()}};
  double num = 0, den = 0;
  for (const auto& c : channels) {
    num += double(c[0] - c[2]) * (c[1] - c[2]);
    den += double(c[1] - c[2]) * (c[1] - c[2]);
  }
  // t is the least-squares coverage, clamped to 0..1. For black ink over white, a 128 grey pixel
  // gives t = 127/255 and a mix of 128, so it passes. Equal ink and background give t = 0, so the
  // pixel must match the background; alpha is not compared.
  const double t = den > 0 ? std::clamp(num / den, 0.0, 1.0) : 0.0;
  for (const auto& c : channels)
    if (std::abs(c[0] - (c[2] + t * (c[1] - c[2]))) > tolerance) return false;
  return true;
}

namespace {

template <class Test>
int count(const QImage& image, const QRect& area, Test test) {
  int n = 0;
  // Parts of the area outside the image are skipped; QRect's right and bottom are inclusive, hence
  // <=.
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x)
      if (test(image.pixelColor(x, y))) ++n;
  return n;
}

}  // namespace

int countNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
  return count(image, area, [&](const QColor& c) { return near(c, colour, tolerance); });
}

int countNotNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance) {
  return count(image, area, [&](const QColor& c) { return !near(c, colour, tolerance); });
}

int countForeign(const QImage& image, const QRect& area, const QColor& ink, const QColor& background,
                 int tolerance) {
  return count(image, area, [&](const QColor& c) { return !isBlend(c, ink, background, tolerance); });
}

}  // namespace parlune::testing
