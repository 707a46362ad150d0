/*
 * Picks the text variant of the brand colour by appearance, and narrows each component to float
 * for QColor.
 */
#include "Parlune/Shared/UI/BrandColour.hpp"

#include <QColor>

namespace parlune {

BrandColour brandTextColour(bool darkAppearance) {
  return darkAppearance ? BrandColour{0.36, 0.79, 0.65, 1.0} : BrandColour{0.06, 0.43, 0.34, 1.0};
}

QColor toQColor(const BrandColour& colour) {
  return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue), float(colour.alpha));
}

}  // namespace parlune
