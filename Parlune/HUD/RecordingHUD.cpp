#include "Parlune/HUD/RecordingHUD.hpp"

#include <algorithm>

#include "Parlune/Shared/Settings.hpp"

namespace parlune {

HUDPosition hudPositionFromRaw(const std::optional<std::string>& raw) {
  if (raw == "top") return HUDPosition::top;
  if (raw == "notch") return HUDPosition::notch;
  return HUDPosition::bottom;
}

std::string rawValue(HUDPosition position) {
  switch (position) {
    case HUDPosition::top: return "top";
    case HUDPosition::notch: return "notch";
    case HUDPosition::bottom: break;
  }
  return "bottom";
}

HUDPosition savedHUDPosition(const Settings& settings) {
  return hudPositionFromRaw(settings.get(settingKeys::hudPosition));
}

void save(HUDPosition position, Settings& settings) { settings.set(settingKeys::hudPosition, rawValue(position)); }

void HUDModel::push(float level) {
  levels.push_back(std::clamp(level, 0.0f, 1.0f));
  while (levels.size() > levelCount) levels.erase(levels.begin());
}

RecordingHUD::RecordingHUD(HUDPosition position, Scheduler& scheduler, PanelFactory makePanel)
    : position(position), scheduler_(scheduler), makePanel_(std::move(makePanel)) {}

void RecordingHUD::present() {
  pendingHide_.cancel();
  ++generation_;
  if (!panel_ && makePanel_) panel_ = makePanel_();
  if (panel_) panel_->show(model_, position);
}

void RecordingHUD::show(HUDModel::Phase phase, Scheduler::Duration duration) {
  resetRecordingState();
  model_.phase = std::move(phase);
  present();
  const uint64_t shown = generation_;
  pendingHide_ = scheduler_.schedule(duration, [this, shown] {
    if (generation_ == shown) hide();
  });
}

void RecordingHUD::hide() {
  pendingHide_.cancel();
  if (panel_ && panel_->isVisible()) {
    ++generation_;
    panel_->hide();
  }
}

void RecordingHUD::resetRecordingState() {
  model_.notice.reset();
  model_.tag.reset();
  model_.handsFree = false;
  model_.handsFreeSince.reset();
  modelChanged();
}

void RecordingHUD::setNotice(std::optional<std::string> notice) {
  if (model_.notice == notice) return;
  model_.notice = std::move(notice);
  modelChanged();
}

void RecordingHUD::setPhase(HUDModel::Phase phase) {
  model_.phase = std::move(phase);
  modelChanged();
}

void RecordingHUD::setTag(std::optional<std::string> tag) {
  model_.tag = std::move(tag);
  modelChanged();
}

void RecordingHUD::pushLevel(float level) {
  model_.push(level);
  modelChanged();
}

void RecordingHUD::modelChanged() {
  if (panel_ && panel_->isVisible()) panel_->update(model_);
}

}  // namespace parlune
