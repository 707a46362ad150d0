/*
 * Adapts Qt's screens and cursor to ScreenInfo and finds the screen under the pointer. The Qt
 * adapter fills only the frame and the visible frame, so topInset stays 0 and the side strips stay
 * empty. FakeScreens builds plain screens, or screens with a centred housing, whose side strips
 * are sized so that RecordingHUD::notchWidth recovers the housing width.
 */
#include "Parlune/HUD/ScreenProvider.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace parlune {

namespace {

ScreenInfo info(const QScreen& screen) {
  ScreenInfo s;
  s.frame = screen.geometry();
  s.visibleFrame = screen.availableGeometry();
  return s;
}

}  // namespace

std::vector<ScreenInfo> QtScreenProvider::screens() const {
  std::vector<ScreenInfo> list;
  for (const QScreen* screen : QGuiApplication::screens()) list.push_back(info(*screen));
  return list;
}

std::optional<ScreenInfo> QtScreenProvider::mainScreen() const {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return info(*screen);
  return std::nullopt;
}

QPointF QtScreenProvider::pointer() const { return QCursor::pos(); }

std::optional<ScreenInfo> screenUnderPointer(const ScreenProvider& screens) {
  const QPointF p = screens.pointer();
  for (const ScreenInfo& screen : screens.screens()) {
    const QRectF& f = screen.frame;
    // QRectF's right() and bottom() are left+width and top+height, so the test is half-open on
    // both axes.
    if (p.x() >= f.left() && p.x() < f.right() && p.y() >= f.top() && p.y() < f.bottom()) return screen;
  }
  // A pointer outside every frame, for example in a gap between screens, falls back to the main
  // screen.
  return screens.mainScreen();
}

ScreenInfo FakeScreens::plain(const QRectF& frame, double panelHeight) {
  ScreenInfo s;
  s.frame = frame;
  // Shrinks only the bottom edge; for example, a frame 900 high with a panel of 40 leaves 860.
  s.visibleFrame = frame.adjusted(0, 0, 0, -panelHeight);
  return s;
}

ScreenInfo FakeScreens::withHousing(const QRectF& frame, double inset, double housingWidth) {
  ScreenInfo s = plain(frame);
  s.topInset = inset;
  s.visibleFrame.setTop(frame.top() + inset);
  // For example, a frame 1512 wide with a housing of 192 gives strips of 660, and 1512−660−660
  // gives back 192.
  const double side = (frame.width() - housingWidth) / 2;
  s.auxiliaryTopLeft = QRectF(frame.left(), frame.top(), side, inset);
  s.auxiliaryTopRight = QRectF(frame.right() - side, frame.top(), side, inset);
  return s;
}

}  // namespace parlune
