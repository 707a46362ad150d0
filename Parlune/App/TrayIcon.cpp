#include "Parlune/App/TrayIcon.hpp"

#include <QColor>
#include <QPainter>
#include <QPixmap>

#include <string_view>

#include "Parlune/Shared/UI/BrandColour.hpp"
#include "Parlune/Shared/UI/Symbols.hpp"

namespace parlune {

namespace {

struct TraySymbol {
  std::string_view symbol;
  QColor ink;
};

// The tray draws the controller's symbols from the views' table, each in a colour of its own
// since the panel behind it follows no theme of ours; the idle "mic" is the brand mark.
TraySymbol traySymbol(const std::string& symbol) {
  const QColor brand = toQColor(brandColour);
  if (symbol == "mic.fill") return {"mic.fill", QColor(0xe0, 0x3c, 0x31)};
  if (symbol == "waveform") return {"waveform", brand};
  if (symbol == "arrow.down.circle") return {"arrow.down.circle", brand};
  if (symbol == "exclamationmark.triangle") return {"exclamationmark.triangle.fill", QColor(0xe8, 0xa3, 0x17)};
  if (symbol == "mic.slash") return {"mic.slash", Qt::gray};
  return {"mic.fill", brand};
}

}  // namespace

QIcon makeTrayIcon(const std::string& symbol) {
  const TraySymbol shown = traySymbol(symbol);
  QIcon icon;
  for (int size : {16, 18, 22, 24, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    symbols::draw(p, QRectF(0, 0, size, size), shown.symbol, shown.ink);
    icon.addPixmap(pm);
  }
  return icon;
}

QIcon makeTrayIcon() { return makeTrayIcon("mic"); }

}  // namespace parlune
