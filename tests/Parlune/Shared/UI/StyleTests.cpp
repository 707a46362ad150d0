/*
 * Checks Style against the live application theme. Its colours follow the palette that apply sets,
 * and its changed signal fires only when the look really changes. Its text styles scale from the
 * desktop font, and views reach the formatters through the module that installQmlGround registers.
 * contrast judges colours as blended over the window, so translucent label colours are measured as
 * they are seen.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune {
namespace {

// How far a colour, as the window shows it, stands from the window's own colour.
double contrast(const QColor& colour, const QColor& window) {
  // over blends the colour onto the window first, so alpha counts. The result is a lightness gap
  // between 0 and 1.
  return std::abs(testing::over(colour, window).lightnessF() - window.lightnessF());
}

// The style follows the theme as it changes, announcing only real changes, and keeps the
// label levels apart in both appearances.
TEST(Style, FollowsTheThemeLive) {
  testing::testApplication();
  // Starts light so that the first dark case is a real change and counts exactly one signal.
  apply(AppTheme::light);
  Style style;
  int changes = 0;
  QObject::connect(&style, &Style::changed, [&] { ++changes; });

  struct Case {
    AppTheme theme;
    bool dark;
    int changes;
  } cases[] = {{AppTheme::dark, true, 1}, {AppTheme::dark, true, 0}, {AppTheme::light, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.theme)));
    changes = 0;
    apply(c.theme);
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(style.dark(), c.dark);
    const QPalette palette = QGuiApplication::palette();
    const QColor window = palette.color(QPalette::Window);
    EXPECT_EQ(style.windowBackground(), window);
    EXPECT_EQ(style.controlBackground(), palette.color(QPalette::Base));
    // Compared by rgb only, so the primary colour may differ from WindowText in alpha alone.
    EXPECT_EQ(style.primary().rgb(), palette.color(QPalette::WindowText).rgb()) << "text keeps the palette's hue";
    EXPECT_EQ(style.brandText(), toQColor(brandTextColour(c.dark)));
    EXPECT_EQ(style.brand(), toQColor(brandColour));
    EXPECT_GT(contrast(style.brandText(), window), 0.2) << "brand text must read on the window";

    const QColor levels[] = {style.primary(), style.secondary(), style.tertiary(), style.quaternary()};
    // Each label level must stand farther from the window than the next, from primary down to
    // quaternary.
    for (int i = 0; i + 1 < 4; ++i)
      EXPECT_GT(contrast(levels[i], window), contrast(levels[i + 1], window)) << "label level " << i;
    EXPECT_GT(contrast(style.primary(), window), 0.5);
    EXPECT_GT(contrast(style.quaternary(), window), 0.0);
    // Both materials are translucent, with the regular one more see-through than the thick one.
    EXPECT_LT(style.regularMaterial().alphaF(), style.thickMaterial().alphaF());
    EXPECT_LT(style.thickMaterial().alphaF(), 1.0) << "materials let what is behind show through";
  }
  apply(AppTheme::system);
  EXPECT_FALSE(style.dark()) << "the offscreen desktop is light";
}

TEST(Style, TextStylesScaleFromTheDesktopFont) {
  testing::testApplication();
  // Saved so the setFont at the end restores the desktop font for later tests.
  const QFont saved = QGuiApplication::font();
  Style style;
  int changes = 0;
  QObject::connect(&style, &Style::changed, [&] { ++changes; });
  QFont desktop = saved;
  desktop.setPixelSize(20);
  QGuiApplication::setFont(desktop);
  // One setFont on the application emits changed exactly once.
  EXPECT_EQ(changes, 1);

  struct Case {
    const char* name;
    QFont font;
    int pixels;
    int weight;
  } cases[] = {
      {"body", style.body(), 20, QFont::Normal},           {"callout", style.callout(), 18, QFont::Normal},
      {"subheadline", style.subheadline(), 17, QFont::Normal}, {"headline", style.headline(), 20, QFont::DemiBold},
      {"title3", style.title3(), 23, QFont::Normal},       {"title2", style.title2(), 26, QFont::Normal},
      {"largeTitle", style.largeTitle(), 40, QFont::Normal},
      {"system 15 medium", style.systemFont(15, QFont::Medium), 23, QFont::Medium},
  };
  // With a 20-pixel desktop font, body matches it and the other styles take the pixel sizes in the
  // table. Only headline changes weight, to DemiBold at body size, and every style keeps the
  // desktop family.
  for (const auto& c : cases) {
    EXPECT_EQ(c.font.pixelSize(), c.pixels) << c.name;
    EXPECT_EQ(c.font.weight(), c.weight) << c.name;
    EXPECT_EQ(c.font.family(), desktop.family()) << c.name;
  }
  QGuiApplication::setFont(saved);
}

// Views reach the formatters as the module's `Format` singleton.
TEST(Style, ViewsFormatThroughTheGround) {
  testing::testApplication();
  QQmlEngine engine;
  // Registers the Parlune module on this engine, so the inline component can import it and use
  // Format.
  installQmlGround(engine);
  QQmlComponent component(&engine);
  component.setData(R"(import QtQml
import Parlune
QtObject { property string size: Format.byteCount(600000000); property string share: Format.percent(0.999) })",
                    QUrl());
  std::unique_ptr<QObject> object(component.create());
  // A null object means the QML failed to load, and the error string says why.
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("size").toString().toStdString(), "600 MB");
  // Gives the same results as the C++ formatters: 600000000 bytes reads as 600 MB, and 0.999 drops
  // to 99%.
  EXPECT_EQ(object->property("share").toString().toStdString(), "99%");
}

}  // namespace
}  // namespace parlune
