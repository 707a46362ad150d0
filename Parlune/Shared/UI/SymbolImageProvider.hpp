#pragma once

#include <QQuickImageProvider>

namespace parlune {

// "image://symbol/<name>?color=<rrggbb or aarrggbb>" for the views: the symbol table's drawing
// in that colour, at the image's source size (16 × 16 without one). An unknown name gives a
// transparent image and one warning per name for the life of the process.
class SymbolImageProvider final : public QQuickImageProvider {
 public:
  static constexpr const char* providerId = "symbol";

  SymbolImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace parlune
