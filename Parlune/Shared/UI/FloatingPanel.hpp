#pragma once

#include <QPointer>
#include <QQuickView>
#include <QRegion>

#include <chrono>
#include <optional>

class QPropertyAnimation;

namespace parlune {

// The window of the HUD and the download card: frameless, transparent, above other windows on
// every desktop, off the taskbar, and never focused, so the application being dictated into
// keeps the keyboard even while the panel is shown or clicked. Where it takes clicks is set with
// an input region; everywhere else clicks reach the window below.
class FloatingPanel : public QQuickView {
  Q_OBJECT
 public:
  // `engine`: the application's QML engine; nullptr gives the panel one of its own, readied for
  // the views.
  explicit FloatingPanel(QQmlEngine* engine = nullptr, QWindow* parent = nullptr);
  ~FloatingPanel() override;

  // Clicks land only inside `region` (panel coordinates); an empty region lets every click through.
  void setInputRegion(const QRegion& region);
  // Clicks land anywhere on the panel (the default).
  void clearInputRegion();
  // The region set, or nothing when the whole panel takes clicks.
  const std::optional<QRegion>& inputRegion() const { return inputRegion_; }

  // The view's opacity stands in for the window's alpha, which needs a compositor; 1 without a view.
  double viewOpacity() const;
  // Stops a running fade.
  void setViewOpacity(double opacity);
  // Fades from the current opacity, so a fade that is cut short turns back without a jump.
  void fadeViewOpacity(double opacity, std::chrono::milliseconds duration);
  // Shows the panel above the others, without taking the focus.
  void orderFront();

 protected:
  bool event(QEvent* event) override;

 private:
  void applyInputRegion();
  void stopFade();
  QPointer<QPropertyAnimation> fade_;
  std::optional<QRegion> inputRegion_;
  bool regionPendingOnExpose_ = false;
};

}  // namespace parlune
