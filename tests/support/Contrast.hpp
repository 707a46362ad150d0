#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <string>

// Legibility read from real pixels, as WCAG 2 measures it: relative luminance and contrast ratio.
namespace parlune::testing {

// The relative luminance of an opaque colour (0 black … 1 white).
double relativeLuminance(const QColor& colour);
// The contrast ratio of two opaque colours, 1 (none) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

// The commonest colour of `area` in `image`.
QColor commonestColour(const QImage& image, const QRect& area);

// What a text or a symbol shows in `area`: its ground is the commonest colour there, its ink the
// pixel that stands out most from that ground (where a glyph covers a pixel whole).
struct InkOnGround {
  QColor ink, ground;
  double ratio = 1;
  std::string describe() const;
};
InkOnGround inkOnGround(const QImage& image, const QRect& area);

// Whether `colour` is a light grey or white: the look of the controls of Qt's Basic style, which
// is the same in both themes.
bool isLightNeutral(const QColor& colour);

}  // namespace parlune::testing
