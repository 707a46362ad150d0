/*
 * Serves symbol images to QML. requestImage splits the id at "?", percent-decodes the name, reads
 * the ink from the color query item and draws into a transparent image through symbols::draw. An
 * unknown name leaves the image transparent and is logged once through warnOnce.
 */
#include "Parlune/Shared/UI/SymbolImageProvider.hpp"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QUrl>
#include <QUrlQuery>

#include <mutex>
#include <set>
#include <string>

#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/UI/Symbols.hpp"

namespace parlune {

namespace {

constexpr int defaultSize = 16;

void warnOnce(const std::string& name) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    // insert returns false for a name already seen; the log call runs after the lock is released.
    if (!warned.insert(name).second) return;
  }
  Logger("Views").warning("No symbol named \"" + name + "\"; drawing nothing");
}

QColor inkFrom(const QString& text) {
  // Hex digits without "#", which would start a URL fragment; colour names pass as they are.
  QColor ink = QColor::fromString(u'#' + text);
  // Empty or unparsable text fails both forms and falls back to black.
  if (!ink.isValid()) ink = QColor::fromString(text);
  return ink.isValid() ? ink : QColor(Qt::black);
}

}  // namespace

// Image requests may come from the loader thread; drawing on a QImage is safe there.
SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype mark = id.indexOf(u'?');
  // With no "?" mark is -1, and left(-1) returns the whole id.
  const std::string name = QUrl::fromPercentEncoding(id.left(mark).toUtf8()).toStdString();
  const QUrlQuery query(mark < 0 ? QString() : id.mid(mark + 1));
  const QColor ink = inkFrom(query.queryItemValue(QStringLiteral("color")));

  const int width = requestedSize.width() > 0 ? requestedSize.width() : defaultSize;
  // A missing height follows the width, so 24 × 0 gives 24 × 24.
  const int height = requestedSize.height() > 0 ? requestedSize.height() : width;
  QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  if (symbols::exists(name)) {
    QPainter painter(&out);
    symbols::draw(painter, QRectF(0, 0, width, height), name, ink);
  } else {
    warnOnce(name);
  }
  if (size) *size = out.size();
  return out;
}

}  // namespace parlune
