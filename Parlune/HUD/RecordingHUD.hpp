#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct HUDModel {
  struct Phase {
    enum class Kind { processing, message, info, success, waitingForAudio, listening };
    Kind kind = Kind::waitingForAudio;
    std::string text;
    bool operator==(const Phase&) const = default;
  };
  static constexpr size_t levelCount = 24;

  Phase phase;
  std::optional<std::string> notice;
  std::optional<std::string> tag;
  bool handsFree = false;
  std::optional<std::chrono::system_clock::time_point> handsFreeSince;
  std::vector<float> levels = std::vector<float>(levelCount, 0.0f);

  // Appends one level (0 to 1), dropping the oldest.
  void push(float level);
};

// Draws the HUD; the application's is a small always-on-top window, tests record what it shows.
class HUDPanel {
 public:
  virtual ~HUDPanel() = default;
  virtual void show(const HUDModel& model, HUDPosition position) = 0;
  // Called when the model changes while shown.
  virtual void update(const HUDModel& model) = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
};

// The floating recording indicator. Main thread.
class RecordingHUD {
 public:
  using PanelFactory = std::function<std::unique_ptr<HUDPanel>()>;
  RecordingHUD(HUDPosition position, Scheduler& scheduler, PanelFactory makePanel);

  HUDPosition position = HUDPosition::bottom;
  HUDModel& model() { return model_; }
  const HUDModel& model() const { return model_; }

  void present();
  // Shows a phase, then hides after `duration` unless another present or hide came first.
  void show(HUDModel::Phase phase, Scheduler::Duration duration);
  void hide();
  void resetRecordingState();
  void setNotice(std::optional<std::string> notice);
  void setPhase(HUDModel::Phase phase);
  void setTag(std::optional<std::string> tag);
  void pushLevel(float level);
  // Tells the panel about a change made to the model directly.
  void modelChanged();

  bool isVisible() const { return panel_ && panel_->isVisible(); }
  uint64_t generation() const { return generation_; }
  HUDPanel* panel() { return panel_.get(); }

 private:
  HUDModel model_;
  Scheduler& scheduler_;
  PanelFactory makePanel_;
  std::unique_ptr<HUDPanel> panel_;
  Scheduler::Handle pendingHide_;
  uint64_t generation_ = 0;
};

}  // namespace parlune
