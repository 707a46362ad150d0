#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/HUD/HUDModel.hpp"
#include "Parlune/HUD/ScreenProvider.hpp"
#include "Parlune/Shared/Scheduler.hpp"

namespace parlune {

class Settings;

enum class HUDPosition { bottom, top, notch };

// Any other text reads as bottom.
HUDPosition hudPositionFromRaw(const std::optional<std::string>& raw);
std::string rawValue(HUDPosition position);
// The stored position; unknown text reads as bottom.
HUDPosition savedHUDPosition(const Settings& settings);
void save(HUDPosition position, Settings& settings);

// The window the HUD draws in: borderless, above everything, never focused, letting every click
// through. The application's is a floating panel with the HUD view; tests record the calls.
class HUDPanel {
 public:
  virtual ~HUDPanel() = default;
  // Ordered in (also while fading out).
  virtual bool isVisible() const = 0;
  // Moves and sizes the panel and redraws at once.
  virtual void setFrame(const QRectF& frame) = 0;
  virtual void setAlpha(double alpha) = 0;
  // Fades from the current alpha to `alpha` over `duration`.
  virtual void animateAlpha(double alpha, Scheduler::Duration duration) = 0;
  // In front of every window, without taking focus.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  // How the view moves to the next value of the model's `expanded`.
  virtual void setExpandAnimation(HUDAnimation animation) = 0;
};

// The floating recording indicator: places its panel on the screen under the pointer at every
// present, fades the capsule and opens the notch, and takes it away on request or after a
// message's time. Every delayed step remembers the generation it started in and does nothing once
// a newer present or hide moved it on. Main thread.
class RecordingHUD {
 public:
  using PanelFactory = std::function<std::unique_ptr<HUDPanel>(HUDModel& model)>;

  static constexpr double capsuleWidth = 320;
  // Room for a phase's text on three lines with a notice under it; the rest of the panel is clear.
  static constexpr double capsuleHeight = 100;
  static constexpr double capsuleMargin = 8;
  static constexpr auto capsuleFade = std::chrono::milliseconds(150);
  static constexpr auto notchExpandDelay = std::chrono::milliseconds(16);
  static constexpr auto capsuleOrderOutDelay = std::chrono::milliseconds(150);
  static constexpr auto notchOrderOutDelay = std::chrono::milliseconds(300);

  // `screens` may be null: the panel then keeps its frame and the model its layout.
  RecordingHUD(HUDPosition position, Scheduler& scheduler, ScreenProvider* screens, PanelFactory makePanel);
  ~RecordingHUD();
  RecordingHUD(const RecordingHUD&) = delete;
  RecordingHUD& operator=(const RecordingHUD&) = delete;

  // Used by the next placement; a panel on screen stays where it is.
  HUDPosition position = HUDPosition::bottom;
  HUDModel& model() { return model_; }
  const HUDModel& model() const { return model_; }

  // Shows the panel now for what the model holds, placed on the screen under the pointer.
  void present();
  // Shows a transient phase and hides after `duration` unless something newer was presented.
  void show(HUDModel::Phase phase, Scheduler::Duration duration);
  // Fades or collapses the panel and orders it out; cancels a pending automatic hide.
  void hide();
  // Setting the notice already shown redraws nothing.
  void setNotice(std::optional<std::string> notice);
  // Clears the notice, the tag and the hands-free fields.
  void resetRecordingState();

  // The width of the screen's camera housing, or nothing.
  static std::optional<double> notchWidth(const ScreenInfo& screen);

  bool isVisible() const { return panel_ && panel_->isVisible(); }
  uint64_t generation() const { return generation_; }
  HUDPanel* panel() { return panel_.get(); }

 private:
  void place(HUDPanel& panel);
  void setExpanded(bool expanded, HUDAnimation animation);
  // Runs `step` after `delay` if the HUD still exists and no present or hide came in between.
  void later(Scheduler::Duration delay, std::function<void()> step);

  HUDModel model_;
  Scheduler& scheduler_;
  ScreenProvider* screens_;
  PanelFactory makePanel_;
  std::unique_ptr<HUDPanel> panel_;
  Scheduler::Handle hideTask_;
  uint64_t generation_ = 0;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parlune
