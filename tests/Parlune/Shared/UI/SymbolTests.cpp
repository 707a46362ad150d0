/*
 * Checks the built-in symbol drawings in two ways. symbols::image draws each known name straight
 * into an image, and the QML Symbol item draws every name inside a window grabbed in the light and
 * then the dark theme. The wanted list pins the names the app needs. Pixel counts check each
 * drawing for enough ink, distinct shapes and only the expected tint. A logging sink collects
 * warnings to show that an unknown name is reported once.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "Parlune/Shared/UI/Symbols.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune {
namespace {

using namespace parlune::testing;

// The names the views and the tray ask for.
const char* const wanted[] = {
    "accessibility", "arrow.down", "arrow.down.circle", "arrow.down.circle.fill", "arrow.triangle.2.circlepath",
    "arrow.up.forward.app", "character.book.closed", "checkmark.circle", "checkmark.circle.fill", "chevron.down",
    "circle", "circle.lefthalf.filled", "clock", "clock.arrow.circlepath", "cpu", "doc.on.clipboard",
    "doc.on.doc", "escape", "exclamationmark", "exclamationmark.triangle", "exclamationmark.triangle.fill", "flame",
    "gauge.with.needle", "gearshape", "globe", "hand.raised", "house", "info.circle", "keyboard", "lock",
    "lock.fill", "menubar.arrow.up.rectangle", "mic", "mic.fill", "mic.slash", "moon", "play.circle",
    "slider.horizontal.3", "sun.max", "text.badge.checkmark", "text.bubble", "textformat", "waveform", "xmark",
    // The records pages.
    "exclamationmark.circle", "magnifyingglass", "pencil", "plus", "trash", "xmark.circle.fill",
};

// Every wanted name has a drawing of its own: no two names share a picture, none is empty, and an
// unknown name draws nothing.
TEST(Symbols, EveryWantedNameHasADrawingOfItsOwn) {
  testApplication();
  for (const char* name : wanted) EXPECT_TRUE(symbols::exists(name)) << name;

  // names() must come sorted. Images are pushed in the same order, so images[i] always belongs to
  // names[i].
  const auto& names = symbols::names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<QImage> images;
  for (auto name : names) {
    images.push_back(symbols::image(name, 32, Qt::black));
    int inked = 0;
    // Counts pixels with any alpha at all. More than 40 of the 1024 means the drawing is not
    // blank.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) inked += qAlpha(images.back().pixel(x, y)) > 0;
    EXPECT_GT(inked, 40) << name;
  }
  // Compares every pair once, with j starting past i, so any two names that draw the same picture
  // fail here. The work grows with the square of the name count.
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      EXPECT_NE(images[i], images[j]) << names[i] << " and " << names[j] << " look the same";

  EXPECT_FALSE(symbols::exists("no.such.symbol"));
  QImage unknown = symbols::image("no.such.symbol", 16, Qt::black);
  // An unknown name must give a fully transparent 16 by 16 premultiplied ARGB image, compared
  // pixel for pixel.
  EXPECT_EQ(unknown, [] {
    QImage blank(16, 16, QImage::Format_ARGB32_Premultiplied);
    blank.fill(Qt::transparent);
    return blank;
  }());
}

// Lays the names out ten to a row in 40-pixel cells, each with a 32-pixel Symbol inset by 4 and
// tinted in the brand text colour. One extra cell draws a symbol with no colour set, which is why
// the height counts names.length + 1. objectName carries the name so findItems can find each item
// again.
constexpr const char* sheetSource = R"(
import QtQuick
import Parlune

Rectangle {
    id: sheet
    property var names: []
    color: Style.windowBackground
    width: 10 * 40
    height: Math.ceil((names.length + 1) / 10) * 40

    Grid {
        columns: 10
        Repeater {
            model: sheet.names
            delegate: Item {
                id: cell
                required property string modelData
                width: 40
                height: 40
                Symbol {
                    objectName: "symbol:" + cell.modelData
                    x: 4
                    y: 4
                    size: 32
                    name: cell.modelData
                    color: Style.brandText
                }
            }
        }
        Item {
            width: 40
            height: 40
            Symbol {
                objectName: "default ink"
                x: 4
                y: 4
                size: 32
                name: "checkmark.circle.fill"
            }
        }
    }
}
)";

// Shared between the logging sink and the test through a shared_ptr. The mutex guards warnings
// whenever either side touches it.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> warnings;
};

// Every symbol drawn through the views' module, in the light and then, switched live, in the dark
// theme: each frame holds ink in the style's brand-text colour and nothing else, the symbol
// without a colour is drawn in the primary label colour, and an unknown name leaves its frame
// empty and is reported once.
TEST(SymbolsInViews, EverySymbolInLightAndDark) {
  testApplication();
  apply(AppTheme::light);
  auto captured = std::make_shared<Captured>();
  // Keeps only Views records, the category in which the unknown-symbol warning is expected.
  Logger::setSinkForTesting([captured](const Logger::Record& r) {
    if (r.category != "Views") return;
    std::lock_guard lock(captured->mutex);
    captured->warnings.push_back(r.message);
  });
  // An empty shared_ptr with a deleter serves as a scope guard. When the test leaves, even through
  // a failed ASSERT, the sink is removed and the light theme is restored.
  const std::shared_ptr<void> restore(nullptr, [](void*) {
    Logger::setSinkForTesting({});
    apply(AppTheme::light);
  });

  QQmlEngine engine;
  installQmlGround(engine);
  // Made before the sheet, so the sheet goes first.
  QQuickWindow window;
  QQmlComponent component(&engine);
  component.setData(sheetSource, QUrl(QStringLiteral("qrc:/tests/SymbolSheet.qml")));
  QStringList names;
  for (auto name : symbols::names()) names << QString::fromUtf8(name.data(), qsizetype(name.size()));
  // The unknown name appears in two cells, so the single warning checked at the end shows that
  // reports are per name, not per item.
  names << "no.such.symbol"
        << "no.such.symbol";
  // The names go in as an initial property, so the Repeater builds every cell as the sheet is
  // created.
  std::unique_ptr<QObject> root(component.createWithInitialProperties({{"names", names}}));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* sheet = qobject_cast<QQuickItem*>(root.get());
  // The window takes the sheet's size, so the grab covers every cell.
  window.resize(int(sheet->width()), int(sheet->height()));
  sheet->setParentItem(window.contentItem());

  for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    SCOPED_TRACE(std::string(rawValue(theme)));
    // The theme switches while the sheet stays alive. A fresh Style is then made to read the new
    // palette for the expected colours.
    apply(theme);
    const bool dark = theme == AppTheme::dark;
    Style style;
    ASSERT_EQ(style.dark(), dark);
    const QColor background = QGuiApplication::palette().color(QPalette::Window);
    const QColor ink = toQColor(brandTextColour(dark));

    const QImage picture = grabWindow(window);
    ASSERT_FALSE(picture.isNull());
    keepImage(picture, std::string("symbols-") + std::string(rawValue(theme)));
    // The bottom-right pixel lies outside every 32-pixel symbol, since each sits 4 pixels inside
    // its 40-pixel cell, so it must show the sheet's own colour.
    EXPECT_TRUE(near(picture.pixelColor(picture.width() - 1, picture.height() - 1), background))
        << "the sheet's background follows the theme";

    for (auto name : symbols::names()) {
      SCOPED_TRACE(std::string(name));
      const auto symbol =
          findItems(*sheet, QStringLiteral("symbol:") + QString::fromUtf8(name.data(), qsizetype(name.size())));
      ASSERT_EQ(symbol.size(), 1);
      const QRect frame = pixelRect(*symbol.front());
      // A 32 by 32 frame keeps the pixel thresholds below in the units they were chosen for.
      ASSERT_EQ(frame.size(), QSize(32, 32));
      const int inked = countNotNear(picture, frame, background);
      EXPECT_GT(inked, 40) << "too little ink";
      // At most 32 × 32 × 8 / 10 = 819 pixels may differ from the background.
      EXPECT_LT(inked, 32 * 32 * 8 / 10) << "the frame is flooded";
      // More than 12 pixels must lie within 10 of the tint, and at tolerance 12 none may be
      // foreign to both the tint and the background.
      EXPECT_GT(countNear(picture, frame, ink, 10), 12) << "no pixel in the tint";
      EXPECT_EQ(countForeign(picture, frame, ink, background, 12), 0) << "a colour other than the tint";
    }

    const auto plain = findItems(*sheet, QStringLiteral("default ink"));
    ASSERT_EQ(plain.size(), 1);
    // The style's primary colour is blended over the background first, so a translucent colour is
    // compared as it appears in the grab.
    const QColor primary = over(style.primary(), background);
    EXPECT_GT(countNear(picture, pixelRect(*plain.front()), primary, 10), 100);
    EXPECT_EQ(countForeign(picture, pixelRect(*plain.front()), primary, background, 12), 0);

    const auto unknown = findItems(*sheet, QStringLiteral("symbol:no.such.symbol"));
    // Both cells of the unknown name must be found, and each must be drawn without any ink.
    ASSERT_EQ(unknown.size(), 2);
    for (auto* item : unknown) EXPECT_EQ(countNotNear(picture, pixelRect(*item), background), 0);
  }
  std::lock_guard lock(captured->mutex);
  ASSERT_EQ(captured->warnings.size(), 1u) << "one warning for the unknown name, however often it is drawn";
  EXPECT_NE(captured->warnings[0].find("no.such.symbol"), std::string::npos);
}

}  // namespace
}  // namespace parlune
