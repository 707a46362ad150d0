/*
 * Maps the stored position text to and from HUDPosition. It also drives the recording panel.
 * present creates the panel lazily through the factory, places it on the screen under the pointer,
 * then fades a capsule in or opens a notch shape one step later. hide fades out or collapses the
 * panel, then orders it out after a delay. Each present and hide bumps a generation counter, and
 * delayed steps check it together with a weak liveness token. This way a stale step neither acts
 * after a newer call nor runs after destruction.
 */
#include "Parlune/HUD/RecordingHUD.hpp"

#include <algorithm>

#include "Parlune/Shared/Settings.hpp"

namespace parlune {

// An empty optional compares unequal to both texts, so a missing setting reads as bottom.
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

RecordingHUD::RecordingHUD(HUDPosition position, Scheduler& scheduler, ScreenProvider* screens,
                           PanelFactory makePanel)
    : position(position), scheduler_(scheduler), screens_(screens), makePanel_(std::move(makePanel)) {}

RecordingHUD::~RecordingHUD() { hideTask_.cancel(); }

void RecordingHUD::later(Scheduler::Duration delay, std::function<void()> step) {
  // alive_ is the only owner of its char, so the weak pointer expires when the HUD is destroyed
  // and the step is skipped.
  scheduler_.schedule(delay, [weak = std::weak_ptr<char>(alive_), this, started = generation_, step = std::move(step)] {
    if (weak.lock() && generation_ == started) step();
  });
}

void RecordingHUD::setExpanded(bool expanded, HUDAnimation animation) {
  if (panel_) panel_->setExpandAnimation(animation);
  model_.setExpanded(expanded);
}

void RecordingHUD::present() {
  hideTask_.cancel();
  hideTask_ = {};
  // Invalidates pending delayed steps, such as an order-out from an earlier hide, so they cannot
  // undo this present.
  ++generation_;
  if (!panel_ && makePanel_) panel_ = makePanel_(model_);
  if (!panel_) return;
  // Read before placing and ordering front, so the capsule fade-in can tell a fresh show from one
  // interrupting a fade-out.
  const bool wasVisible = panel_->isVisible();
  place(*panel_);
  if (model_.layout().isNotch()) {
    panel_->setAlpha(1);
    panel_->orderFront();
    // Expanding one step later lets the view draw collapsed first, so the open spring has a start
    // to animate from.
    if (!model_.expanded()) later(notchExpandDelay, [this] { setExpanded(true, HUDAnimation::open); });
    return;
  }
  // A capsule has no collapsed form in use, so it is always expanded, with no animation.
  setExpanded(true, HUDAnimation::none);
  // A panel still fading out fades back in from where it is instead of blinking to nothing.
  if (!wasVisible) panel_->setAlpha(0);
  panel_->orderFront();
  panel_->animateAlpha(1, capsuleFade);
}

void RecordingHUD::show(HUDModel::Phase phase, Scheduler::Duration duration) {
  resetRecordingState();
  model_.setPhase(std::move(phase));
  present();
  // Scheduled after present, because present cancels hideTask_ and would otherwise cancel this
  // very hide.
  hideTask_ = scheduler_.schedule(duration, [weak = std::weak_ptr<char>(alive_), this] {
    if (weak.lock()) hide();
  });
}

void RecordingHUD::hide() {
  hideTask_.cancel();
  hideTask_ = {};
  // A panel that is not on screen returns here without bumping the generation, so a pending expand
  // step still runs.
  if (!panel_ || !panel_->isVisible()) return;
  // Drops a notch expand still pending from present, so it cannot reopen a panel that is closing.
  ++generation_;
  Scheduler::Duration orderOutDelay = capsuleOrderOutDelay;
  if (model_.layout().isNotch()) {
    setExpanded(false, HUDAnimation::close);
    orderOutDelay = notchOrderOutDelay;
  } else {
    panel_->animateAlpha(0, capsuleFade);
  }
  // Waits for the fade or the close spring to finish; a present in between bumps the generation,
  // and the order-out is skipped.
  later(orderOutDelay, [this] { panel_->orderOut(); });
}

void RecordingHUD::setNotice(std::optional<std::string> notice) { model_.setNotice(std::move(notice)); }

void RecordingHUD::resetRecordingState() {
  model_.setNotice(std::nullopt);
  model_.setTag(std::nullopt);
  model_.setHandsFree(false);
  model_.setHandsFreeSince(std::nullopt);
}

std::optional<double> RecordingHUD::notchWidth(const ScreenInfo& screen) {
  // The negated comparisons also reject NaN.
  if (!(screen.topInset > 0)) return std::nullopt;
  if (!screen.auxiliaryTopLeft || !screen.auxiliaryTopRight) return std::nullopt;
  // For example, a frame 1512 wide with strips of 660 on each side gives a housing width of 192.
  const double width = screen.frame.width() - screen.auxiliaryTopLeft->width() - screen.auxiliaryTopRight->width();
  if (!(width > 0)) return std::nullopt;
  return width;
}

void RecordingHUD::place(HUDPanel& panel) {
  const auto screen = screens_ ? screenUnderPointer(*screens_) : std::nullopt;
  if (!screen) return;
  if (position == HUDPosition::notch) {
    if (const auto housing = notchWidth(*screen)) {
      const double inset = screen->topInset;
      // For example, a housing of 192 gives max(312, 340) = 340, and one of 250 gives 370. The
      // height adds 64 below the inset.
      const double width = std::max(*housing + 120, 340.0);
      const double height = inset + 64;
      const HUDLayout layout = HUDLayout::notch(inset, *housing, width);
      // A newly taken notch layout starts collapsed.
      if (!(model_.layout() == layout)) {
        setExpanded(false, HUDAnimation::none);
        model_.setLayout(layout);
      }
      const QRectF& f = screen->frame;
      // Centred horizontally and flush with the top of the full frame, because the housing lies
      // outside the visible frame.
      panel.setFrame(QRectF(f.center().x() - width / 2, f.top(), width, height));
      return;
    }
  }
  // Reached for top and bottom, and for notch on a screen whose housing width is unknown; notch
  // then falls into the top capsule branch.
  const QRectF& v = screen->visibleFrame;
  const double x = v.center().x() - capsuleWidth / 2;
  if (position == HUDPosition::bottom) {
    model_.setLayout(HUDLayout::capsule(false));
    panel.setFrame(QRectF(x, v.bottom() - capsuleMargin - capsuleHeight, capsuleWidth, capsuleHeight));
  } else {
    model_.setLayout(HUDLayout::capsule(true));
    panel.setFrame(QRectF(x, v.top() + capsuleMargin, capsuleWidth, capsuleHeight));
  }
}

}  // namespace parlune
