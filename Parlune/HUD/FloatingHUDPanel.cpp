/*
 * Builds the HUD's panel: a HUDPresenter over the model, plus a FloatingPanel that loads
 * HUDView.qml with the model as `hud` and the presenter as `presenter`. The panel starts at the
 * origin at capsule size and never takes clicks. Each HUDPanel call is then forwarded to the
 * window, with alpha mapped to the view's opacity, or, for the expand animation, to the presenter.
 */
#include "Parlune/HUD/FloatingHUDPanel.hpp"

#include <QQmlEngine>
#include <QQuickItem>

#include "Parlune/HUD/HUDPresenter.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"

namespace parlune {

// `presenter_` is declared before `window_`, so it already exists when the view is handed it.
FloatingHUDPanel::FloatingHUDPanel(HUDModel& model, Scheduler& scheduler, QQmlEngine* engine)
    : presenter_(std::make_unique<HUDPresenter>(model, scheduler)),
      window_(std::make_unique<FloatingPanel>(engine)) {
  window_->setTitle(QStringLiteral("Parlune HUD"));
  // The capsule size is set before loading, and SizeRootObjectToView sizes the root item to it.
  window_->setGeometry(0, 0, static_cast<int>(RecordingHUD::capsuleWidth), static_cast<int>(RecordingHUD::capsuleHeight));
  // The HUD only shows: every click goes to the window below.
  window_->setInputRegion(QRegion());
  window_->setResizeMode(QQuickView::SizeRootObjectToView);
  window_->setInitialProperties({{QStringLiteral("hud"), QVariant::fromValue<QObject*>(&model)},
                                 {QStringLiteral("presenter"), QVariant::fromValue<QObject*>(presenter_.get())}});
  window_->setSource(QUrl(QStringLiteral("qrc:/Parlune/HUD/HUDView.qml")));
  // Every error is logged, and `view()` then returns null.
  if (window_->status() == QQuickView::Error) {
    Logger logger("HUD");
    for (const QQmlError& error : window_->errors()) logger.error(error.toString().toStdString());
  }
}

FloatingHUDPanel::~FloatingHUDPanel() {
  // The view reads the presenter until it goes.
  window_.reset();
}

QQuickItem* FloatingHUDPanel::view() const { return window_->rootObject(); }

bool FloatingHUDPanel::isVisible() const { return window_->isVisible(); }

void FloatingHUDPanel::setFrame(const QRectF& frame) {
  // The geometry is rounded outward to whole pixels, and a new frame is requested so the view
  // redraws at the new size.
  window_->setGeometry(frame.toAlignedRect());
  window_->requestUpdate();
}

double FloatingHUDPanel::alpha() const { return window_->viewOpacity(); }

void FloatingHUDPanel::setAlpha(double alpha) { window_->setViewOpacity(alpha); }

void FloatingHUDPanel::animateAlpha(double alpha, Scheduler::Duration duration) {
  window_->fadeViewOpacity(alpha, std::chrono::duration_cast<std::chrono::milliseconds>(duration));
}

void FloatingHUDPanel::orderFront() { window_->orderFront(); }

void FloatingHUDPanel::orderOut() { window_->hide(); }

// The presenter exposes the animation to the view.
void FloatingHUDPanel::setExpandAnimation(HUDAnimation animation) { presenter_->setExpandAnimation(animation); }

}  // namespace parlune
