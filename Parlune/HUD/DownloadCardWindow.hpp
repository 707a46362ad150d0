#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "Parlune/HUD/DownloadCard.hpp"

class QQmlEngine;
class QQuickItem;

namespace parlune {

class FloatingPanel;

// The application's download card panel: a floating panel that draws DownloadCardView
// (qrc:/Parlune/HUD/DownloadCardView.qml) for the card's view and takes clicks only on the drawn
// card, so its transparent margin, and the whole panel while it draws nothing, lets every click
// through to the window below. The fade runs on the view's opacity.
class DownloadCardWindow final : public QObject, public DownloadCardPanel {
  Q_OBJECT
 public:
  // `engine`: the application's QML engine; nullptr gives the panel one of its own.
  explicit DownloadCardWindow(DownloadCardPresenter& view, QQmlEngine* engine = nullptr);
  ~DownloadCardWindow() override;

  bool isVisible() const override;
  QSizeF fittingSize() const override;
  void setFrame(const QRectF& frame) override;
  void setAlpha(double alpha) override;
  void animateAlpha(double alpha, Scheduler::Duration duration) override;
  void orderFront() override;
  void orderOut() override;

  FloatingPanel& panel() { return *panel_; }
  // The loaded view, or null when it failed to load.
  QQuickItem* root() const;

 private:
  void updateInputRegion();

  std::unique_ptr<FloatingPanel> panel_;
  QPointer<QQuickItem> card_;
};

}  // namespace parlune
