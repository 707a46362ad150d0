#include "Parlune/Shared/UI/FloatingPanel.hpp"

#include <QJSValue>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPlatformSurfaceEvent>
#include <QPropertyAnimation>
#include <QQuickItem>

#include <algorithm>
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
  connect(this, &QQuickView::statusChanged, this, [this] { watchRoot(); });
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
    watchRoot();
    applyVisibleRegion();
  }
  // A window manager that reparents the panel into a frame copies the input region to the frame
  // only when the region changes after it took the window on, so it is set again once on screen.
  if (event->type() == QEvent::Show) {
    regionPendingOnExpose_ = true;
    // A compositor may have come or gone while the panel was hidden.
    applyVisibleRegion();
  }
  if (event->type() == QEvent::Expose && regionPendingOnExpose_ && isExposed()) {
    regionPendingOnExpose_ = false;
    applyInputRegion();
    visibleRegion_.reset();  // set again, for the frame's sake
    applyVisibleRegion();
  }
  return QQuickView::event(event);
}

namespace {

std::vector<platform::panelwindow::Rect> devicePixels(const QRegion& region, qreal ratio) {
  std::vector<platform::panelwindow::Rect> rects;
  for (const QRect& r : region) {
    const int left = static_cast<int>(std::floor(r.left() * ratio));
    const int top = static_cast<int>(std::floor(r.top() * ratio));
    const int right = static_cast<int>(std::ceil((r.left() + r.width()) * ratio));
    const int bottom = static_cast<int>(std::ceil((r.top() + r.height()) * ratio));
    rects.push_back({left, top, right - left, bottom - top});
  }
  return rects;
}

// A rounded rectangle as rows of whole pixels; a row's inset is where the corner's arc crosses
// the row's middle, so a pixel more than half inside is kept.
void addRoundedRect(QRegion& region, const QRect& r, double top, double bottom) {
  const double limit = std::min(r.width(), r.height()) / 2.0;
  top = std::clamp(top, 0.0, limit);
  bottom = std::clamp(bottom, 0.0, limit);
  const auto insetAt = [&](int row) {
    const double middle = row + 0.5;
    double dy = 0, radius = 0;
    if (middle < top) {
      radius = top;
      dy = top - middle;
    } else if (middle > r.height() - bottom) {
      radius = bottom;
      dy = middle - (r.height() - bottom);
    } else {
      return 0;
    }
    return static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, radius * radius - dy * dy))));
  };
  int start = 0;
  while (start < r.height()) {
    const int inset = insetAt(start);
    int end = start + 1;
    while (end < r.height() && insetAt(end) == inset) ++end;
    region += QRect(r.x() + inset, r.y() + start, r.width() - 2 * inset, end - start);
    start = end;
  }
}

}  // namespace

QRegion FloatingPanel::outlineRegion(const QVariant& outline) {
  QVariant value = outline;
  if (value.canConvert<QJSValue>()) value = value.value<QJSValue>().toVariant();
  QRegion region;
  for (const QVariant& entry : value.toList()) {
    const QVariantMap shape = entry.toMap();
    const QRect r(static_cast<int>(std::lround(shape.value("x").toDouble())),
                  static_cast<int>(std::lround(shape.value("y").toDouble())),
                  static_cast<int>(std::lround(shape.value("width").toDouble())),
                  static_cast<int>(std::lround(shape.value("height").toDouble())));
    if (r.isEmpty()) continue;
    const double radius = shape.value("radius").toDouble();
    const double top = shape.contains("topRadius") ? shape.value("topRadius").toDouble() : radius;
    addRoundedRect(region, r, top, radius);
  }
  return region;
}

void FloatingPanel::watchRoot() {
  QQuickItem* root = rootObject();
  if (!root || root == watched_) return;
  watched_ = root;
  const QMetaObject* meta = root->metaObject();
  const int index = meta->indexOfProperty("outline");
  if (index < 0) return;
  const QMetaProperty outline = meta->property(index);
  if (outline.hasNotifySignal()) {
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("applyVisibleRegion()"));
    connect(root, outline.notifySignal(), this, slot);
  }
  applyVisibleRegion();
}

void FloatingPanel::applyVisibleRegion() {
  // Off X11 (offscreen in tests) see-through always shows through.
  const bool seeThrough = !platform::panelwindow::isAvailable() || platform::panelwindow::hasCompositor();
  QQuickItem* root = rootObject();
  if (root && root->property("composited").isValid() && root->property("composited").toBool() != seeThrough)
    root->setProperty("composited", seeThrough);
  if (!handle()) return;
  const QVariant outline = root ? root->property("outline") : QVariant();
  std::optional<QRegion> wanted;
  if (!seeThrough && outline.isValid()) wanted = outlineRegion(outline);
  if (wanted == visibleRegion_) return;
  visibleRegion_ = wanted;
  if (!wanted) platform::panelwindow::setVisibleRegion(winId(), std::nullopt);
  else platform::panelwindow::setVisibleRegion(winId(), devicePixels(*wanted, devicePixelRatio()));
}

void FloatingPanel::applyInputRegion() {
  // Without a native window the region is applied when the window is created.
  if (!handle()) return;
  if (!inputRegion_) {
    platform::panelwindow::setInputRegion(winId(), std::nullopt);
    return;
  }
  platform::panelwindow::setInputRegion(winId(), devicePixels(*inputRegion_, devicePixelRatio()));
}

}  // namespace parlune
