/*
 * Draws a fixed set of named vector symbols. Each name maps in table to a lambda that paints on a
 * 16-unit grid through Canvas, which sets the pen or brush on every call and can erase with
 * knockout. draw looks the name up, renders the lambda into a fresh transparent square layer sized
 * to the device's pixels and scaled so 16 units fill it, then paints that layer centred in the
 * frame. image wraps draw to make a standalone QImage, and names and exists read the same table.
 * Because each symbol gets its own layer, a knockout erases only that symbol's ink, never what
 * lies beneath it on the caller's device.
 */
#include "Parlune/Shared/UI/Symbols.hpp"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <numbers>

namespace parlune::symbols {

namespace {

using P = QPointF;

// Drawing on the 16-unit grid in one ink. Everything is drawn on a layer of its own, so a
// cut-out clears only the symbol's own ink.
class Canvas {
 public:
  // Keeps a reference to the painter, so it must not outlive it; draw builds one per symbol on the
  // layer's painter.
  Canvas(QPainter& painter, const QColor& ink) : p_(painter), ink_(ink) {}

  void line(P a, P b, qreal width = 1.5) {
    // Every primitive sets its own pen or brush first, so state from the previous shape never
    // carries into the next.
    stroke(width);
    p_.drawLine(a, b);
  }
  void polyline(std::initializer_list<P> points, qreal width = 1.5) {
    stroke(width);
    p_.drawPolyline(points.begin(), int(points.size()));
  }
  void ring(P centre, qreal radius, qreal width = 1.3) {
    stroke(width);
    p_.drawEllipse(centre, radius, radius);
  }
  void disc(P centre, qreal radius) {
    fill();
    p_.drawEllipse(centre, radius, radius);
  }
  void ellipse(const QRectF& rect, qreal width = 1.3) {
    stroke(width);
    p_.drawEllipse(rect);
  }
  // Qt's angles: degrees counter-clockwise from three o'clock.
  void arc(P centre, qreal radius, qreal startDegrees, qreal spanDegrees, qreal width = 1.5) {
    stroke(width);
    // drawArc takes sixteenths of a degree, hence × 16; the int cast drops anything finer than
    // 1/16°.
    p_.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), int(startDegrees * 16),
               int(spanDegrees * 16));
  }
  // An arc ending in an arrowhead that points the way the arc runs.
  void arcArrow(P centre, qreal radius, qreal startDegrees, qreal spanDegrees, qreal width = 1.5) {
    arc(centre, radius, startDegrees, spanDegrees, width);
    const qreal end = (startDegrees + spanDegrees) * std::numbers::pi / 180.0;
    // Screen y grows downwards, so the sine is subtracted to keep Qt's counter-clockwise angles.
    const P at(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
    const qreal sign = spanDegrees > 0 ? 1.0 : -1.0;
    // along is the end point's derivative with respect to the angle, flipped for a negative
    // (clockwise) span, so it points the way the stroke travels; across is the outward radius.
    // Example: ending at 0° with a positive span, at is the three o'clock point and along is (0,
    // -1), so the tip sits 2.6 units above it.
    const P along(-std::sin(end) * sign, -std::cos(end) * sign);
    const P across(std::cos(end), -std::sin(end));
    QPainterPath head;
    // The tip is 2.6 ahead of the arc's end and the base is 0.6 behind it and 2.2 to either side,
    // so the base overlaps the stroke's end.
    head.moveTo(at + along * 2.6);
    head.lineTo(at - along * 0.6 + across * 2.2);
    head.lineTo(at - along * 0.6 - across * 2.2);
    head.closeSubpath();
    fillPath(head);
  }
  void roundRect(const QRectF& rect, qreal radius, qreal width = 1.3) {
    stroke(width);
    p_.drawRoundedRect(rect, radius, radius);
  }
  void fillRoundRect(const QRectF& rect, qreal radius) {
    fill();
    p_.drawRoundedRect(rect, radius, radius);
  }
  void fillPath(const QPainterPath& path) {
    fill();
    p_.drawPath(path);
  }
  void strokePath(const QPainterPath& path, qreal width = 1.5) {
    stroke(width);
    p_.drawPath(path);
  }
  // Whatever `cut` draws is cleared from the ink drawn so far.
  void knockout(const std::function<void()>& cut) {
    // Clear makes every pixel the cut covers transparent, whatever ink it held; it erases only the
    // symbol because draw gives each symbol its own layer.
    p_.setCompositionMode(QPainter::CompositionMode_Clear);
    cut();
    // Normal blending returns, so later shapes draw over the hole; the pen or brush the cut set
    // stays in place.
    p_.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }

 private:
  void stroke(qreal width) {
    // Round caps carry each line half its width past its end points.
    p_.setPen(QPen(ink_, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p_.setBrush(Qt::NoBrush);
  }
  void fill() {
    p_.setPen(Qt::NoPen);
    p_.setBrush(ink_);
  }

  QPainter& p_;
  QColor ink_;
};

// The middle of the 16-unit grid, shared by most of the rings and discs.
constexpr P centre{8, 8};

void microphone(Canvas& c, bool filled) {
  if (filled) c.fillRoundRect({5.5, 1, 5, 9}, 2.5);
  else c.roundRect({5.5, 1, 5, 9}, 2.5);
  // Starting at 180° and spanning 180° counter-clockwise passes 270°, the bottom on screen, so
  // this draws the cradle under the capsule.
  c.arc({8, 8}, 4.5, 180, 180, 1.3);
  c.line({8, 12.5}, {8, 14.5}, 1.3);
  c.line({5.5, 14.5}, {10.5, 14.5}, 1.3);
}

void check(Canvas& c, qreal width) { c.polyline({{4.8, 8.3}, {7.1, 10.6}, {11.3, 5.7}}, width); }

void arrowDown(Canvas& c, qreal width) {
  c.line({8, 4.2}, {8, 11.2}, width);
  c.polyline({{5, 8.5}, {8, 11.5}, {11, 8.5}}, width);
}

QPainterPath warningTriangle() {
  QPainterPath t;
  t.moveTo(8, 1.8);
  t.lineTo(14.8, 14);
  t.lineTo(1.2, 14);
  t.closeSubpath();
  return t;
}

void exclamation(Canvas& c, qreal top, qreal bottom, qreal dot, qreal width) {
  c.line({8, top}, {8, bottom}, width);
  // The dot's radius is 0.62 of the bar's width, so it grows with the stroke.
  c.disc({8, dot}, width * 0.62);
}

void rays(Canvas& c, int count, qreal inner, qreal outer, qreal width) {
  for (int i = 0; i < count; ++i) {
    // Spaced evenly from three o'clock, each line running from the inner radius to the outer one;
    // count 8 puts one every 45°.
    const qreal a = i * 2 * std::numbers::pi / count;
    c.line(centre + P(std::cos(a), std::sin(a)) * inner, centre + P(std::cos(a), std::sin(a)) * outer, width);
  }
}

void lockShackle(Canvas& c) {
  QPainterPath s;
  s.moveTo(5, 7.2);
  s.lineTo(5, 5);
  // A negative span from 180° runs clockwise over the top, from the left leg to the right one.
  s.arcTo(QRectF(5, 2, 6, 6), 180, -180);
  s.lineTo(11, 7.2);
  c.strokePath(s, 1.6);
}

using Drawing = std::function<void(Canvas&)>;

const std::map<std::string_view, Drawing, std::less<>>& table() {
  // std::less<> lets find take a string_view without building a key. The keys are string literals,
  // so the views stay valid for the whole program. The map is built once, on the first call, and
  // the language makes concurrent first calls wait for that single initialisation.
  static const std::map<std::string_view, Drawing, std::less<>> drawings = {
      {"accessibility",
       [](Canvas& c) {
         c.ring(centre, 6.8, 1.2);
         c.disc({8, 4.3}, 1.2);
         c.line({4.2, 6.6}, {11.8, 6.6}, 1.3);
         c.line({8, 6.6}, {8, 9.8}, 1.4);
         c.polyline({{5.9, 13}, {8, 9.6}, {10.1, 13}}, 1.3);
       }},
      {"arrow.down",
       [](Canvas& c) {
         c.line({8, 2}, {8, 13.5}, 1.7);
         c.polyline({{3.5, 9}, {8, 13.5}, {12.5, 9}}, 1.7);
       }},
      {"arrow.down.circle",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         arrowDown(c, 1.3);
       }},
      {"arrow.down.circle.fill",
       [](Canvas& c) {
         // The filled variants paint a disc and knock the mark out of it, so the mark shows
         // whatever lies under the symbol.
         c.disc(centre, 7);
         c.knockout([&] { arrowDown(c, 1.6); });
       }},
      {"arrow.triangle.2.circlepath",
       [](Canvas& c) {
         // Two clockwise 140° arcs that start 180° apart, so each mirrors the other through the
         // centre and leaves a 40° gap where the other's arrowhead sits.
         c.arcArrow(centre, 5.5, 170, -140);
         c.arcArrow(centre, 5.5, 350, -140);
       }},
      {"arrow.up.forward.app",
       [](Canvas& c) {
         c.roundRect({1.5, 3.5, 11, 11}, 2.5);
         // Clearing the box's top-right corner leaves a gap through which the arrow leaves.
         c.knockout([&] { c.fillRoundRect({7.5, 0, 8.5, 8.5}, 0); });
         c.line({6.5, 9.5}, {14, 2});
         c.polyline({{9, 2}, {14, 2}, {14, 7}});
       }},
      {"character.book.closed",
       [](Canvas& c) {
         c.roundRect({3, 1.5, 10.5, 13}, 1.6);
         c.line({5.6, 1.5}, {5.6, 14.5}, 1.2);
         c.polyline({{7.6, 10.5}, {9.6, 4.5}, {11.6, 10.5}}, 1.1);
         c.line({8.3, 8.5}, {10.9, 8.5}, 1.0);
       }},
      {"checkmark.circle",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         check(c, 1.5);
       }},
      {"checkmark.circle.fill",
       [](Canvas& c) {
         c.disc(centre, 7);
         c.knockout([&] { check(c, 1.7); });
       }},
      {"chevron.down", [](Canvas& c) { c.polyline({{3, 5.8}, {8, 10.8}, {13, 5.8}}, 1.8); }},
      {"circle", [](Canvas& c) { c.ring(centre, 6.5); }},
      {"circle.lefthalf.filled",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         QPainterPath half;
         half.moveTo(8, 1.5);
         // Runs from the top at 90° through 180° counter-clockwise, past the left, to the bottom;
         // closeSubpath returns up the vertical diameter, so the left half fills.
         half.arcTo(QRectF(1.5, 1.5, 13, 13), 90, 180);
         half.closeSubpath();
         c.fillPath(half);
       }},
      {"clock",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         c.polyline({{8, 4.2}, {8, 8}, {10.6, 9.6}}, 1.4);
       }},
      {"clock.arrow.circlepath",
       [](Canvas& c) {
         // Runs counter-clockwise from 300° to 190°, leaving the bottom open between 190° and
         // 300°; the arrowhead at 190° points down into that gap.
         c.arcArrow({8.5, 8}, 5.8, 300, 250);
         c.polyline({{8.5, 4.9}, {8.5, 8}, {10.7, 9.4}}, 1.3);
       }},
      {"cpu",
       [](Canvas& c) {
         c.roundRect({3.5, 3.5, 9, 9}, 1.5);
         c.fillRoundRect({6, 6, 4, 4}, 0.8);
         // Three pins on each of the four sides, twelve short lines in all.
         for (qreal at : {5.5, 8.0, 10.5}) {
           c.line({at, 1}, {at, 3.5}, 1.1);
           c.line({at, 12.5}, {at, 15}, 1.1);
           c.line({1, at}, {3.5, at}, 1.1);
           c.line({12.5, at}, {15, at}, 1.1);
         }
       }},
      {"doc.on.clipboard",
       [](Canvas& c) {
         c.roundRect({2.5, 2.5, 11, 12.5}, 2);
         c.fillRoundRect({5.5, 1, 5, 3}, 1);
         c.line({5, 8}, {11, 8});
         c.line({5, 11}, {9.5, 11});
       }},
      {"doc.on.doc",
       [](Canvas& c) {
         c.roundRect({5.5, 1.5, 8.5, 10.5}, 1.8);
         // The cleared rectangle is a little larger than the front page, so the back page's
         // outline vanishes where the pages overlap and leaves a margin; the front page is drawn
         // after it.
         c.knockout([&] { c.fillRoundRect({1.2, 3.7, 10.1, 12.1}, 2.2); });
         c.roundRect({2, 4.5, 8.5, 10.5}, 1.8);
       }},
      {"escape",
       [](Canvas& c) {
         // The circle opens towards the arrow's way out.
         c.arc({8.5, 8.5}, 5.5, 200, 230);
         // The arc starts at 200° and spans 230°, so it ends at 70°; the gap runs from 70° to
         // 200°, the upper left, where this line leaves towards (2.5, 2.5).
         c.line({8.5, 8.5}, {2.5, 2.5});
         c.polyline({{2.5, 6.5}, {2.5, 2.5}, {6.5, 2.5}});
       }},
      {"exclamationmark", [](Canvas& c) { exclamation(c, 2, 10, 13.4, 2.2); }},
      {"exclamationmark.circle",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         exclamation(c, 4.3, 8.9, 11.4, 1.6);
       }},
      {"exclamationmark.triangle",
       [](Canvas& c) {
         c.strokePath(warningTriangle(), 1.4);
         exclamation(c, 6, 9.6, 11.9, 1.6);
       }},
      {"exclamationmark.triangle.fill",
       [](Canvas& c) {
         c.fillPath(warningTriangle());
         // Stroking the filled triangle with the same path gives it the stroke's rounded corners.
         c.strokePath(warningTriangle(), 1.4);
         c.knockout([&] { exclamation(c, 6, 9.6, 11.9, 1.6); });
       }},
      {"flame",
       [](Canvas& c) {
         QPainterPath outer;
         outer.moveTo(8, 1);
         outer.cubicTo(9, 4.5, 13.5, 6.5, 13.5, 10.5);
         outer.cubicTo(13.5, 13.3, 11, 15, 8, 15);
         outer.cubicTo(5, 15, 2.5, 13.3, 2.5, 10.5);
         outer.cubicTo(2.5, 8, 4, 6.5, 5, 5.5);
         outer.cubicTo(5, 7.5, 6, 8.5, 7, 8.5);
         outer.cubicTo(7, 6, 6.5, 3.5, 8, 1);
         // The outer flame is filled and the inner teardrop is then cleared from it, leaving a
         // hollow core.
         c.fillPath(outer);
         QPainterPath inner;
         inner.moveTo(8, 9.4);
         inner.cubicTo(9, 10.6, 10.4, 11.5, 10.4, 12.6);
         inner.cubicTo(10.4, 13.7, 9.3, 14.2, 8, 14.2);
         inner.cubicTo(6.7, 14.2, 5.6, 13.7, 5.6, 12.6);
         inner.cubicTo(5.6, 11.5, 7, 10.6, 8, 9.4);
         c.knockout([&] { c.fillPath(inner); });
       }},
      {"gauge.with.needle",
       [](Canvas& c) {
         // Spanning 230° from -25° ends at 205°, leaving the bottom open between 205° and 335°.
         c.arc({8, 9.5}, 6.3, -25, 230);
         c.line({8, 9.5}, {11.2, 5.8}, 1.6);
         c.disc({8, 9.5}, 1.5);
       }},
      {"gearshape",
       [](Canvas& c) {
         // The thick rays reach past the 5.3 disc as eight teeth; the knockout then cuts the axle
         // hole.
         rays(c, 8, 3.5, 6.9, 2.6);
         c.disc(centre, 5.3);
         c.knockout([&] { c.disc(centre, 2.2); });
       }},
      {"globe",
       [](Canvas& c) {
         c.ring(centre, 6.5, 1.2);
         c.ellipse({5, 1.5, 6, 13}, 1.2);
         c.line({1.5, 8}, {14.5, 8}, 1.2);
         c.line({2.8, 4.8}, {13.2, 4.8}, 1.0);
         c.line({2.8, 11.2}, {13.2, 11.2}, 1.0);
       }},
      {"hand.raised",
       [](Canvas& c) {
         c.line({5, 9}, {5, 4}, 2.1);
         c.line({7.3, 8}, {7.3, 2.3}, 2.1);
         c.line({9.6, 8}, {9.6, 2.8}, 2.1);
         c.line({11.9, 9}, {11.9, 4.5}, 2.1);
         // The filled palm covers the lower ends of the fingers and joins them into one shape.
         c.fillRoundRect({4, 7, 9, 8}, 3.2);
         c.line({4.6, 11.5}, {2.6, 8.6}, 2.1);
       }},
      {"house",
       [](Canvas& c) {
         c.polyline({{1.5, 8.2}, {8, 2.2}, {14.5, 8.2}});
         c.polyline({{3.5, 6.8}, {3.5, 14}, {12.5, 14}, {12.5, 6.8}});
         c.roundRect({6.5, 9.5, 3, 4.5}, 0.5);
       }},
      {"info.circle",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         c.disc({8, 4.9}, 1.0);
         c.line({8, 7.3}, {8, 11.6}, 1.6);
       }},
      {"keyboard",
       [](Canvas& c) {
         c.roundRect({1, 3.5, 14, 9}, 1.6, 1.2);
         for (qreal x : {3.8, 6.1, 8.4, 10.7, 12.9}) c.disc({x, 6}, 0.7);
         for (qreal x : {4.9, 7.2, 9.5, 11.8}) c.disc({x, 8.2}, 0.7);
         c.line({5.2, 10.5}, {10.8, 10.5}, 1.2);
       }},
      {"lock",
       [](Canvas& c) {
         lockShackle(c);
         c.roundRect({3, 7.2, 10, 7.3}, 1.6, 1.4);
       }},
      {"lock.fill",
       [](Canvas& c) {
         lockShackle(c);
         c.fillRoundRect({2.8, 6.8, 10.4, 8}, 1.8);
         c.knockout([&] {
           c.disc({8, 10.2}, 1.1);
           c.line({8, 10.2}, {8, 12.4}, 1.0);
         });
       }},
      {"magnifyingglass",
       [](Canvas& c) {
         c.ring({6.8, 6.8}, 4.6, 1.5);
         c.line({10.2, 10.2}, {14.2, 14.2}, 1.8);
       }},
      {"menubar.arrow.up.rectangle",
       [](Canvas& c) {
         c.roundRect({1, 2, 14, 12}, 2);
         c.fillRoundRect({1.5, 2.5, 13, 2.8}, 1.2);
         c.line({8, 12}, {8, 7.4}, 1.4);
         c.polyline({{5.8, 9.4}, {8, 7.2}, {10.2, 9.4}}, 1.4);
       }},
      {"mic", [](Canvas& c) { microphone(c, false); }},
      {"mic.fill", [](Canvas& c) { microphone(c, true); }},
      {"mic.slash",
       [](Canvas& c) {
         microphone(c, false);
         // A wider clear line first cuts a gap through the microphone on both sides of the slash;
         // the thin slash is then drawn inside that gap.
         c.knockout([&] { c.line({2, 2}, {14, 14}, 3.6); });
         c.line({2, 2}, {14, 14});
       }},
      {"moon",
       [](Canvas& c) {
         QPainterPath body, bite;
         body.addEllipse(centre, 6.3, 6.3);
         bite.addEllipse(P(11.4, 5), 5.2, 5.2);
         // Subtracting the paths removes the bite from the geometry itself, so no knockout is
         // needed.
         c.fillPath(body.subtracted(bite));
       }},
      {"pencil",
       [](Canvas& c) {
         QPainterPath body;
         body.moveTo(11.2, 1.9);
         body.lineTo(14.1, 4.8);
         body.lineTo(5.4, 13.5);
         body.lineTo(1.8, 14.2);
         body.lineTo(2.5, 10.6);
         body.closeSubpath();
         c.strokePath(body, 1.3);
         c.line({9.6, 3.5}, {12.5, 6.4}, 1.2);
       }},
      {"play.circle",
       [](Canvas& c) {
         c.ring(centre, 6.5);
         QPainterPath t;
         t.moveTo(6.4, 4.9);
         t.lineTo(11.4, 8);
         t.lineTo(6.4, 11.1);
         t.closeSubpath();
         c.fillPath(t);
       }},
      {"plus",
       [](Canvas& c) {
         c.line({8, 2.5}, {8, 13.5}, 1.8);
         c.line({2.5, 8}, {13.5, 8}, 1.8);
       }},
      {"slider.horizontal.3",
       [](Canvas& c) {
         const std::pair<qreal, qreal> rows[] = {{3.5, 10.5}, {8, 5.5}, {12.5, 9.5}};
         for (auto [y, knob] : rows) {
           c.line({1.5, y}, {14.5, y}, 1.3);
           // For each row, a 2.5 disc is cleared around the knob so the track stops short of it,
           // and then the 1.6 ring is drawn; the knockout erases only ink that was drawn before
           // it.
           c.knockout([&] { c.disc({knob, y}, 2.5); });
           c.ring({knob, y}, 1.6, 1.3);
         }
       }},
      {"sun.max",
       [](Canvas& c) {
         c.disc(centre, 3.0);
         rays(c, 8, 4.9, 7.1, 1.4);
       }},
      {"text.badge.checkmark",
       [](Canvas& c) {
         c.line({1.5, 3.5}, {12, 3.5});
         c.line({1.5, 7.5}, {9.5, 7.5});
         c.line({1.5, 11.5}, {6.5, 11.5});
         c.polyline({{8.5, 11.5}, {10.7, 13.7}, {14.7, 8.7}}, 1.7);
       }},
      {"text.bubble",
       [](Canvas& c) {
         c.roundRect({1.5, 1.8, 13, 9.8}, 3);
         c.polyline({{4.5, 11.6}, {3.8, 14.6}, {8, 11.6}});
         c.line({4.5, 5.4}, {11.5, 5.4});
         c.line({4.5, 8.1}, {9.5, 8.1});
       }},
      {"textformat",
       [](Canvas& c) {
         c.polyline({{1, 13.5}, {5, 2.5}, {9, 13.5}});
         c.line({2.6, 9.7}, {7.4, 9.7});
         c.ring({12, 11.2}, 2.3, 1.4);
         c.line({14.3, 8.5}, {14.3, 13.6}, 1.4);
       }},
      {"trash",
       [](Canvas& c) {
         c.line({2.2, 3.8}, {13.8, 3.8}, 1.4);
         c.polyline({{6, 3.6}, {6.4, 1.8}, {9.6, 1.8}, {10, 3.6}}, 1.2);
         QPainterPath can;
         can.moveTo(3.6, 4.2);
         can.lineTo(4.5, 14.2);
         can.lineTo(11.5, 14.2);
         can.lineTo(12.4, 4.2);
         c.strokePath(can, 1.3);
         c.line({6.6, 6.6}, {6.8, 11.8}, 1.1);
         c.line({9.4, 6.6}, {9.2, 11.8}, 1.1);
       }},
      {"waveform",
       [](Canvas& c) {
         const qreal heights[] = {4, 9, 13, 8, 5};
         // Bars 1.8 wide on a 2.8 step, centred on y = 8: the last starts at 1.5 + 4 × 2.8 = 12.7
         // and ends at 14.5.
         for (int i = 0; i < 5; ++i) c.fillRoundRect({1.5 + i * 2.8, 8 - heights[i] / 2, 1.8, heights[i]}, 0.9);
       }},
      {"xmark",
       [](Canvas& c) {
         c.line({3.5, 3.5}, {12.5, 12.5}, 1.8);
         c.line({12.5, 3.5}, {3.5, 12.5}, 1.8);
       }},
      {"xmark.circle.fill",
       [](Canvas& c) {
         c.disc(centre, 7);
         c.knockout([&] {
           c.line({5.3, 5.3}, {10.7, 10.7}, 1.7);
           c.line({10.7, 5.3}, {5.3, 10.7}, 1.7);
         });
       }},
  };
  return drawings;
}

}  // namespace

