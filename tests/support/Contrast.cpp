/*
 * Implements the WCAG 2 measures declared in the header on QImage pixels. Luminance comes from
 * linearised sRGB channels, and contrast from two luminances. inkOnGround first finds the
 * commonest colour of an area, then scans it again for the pixel of highest contrast against it.
 * Alpha is forced opaque on every pixel read, so transparency plays no part.
 */
#include "tests/support/Contrast.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace parlune::testing {

double relativeLuminance(const QColor& colour) {
  // This is the inverse sRGB transfer: channels at or below 0.04045 scale linearly, and higher
  // ones follow the 2.4 power curve.
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  // Both luminances are offset by 0.05 before dividing, so black on white gives 1.05 / 0.05 = 21
  // and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor commonestColour(const QImage& image, const QRect& area) {
  std::unordered_map<QRgb, int> counts;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  QRgb best = 0;
  int most = -1;
  for (const auto& [rgb, n] : counts)
    if (n > most || (n == most && rgb < best)) best = rgb, most = n;
  return QColor::fromRgb(best);
}

InkOnGround inkOnGround(const QImage& image, const QRect& area) {
  InkOnGround seen;
  seen.ground = commonestColour(image, area);
  seen.ink = seen.ground;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y)
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor pixel = QColor::fromRgb(image.pixel(x, y) | 0xff000000u);
      // Only a strictly greater ratio replaces the ink. A uniform area therefore keeps the ground
      // as ink at ratio 1, and the first pixel in row order wins ties.
      if (const double ratio = contrastRatio(pixel, seen.ground); ratio > seen.ratio) seen.ratio = ratio, seen.ink = pixel;
    }
  return seen;
}

std::string InkOnGround::describe() const {
  char text[96];
  // The buffer is 96 bytes, and snprintf truncates anything longer.
  std::snprintf(text, sizeof text, "%s on %s, %.2f:1", ink.name().toStdString().c_str(),
                ground.name().toStdString().c_str(), ratio);
  return text;
}

bool isLightNeutral(const QColor& colour) {
  const int spread = std::max({colour.red(), colour.green(), colour.blue()}) -
                     std::min({colour.red(), colour.green(), colour.blue()});
  // Neutral here means channels within 16 of each other on the 0–255 scale, together with
  // luminance above 0.3.
  return spread < 16 && relativeLuminance(colour) > 0.3;
}

}  // namespace parlune::testing
