#pragma once

class QColor;

namespace parlune {

// The application's brand colour, and its variant for text and symbols, which needs more
// contrast against the window and so depends on the appearance.
struct BrandColour {
  double red, green, blue, alpha;
  bool operator==(const BrandColour&) const = default;
};
inline constexpr BrandColour brandColour{0.11, 0.62, 0.46, 1.0};
// The emphasised-text colour, resolved for a light or dark appearance.
BrandColour brandTextColour(bool darkAppearance);

QColor toQColor(const BrandColour& colour);

}  // namespace parlune
