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
//
// Its see-through pixels show what lies below only under a compositing manager; without one X
// draws them black. So a view tells where it draws through its root's `outline` property (a list
// of {x, y, width, height, radius, topRadius?} in panel coordinates, topRadius overriding the top
// corners), and without a compositor the window is cut to that outline (X Shape). A root
// `composited` property, where the view has one, is kept telling whether see-through shows
// through, so the view can draw its fills opaque where it does not.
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
  // The region the window is cut to, in panel coordinates; nothing while it is whole.
  const std::optional<QRegion>& visibleRegion() const { return visibleRegion_; }
  // The root's outline as a region at whole pixels: rows of the rounded rectangles.
  static QRegion outlineRegion(const QVariant& outline);

 protected:
  bool event(QEvent* event) override;

 private:
  void applyInputRegion();
  void watchRoot();
  Q_SLOT void applyVisibleRegion();
  void stopFade();
  QPointer<QPropertyAnimation> fade_;
  QPointer<QQuickItem> watched_;
  std::optional<QRegion> inputRegion_;
  std::optional<QRegion> visibleRegion_;
  bool regionPendingOnExpose_ = false;
};

}  // namespace parlune
