#pragma once

#include <QPointF>
#include <QRectF>

#include <optional>
#include <vector>

namespace parlune {

// One screen as the HUD places itself on it, in global desktop coordinates (origin top left,
// y downwards, logical pixels).
struct ScreenInfo {
  QRectF frame;
  // The frame less panels and docks.
  QRectF visibleFrame;
  // The band at the top that a camera housing takes; 0 on a screen without one.
  double topInset = 0;
  // The strips beside the housing, when the screen reports them.
  std::optional<QRectF> auxiliaryTopLeft;
  std::optional<QRectF> auxiliaryTopRight;
  bool operator==(const ScreenInfo&) const = default;
};

// The screens and the pointer, for the HUD's placement. Main thread.
class ScreenProvider {
 public:
  virtual ~ScreenProvider() = default;
  // In the desktop's order.
  virtual std::vector<ScreenInfo> screens() const = 0;
  virtual std::optional<ScreenInfo> mainScreen() const = 0;
  virtual QPointF pointer() const = 0;
};

// This desktop's screens and pointer (Qt's screens and cursor). No screen here reports a camera
// housing, so the notch position always falls back to the top capsule.
class QtScreenProvider final : public ScreenProvider {
 public:
  std::vector<ScreenInfo> screens() const override;
  std::optional<ScreenInfo> mainScreen() const override;
  QPointF pointer() const override;
};

// The first screen whose frame holds the pointer (half-open, so an edge two screens share belongs
// to one of them only), else the main screen; nothing without either.
std::optional<ScreenInfo> screenUnderPointer(const ScreenProvider& screens);

// Screens and a pointer set by hand; the first screen counts as the main one unless `main` is set.
class FakeScreens final : public ScreenProvider {
 public:
  std::vector<ScreenInfo> list;
  QPointF pointerAt;
  std::optional<ScreenInfo> main;

  std::vector<ScreenInfo> screens() const override { return list; }
  std::optional<ScreenInfo> mainScreen() const override {
    if (main || list.empty()) return main;
    return list.front();
  }
  QPointF pointer() const override { return pointerAt; }

  // A plain screen whose visible frame leaves out a panel of `panelHeight` at the bottom.
  static ScreenInfo plain(const QRectF& frame, double panelHeight = 0);
  // A built-in display with a camera housing of `housingWidth` × `inset` centred at the top.
  static ScreenInfo withHousing(const QRectF& frame, double inset, double housingWidth);
};

}  // namespace parlune
