#include "Parlune/App/TrayIcon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace parlune {

namespace {

const QColor brand = QColor::fromRgbF(0.11f, 0.62f, 0.46f);

void drawMicrophone(QPainter& p, qreal s, const QColor& colour, bool filled) {
  p.setPen(filled ? Qt::NoPen : QPen(colour, 1.3 * s));
  p.setBrush(filled ? QBrush(colour) : QBrush(Qt::NoBrush));
  p.drawRoundedRect(QRectF(5.5 * s, 1 * s, 5 * s, 9 * s), 2.5 * s, 2.5 * s);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(colour, 1.3 * s));
  p.drawArc(QRectF(3.5 * s, 4 * s, 9 * s, 8 * s), 180 * 16, 180 * 16);
  p.drawLine(QPointF(8 * s, 12 * s), QPointF(8 * s, 14.5 * s));
  p.drawLine(QPointF(5.5 * s, 14.5 * s), QPointF(10.5 * s, 14.5 * s));
}

void draw(QPainter& p, qreal s, const std::string& symbol) {
  if (symbol == "mic.fill") {
    drawMicrophone(p, s, QColor(0xe0, 0x3c, 0x31), true);
  } else if (symbol == "waveform") {
    p.setPen(Qt::NoPen);
    p.setBrush(brand);
    const qreal heights[] = {4, 9, 13, 8, 5};
    for (int i = 0; i < 5; ++i)
      p.drawRoundedRect(QRectF((1.5 + i * 2.8) * s, (8 - heights[i] / 2) * s, 1.8 * s, heights[i] * s), 0.9 * s,
                        0.9 * s);
  } else if (symbol == "arrow.down.circle") {
    p.setPen(QPen(brand, 1.3 * s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(1.5 * s, 1.5 * s, 13 * s, 13 * s));
    p.drawLine(QPointF(8 * s, 4.5 * s), QPointF(8 * s, 11 * s));
    p.drawLine(QPointF(5 * s, 8.5 * s), QPointF(8 * s, 11.5 * s));
    p.drawLine(QPointF(11 * s, 8.5 * s), QPointF(8 * s, 11.5 * s));
  } else if (symbol == "exclamationmark.triangle") {
    QPainterPath tri;
    tri.moveTo(8 * s, 1.5 * s);
    tri.lineTo(15 * s, 14.5 * s);
    tri.lineTo(1 * s, 14.5 * s);
    tri.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe8, 0xa3, 0x17));
    p.drawPath(tri);
    p.setPen(QPen(Qt::black, 1.5 * s));
    p.drawLine(QPointF(8 * s, 6 * s), QPointF(8 * s, 10 * s));
    p.drawPoint(QPointF(8 * s, 12.5 * s));
  } else if (symbol == "mic.slash") {
    drawMicrophone(p, s, Qt::gray, false);
    p.setPen(QPen(Qt::gray, 1.5 * s));
    p.drawLine(QPointF(2 * s, 2 * s), QPointF(14 * s, 14 * s));
  } else {
    drawMicrophone(p, s, brand, true);
  }
}

}  // namespace

QIcon makeTrayIcon(const std::string& symbol) {
  QIcon icon;
  for (int size : {16, 18, 22, 24, 32, 48, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, size / 16.0, symbol);
    icon.addPixmap(pm);
  }
  return icon;
}

QIcon makeTrayIcon() { return makeTrayIcon("mic"); }

}  // namespace parlune
