#include "Parlune/Shared/UI/FloatingPanel.hpp"

#include <QPlatformSurfaceEvent>
#include <QPropertyAnimation>
#include <QQuickItem>

#include <cmath>
#include <vector>

#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Platform/Desktop/PanelWindow.hpp"

namespace parlune {

FloatingPanel::FloatingPanel(QQmlEngine* engine, QWindow* parent) : QQuickView(engine, parent) {
  // Without WindowDoesNotAcceptFocus Qt itself asks for activation on every click.
  setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
           Qt::NoDropShadowWindowHint);
  // Qt's X11 back end then maps the window with a user time of 0: "do not focus on map".
  setProperty("_q_showWithoutActivating", true);
  // Also asks for a surface with alpha, so the corners around the drawn shape stay see-through.
  setColor(Qt::transparent);
  if (!engine) installQmlGround(*this->engine());
}

FloatingPanel::~FloatingPanel() { stopFade(); }

double FloatingPanel::viewOpacity() const { return rootObject() ? rootObject()->opacity() : 1.0; }

void FloatingPanel::stopFade() {
  if (fade_) fade_->stop();
}

void FloatingPanel::setViewOpacity(double opacity) {
  stopFade();
  if (QQuickItem* view = rootObject()) view->setOpacity(opacity);
}

void FloatingPanel::fadeViewOpacity(double opacity, std::chrono::milliseconds duration) {
  stopFade();
  QQuickItem* view = rootObject();
  if (!view) return;
  auto* fade = new QPropertyAnimation(view, "opacity", this);
  fade->setStartValue(view->opacity());
  fade->setEndValue(opacity);
  fade->setDuration(static_cast<int>(duration.count()));
  fade_ = fade;
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void FloatingPanel::orderFront() {
  show();
  raise();
}

void FloatingPanel::setInputRegion(const QRegion& region) {
  inputRegion_ = region;
  applyInputRegion();
}

void FloatingPanel::clearInputRegion() {
  inputRegion_.reset();
  applyInputRegion();
}

bool FloatingPanel::event(QEvent* event) {
  // The native window exists but is not mapped yet: the moment to tell the window manager what
  // it is, before it decides where to put and whether to focus it.
  if (event->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated) {
    platform::panelwindow::applyHints(winId());
    applyInputRegion();
  }
  // A window manager that reparents the panel into a frame copies the input region to the frame
  // only when the region changes after it took the window on, so it is set again once on screen.
  if (event->type() == QEvent::Show) regionPendingOnExpose_ = true;
  if (event->type() == QEvent::Expose && regionPendingOnExpose_ && isExposed()) {
    regionPendingOnExpose_ = false;
    applyInputRegion();
  }
  return QQuickView::event(event);
}

void FloatingPanel::applyInputRegion() {
  // Without a native window the region is applied when the window is created.
  if (!handle()) return;
  if (!inputRegion_) {
    platform::panelwindow::setInputRegion(winId(), std::nullopt);
    return;
  }
  const qreal ratio = devicePixelRatio();
  std::vector<platform::panelwindow::Rect> rects;
  for (const QRect& r : *inputRegion_) {
    const int left = static_cast<int>(std::floor(r.left() * ratio));
    const int top = static_cast<int>(std::floor(r.top() * ratio));
    const int right = static_cast<int>(std::ceil((r.left() + r.width()) * ratio));
    const int bottom = static_cast<int>(std::ceil((r.top() + r.height()) * ratio));
    rects.push_back({left, top, right - left, bottom - top});
  }
  platform::panelwindow::setInputRegion(winId(), rects);
}

}  // namespace parlune
