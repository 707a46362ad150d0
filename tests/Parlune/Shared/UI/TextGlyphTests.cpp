#include <gtest/gtest.h>

#include <QFile>
#include <QGlyphRun>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextLayout>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune {
namespace {

namespace fs = std::filesystem;
using namespace parlune::testing;

// A code point that is drawn as a glyph: not a private-use marker, a joiner or a selector.
bool isDrawn(char32_t c) {
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use: the snippet expander's markers
  if (c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F)) return false;
  return c > 0x7F;
}

// Every code point beyond ASCII that the views and their presenters write: the escapes
// (\uXXXX, with QML's surrogate pairs, and \UXXXXXXXX) and the raw characters of every line but
// the comments, under Parlune/.
std::set<char32_t> symbolsInSources() {
  static const QRegularExpression escape(QStringLiteral(R"(\\u([0-9A-Fa-f]{4})|\\U([0-9A-Fa-f]{8}))"));
  std::set<char32_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(PARLUNE_SOURCE_DIR) / "Parlune")) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".qml" && extension != ".cpp" && extension != ".hpp")) continue;
    QFile file(QString::fromStdString(entry.path().string()));
    if (!file.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& bytes : file.readAll().split('\n')) {
      QString line = QString::fromUtf8(bytes);
      const QString trimmed = line.trimmed();
      if (trimmed.startsWith(QStringLiteral("//")) || trimmed.startsWith(QStringLiteral("*")) ||
          trimmed.startsWith(QStringLiteral("/*")))
        continue;
      if (const auto comment = line.indexOf(QStringLiteral(" // ")); comment >= 0) line.truncate(comment);
      char32_t high = 0;
      for (auto it = escape.globalMatch(line); it.hasNext();) {
        const auto match = it.next();
        char32_t c = match.captured(1).isEmpty() ? match.captured(2).toUInt(nullptr, 16)
                                                  : match.captured(1).toUInt(nullptr, 16);
        if (c >= 0xD800 && c <= 0xDBFF) {
          high = c;
          continue;
        }
        if (c >= 0xDC00 && c <= 0xDFFF && high) c = 0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00);
        high = 0;
        if (isDrawn(c)) found.insert(c);
      }
      for (const char32_t c : line.toUcs4())
        if (isDrawn(c)) found.insert(c);
    }
  }
  return found;
}

std::string hex(char32_t c) { return QString::number(uint(c), 16).toUpper().toStdString(); }

// Whether `text` in `font` finds a glyph for each of its characters in some installed font, as
// Qt's fallback looks for one; glyph 0 is the font's empty box.
bool hasGlyphs(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const auto runs = layout.glyphRuns();
  if (runs.isEmpty()) return false;
  for (const QGlyphRun& run : runs)
    for (const quint32 glyph : run.glyphIndexes())
      if (glyph == 0) return false;
  return true;
}

// No symbol the views show comes out as an empty box: the emoji come from a colour emoji font
// (scripts/setup installs one), the rest from the desktop's fonts.
TEST(TextGlyphs, EverySymbolTheViewsWriteHasAGlyph) {
  testApplication();
  Style style;
  const std::set<char32_t> symbols = symbolsInSources();
  for (const char32_t expected : {U'\U0001F389', U'\U0001F310', U'\u26A0', U'\u2026', U'\u2014'})
    EXPECT_TRUE(symbols.count(expected)) << "the scan finds U+" << hex(expected);
  for (const char32_t c : symbols) {
    const QString text = QString::fromUcs4(&c, 1);
    for (const QFont& font : {style.body(), style.headline(), style.title()})
      EXPECT_TRUE(hasGlyphs(text, font)) << "U+" << hex(c) << " in " << font.family().toStdString();
  }
  const char32_t missing = 0x10FFFD;  // a private-use code point no font draws
  EXPECT_FALSE(hasGlyphs(QString::fromUcs4(&missing, 1), style.body())) << "the check tells a box";
}

// The title of the guide's last page, drawn by Qt Quick as the guide draws it: the party popper
// comes out in colour, not as a box in the text's ink.
TEST(TextGlyphs, TheEmojiAreDrawnInColour) {
  testApplication();
  QQmlEngine engine;
  installQmlGround(engine);
  QQuickWindow window;
  window.setColor(Qt::white);
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQuick
      import Parlune
      Column {
          Text { objectName: "party"; text: "You're all set \uD83C\uDF89"; font: Style.title; color: "black" }
          Text { objectName: "globe"; text: "\uD83C\uDF10"; font: Style.title; color: "black" }
      })",
                    QUrl(QStringLiteral("qrc:/tests/EmojiSheet.qml")));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto* sheet = qobject_cast<QQuickItem*>(root.get());
  window.resize(int(sheet->width()) + 8, int(sheet->height()) + 8);
  sheet->setParentItem(window.contentItem());
  const QImage picture = grabWindow(window);
  ASSERT_FALSE(picture.isNull());
  keepImage(picture, "emoji");
  for (const char* name : {"party", "globe"}) {
    SCOPED_TRACE(name);
    const auto items = findItems(*sheet, QString::fromLatin1(name));
    ASSERT_EQ(items.size(), 1);
    const QRect at = pixelRect(*items.front()) & picture.rect();
    int coloured = 0;
    for (int y = at.top(); y <= at.bottom(); ++y)
      for (int x = at.left(); x <= at.right(); ++x) {
        const QColor p = picture.pixelColor(x, y);
        if (p.hsvSaturationF() > 0.4 && p.valueF() > 0.3) ++coloured;
      }
    EXPECT_GT(coloured, 20) << "pixels of the emoji's own colours";
  }
}

}  // namespace
}  // namespace parlune
