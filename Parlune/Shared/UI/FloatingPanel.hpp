#pragma once

#include <QQuickView>
#include <QRegion>

#include <optional>

namespace parlune {

// The window of the HUD and the download card: frameless, transparent, above other windows on
// every desktop, off the taskbar, and never focused, so the application being dictated into
// keeps the keyboard even while the panel is shown or clicked. Where it takes clicks is set with
// an input region; everywhere else clicks reach the window below.
class FloatingPanel : public QQuickView {
  Q_OBJECT
 public:
  // `engine`: the application's QML engine; nullptr gives the panel one of its own.
  explicit FloatingPanel(QQmlEngine* engine = nullptr, QWindow* parent = nullptr);
  ~FloatingPanel() override;

  // Clicks land only inside `region` (panel coordinates); an empty region lets every click through.
  void setInputRegion(const QRegion& region);
  // Clicks land anywhere on the panel (the default).
  void clearInputRegion();
  // The region set, or nothing when the whole panel takes clicks.
  const std::optional<QRegion>& inputRegion() const { return inputRegion_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void applyInputRegion();
  std::optional<QRegion> inputRegion_;
  bool regionPendingOnExpose_ = false;
};

}  // namespace parlune
