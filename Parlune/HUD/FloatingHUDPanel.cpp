#include "Parlune/HUD/FloatingHUDPanel.hpp"

#include <QPropertyAnimation>
#include <QQmlEngine>
#include <QQuickItem>

#include "Parlune/HUD/HUDPresenter.hpp"
#include "Parlune/Shared/Log.hpp"
#include "Parlune/Shared/UI/FloatingPanel.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"

namespace parlune {

FloatingHUDPanel::FloatingHUDPanel(HUDModel& model, Scheduler& scheduler, QQmlEngine* engine)
    : presenter_(std::make_unique<HUDPresenter>(model, scheduler)),
      window_(std::make_unique<FloatingPanel>(engine)) {
  if (!engine) installQmlGround(*window_->engine());
  window_->setTitle(QStringLiteral("Parlune HUD"));
  window_->setGeometry(0, 0, static_cast<int>(RecordingHUD::capsuleWidth), static_cast<int>(RecordingHUD::capsuleHeight));
  // The HUD only shows: every click goes to the window below.
  window_->setInputRegion(QRegion());
  window_->setResizeMode(QQuickView::SizeRootObjectToView);
  window_->setInitialProperties({{QStringLiteral("hud"), QVariant::fromValue<QObject*>(&model)},
                                 {QStringLiteral("presenter"), QVariant::fromValue<QObject*>(presenter_.get())}});
  window_->setSource(QUrl(QStringLiteral("qrc:/Parlune/HUD/HUDView.qml")));
  if (window_->status() == QQuickView::Error) {
    Logger logger("HUD");
    for (const QQmlError& error : window_->errors()) logger.error(error.toString().toStdString());
  }
}

FloatingHUDPanel::~FloatingHUDPanel() {
  stopFade();
  // The view reads the presenter until it goes.
  window_.reset();
}

QQuickItem* FloatingHUDPanel::view() const { return window_->rootObject(); }

bool FloatingHUDPanel::isVisible() const { return window_->isVisible(); }

void FloatingHUDPanel::setFrame(const QRectF& frame) {
  window_->setGeometry(frame.toAlignedRect());
  window_->requestUpdate();
}

double FloatingHUDPanel::alpha() const { return view() ? view()->opacity() : 1.0; }

void FloatingHUDPanel::stopFade() {
  if (fade_) fade_->stop();
}

void FloatingHUDPanel::setAlpha(double alpha) {
  stopFade();
  if (QQuickItem* item = view()) item->setOpacity(alpha);
}

void FloatingHUDPanel::animateAlpha(double alpha, Scheduler::Duration duration) {
  stopFade();
  QQuickItem* item = view();
  if (!item) return;
  auto* fade = new QPropertyAnimation(item, "opacity", item);
  fade->setStartValue(item->opacity());
  fade->setEndValue(alpha);
  fade->setDuration(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  fade_ = fade;
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void FloatingHUDPanel::orderFront() {
  window_->show();
  window_->raise();
}

void FloatingHUDPanel::orderOut() { window_->hide(); }

void FloatingHUDPanel::setExpandAnimation(HUDAnimation animation) { presenter_->setExpandAnimation(animation); }

}  // namespace parlune