const std::vector<std::string_view>& names() {
  // Built once from the map, so the names come in the map's byte-wise sorted order.
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, drawing] : table()) out.push_back(name);
    return out;
  }();
  return all;
}

bool exists(std::string_view name) { return table().find(name) != table().end(); }

bool draw(QPainter& painter, const QRectF& frame, std::string_view name, const QColor& ink) {
  const auto found = table().find(name);
  // An unknown name draws nothing and returns false; a known name with an empty frame also draws
  // nothing but returns true.
  if (found == table().end()) return false;
  const qreal side = std::min(frame.width(), frame.height());
  if (side <= 0) return true;
  // A centred square on the shorter side, so a 32 × 20 frame gets a 20 × 20 symbol centred
  // horizontally.
  const QRectF square(frame.center().x() - side / 2, frame.center().y() - side / 2, side, side);
  // The layer has the device's pixels, so the symbol stays sharp on scaled screens.
  const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Example: a side of 16 at ratio 1.5 gives a 24-pixel layer, and the scale below makes each grid
  // unit 1.5 pixels.
  const int pixels = std::max(1, int(std::ceil(side * ratio)));
  QImage layer(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The block ends this painter before the layer is changed or drawn.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels / 16.0, pixels / 16.0);
    Canvas canvas(p, ink);
    found->second(canvas);
  }
  // With the ratio set, the layer's logical size equals side, apart from the rounding up by ceil,
  // so drawing it into square does not rescale it.
  layer.setDevicePixelRatio(ratio);
  painter.drawImage(square, layer);
  return true;
}

QImage image(std::string_view name, int size, const QColor& ink) {
  // Sizes below 1 become 1 so the image is never empty; an unknown name leaves it transparent.
  QImage out(std::max(1, size), std::max(1, size), QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  draw(p, QRectF(0, 0, out.width(), out.height()), name, ink);
  return out;
}

}  // namespace parlune::symbols
