#include "Parlune/App/TrayIcon.hpp"

#include <QPainter>
#include <QPixmap>

namespace parlune {

QIcon makeTrayIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4a, 0x6c, 0xf7));
    // A microphone: capsule, stand and base.
    const qreal s = size / 16.0;
    p.drawRoundedRect(QRectF(5.5 * s, 1 * s, 5 * s, 9 * s), 2.5 * s, 2.5 * s);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x4a, 0x6c, 0xf7), 1.3 * s));
    p.drawArc(QRectF(3.5 * s, 4 * s, 9 * s, 8 * s), 180 * 16, 180 * 16);
    p.drawLine(QPointF(8 * s, 12 * s), QPointF(8 * s, 14.5 * s));
    p.drawLine(QPointF(5.5 * s, 14.5 * s), QPointF(10.5 * s, 14.5 * s));
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace parlune
