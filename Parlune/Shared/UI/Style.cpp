/*
 * Snapshots the application palette and font into a Values struct, derives the colours from the
 * palette's window and text colours, and serves every getter from that snapshot. An event filter
 * on the application reads the snapshot again when the palette or the font changes. refresh
 * compares whole snapshots, so changed fires only when something actually differs.
 */
#include "Parlune/Shared/UI/Style.hpp"

#include <QEvent>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <cmath>

#include "Parlune/Shared/UI/BrandColour.hpp"

namespace parlune {

namespace {

QColor withAlpha(QColor colour, double alpha) {
  // Works on a copy, so the palette colour passed in is left untouched.
  colour.setAlphaF(float(alpha));
  return colour;
}

QColor shade(bool dark, QColor light, QColor darkShade) { return dark ? darkShade : light; }

// `top` at `amount` over the opaque `ground`, opaque.
QColor mix(const QColor& top, const QColor& ground, double amount) {
  // A plain linear blend per channel that ignores top's alpha; fromRgbF makes the result opaque.
  // Example: black text over a white window at 0.06 gives 0.94 in each channel.
  const auto channel = [amount](double t, double g) { return float(t * amount + g * (1 - amount)); };
  return QColor::fromRgbF(channel(top.redF(), ground.redF()), channel(top.greenF(), ground.greenF()),
                          channel(top.blueF(), ground.blueF()));
}

}  // namespace

Style::Style(QObject* parent) : QObject(parent), v_(current()) {
  // Without an application instance no filter is installed, and the values never refresh.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

Style::Values Style::current() {
  const QPalette palette = QGuiApplication::palette();
  const QColor window = palette.color(QPalette::Window);
  const QColor text = palette.color(QPalette::WindowText);
  Values v;
  // The threshold is strict, so a window at exactly 0.5 lightness counts as light.
  v.dark = window.lightnessF() < 0.5;
  v.desktopFont = QGuiApplication::font();
  // Clamped to at least 1 so that systemFont never scales from zero.
  v.bodyPixels = std::max(1, QFontInfo(v.desktopFont).pixelSize());

  v.primary = withAlpha(text, 0.85);
  // Strong enough for 4.5:1 on the groups, which are a shade off the window.
  v.secondary = withAlpha(text, 0.65);
  v.tertiary = withAlpha(text, v.dark ? 0.25 : 0.26);
  v.quaternary = withAlpha(text, 0.1);
  v.quaternaryFill = withAlpha(text, v.dark ? 0.1 : 0.05);
  v.regularMaterial = withAlpha(window, 0.8);
  v.thickMaterial = withAlpha(window, 0.92);
  v.separator = withAlpha(text, 0.1);
  v.windowBackground = window;
  v.controlBackground = palette.color(QPalette::Base);
  v.controlFill = mix(text, window, v.dark ? 0.12 : 0.06);
  v.controlBorder = mix(text, window, v.dark ? 0.55 : 0.5);
  v.red = shade(v.dark, QColor(255, 59, 48), QColor(255, 69, 58));
  v.orange = shade(v.dark, QColor(255, 149, 0), QColor(255, 159, 10));
  v.yellow = shade(v.dark, QColor(255, 204, 0), QColor(255, 214, 10));
  v.green = shade(v.dark, QColor(40, 205, 65), QColor(50, 215, 75));
  v.redText = shade(v.dark, QColor(190, 25, 25), QColor(255, 125, 115));
  v.orangeText = shade(v.dark, QColor(150, 80, 0), v.orange);
  v.greenText = shade(v.dark, QColor(16, 110, 36), v.green);
  v.brand = toQColor(brandColour);
  v.brandText = toQColor(brandTextColour(v.dark));
  return v;
}

QFont Style::systemFont(qreal points, int weight) const {
  QFont font = v_.desktopFont;
  // Pixel sizes, so a view can size a symbol to the text beside it (font.pixelSize).
  font.setPixelSize(std::max(1, int(std::lround(v_.bodyPixels * points / bodyPoints))));
  font.setWeight(QFont::Weight(weight));
  return font;
}

bool Style::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() &&
      (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ApplicationFontChange))
    refresh();
  // Always hands on to the base class, so the event is not consumed.
  return QObject::eventFilter(watched, event);
}

void Style::refresh() {
  Values fresh = current();
  if (fresh == v_) return;
  v_ = std::move(fresh);
  emit changed();
}

}  // namespace parlune
