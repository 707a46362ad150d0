/*
 * Drives the download card: `show()` updates the shared model's reason and nudges, builds the
 * presenter and panel on first use, centres the panel on the screen under the pointer and fades it
 * in. `hide()` fades it out and orders the panel out once the fade is over, through a scheduled
 * task. Every callback handed to the scheduler or the presenter goes through `guarded()`, so it
 * does nothing once `alive_` has died with the card.
 */
#include "Parlune/HUD/DownloadCard.hpp"

#include "Parlune/HUD/ScreenProvider.hpp"

#include <cmath>

#include "Parlune/HUD/DownloadCardPresenter.hpp"
#include "Parlune/Shared/Background.hpp"

namespace parlune {

void DownloadCardModel::setReason(Reason reason) {
  // Returning on an unchanged value keeps the presenter from refreshing for nothing.
  if (reason == reason_) return;
  reason_ = reason;
  emit reasonChanged();
}

void DownloadCardModel::setNudges(int nudges) {
  // An unchanged count emits nothing, so no shake starts.
  if (nudges == nudges_) return;
  nudges_ = nudges;
  emit nudgesChanged();
}

DownloadCard::DownloadCard(Supplier download, Scheduler& scheduler, const ScreenProvider* screens,
                           PanelFactory makePanel)
    : download_(std::move(download)),
      scheduler_(scheduler),
      screens_(screens),
      makePanel_(std::move(makePanel)) {}

DownloadCard::~DownloadCard() {
  // Cancelling keeps a fade-out that is still pending from calling `orderOut()` during
  // destruction.
  orderOutTask_.cancel();
  // The panel hosts the view, so it goes first.
  panel_.reset();
}

std::function<void()> DownloadCard::guarded(std::function<void()> work) {
  // The lambda holds only a weak_ptr to `alive_`, so once the card is destroyed `lock()` yields
  // null and `work` is skipped.
  return [weak = std::weak_ptr<char>(alive_), work = std::move(work)] {
    if (weak.lock()) work();
  };
}

void DownloadCard::show(Reason reason) {
  const bool wasVisible = isVisible();
  // Only a hotkey press at a card that is already visible counts as a nudge, and that nudge makes
  // the presenter shake.
  if (wasVisible && reason == Reason::hotkeyPressed) model_.setNudges(model_.nudges() + 1);
  // A visible card that says the user waits keeps saying so.
  if (!(wasVisible && model_.reason() == Reason::hotkeyPressed)) model_.setReason(reason);
  // The panel is built lazily. When there is no factory, or it returns null, the model is still
  // updated but nothing is shown.
  if (!panel_) makePanel();
  if (!panel_) return;
  // Stops a fade-out that is in flight from ordering out the card that is now fading back in.
  orderOutTask_.cancel();
  // Only a card coming from hidden re-reads the download, picks its screen again and starts from
  // transparent. A card that is still fading out keeps its place and fades up from its current
  // alpha.
  if (!wasVisible) {
    view_->refresh();
    place();
    panel_->setAlpha(0);
  }
  panel_->orderFront();
  alpha_ = 1;
  panel_->animateAlpha(1, fadeDuration);
}

void DownloadCard::hide() {
  if (!isVisible()) return;
  orderOutTask_.cancel();
  alpha_ = 0;
  panel_->animateAlpha(0, fadeDuration);
  // The order-out waits for the fade to finish.
  orderOutTask_ = scheduler_.schedule(fadeDuration, guarded([this] {
                                        // Checking `alpha_` covers a `show()` that ran after this
                                        // task was scheduled and set it back to 1.
                                        if (alpha_ == 0 && panel_) panel_->orderOut();
                                      }));
}

void DownloadCard::refresh() {
  if (view_) view_->refresh();
}

void DownloadCard::makePanel() {
  if (!makePanel_) return;
  DownloadCardPresenter::Actions actions;
  actions.useRaw = guarded([this] {
    hide();
    if (onUseRawTranscripts) onUseRawTranscripts();
  });
  actions.retry = guarded([this] {
    if (onRetry) onRetry();
  });
  actions.close = guarded([this] { hide(); });
  // `center()` is posted to run later, under its own `alive_` guard, rather than running inside
  // the view's resize notification.
  actions.resized = guarded([this] { postToMain(std::weak_ptr<char>(alive_), [this] { center(); }); });
  // The presenter must exist before the panel, because the factory builds the panel around it.
  view_ = std::make_unique<DownloadCardPresenter>(model_, download_, scheduler_, std::move(actions));
  panel_ = makePanel_(*view_);
  // Dropping the view when the factory fails lets the next `show()` try again from scratch.
  if (!panel_) view_.reset();
}

void DownloadCard::place() {
  // With no screen provider, or no screen found, `area_` is cleared, so `center()` leaves the
  // frame alone.
  const auto chosen = screens_ ? screenUnderPointer(*screens_) : std::nullopt;
  if (chosen) area_ = chosen->visibleFrame;
  else area_.reset();
  center();
}

void DownloadCard::center() {
  if (!panel_ || !view_ || !area_) return;
  const QSizeF fitting = panel_->fittingSize();
  // Example: a fitting size of 300.4×120.2 becomes 301×121. On an area centred at (720, 450) the
  // origin becomes round(569.5)=570 and round(389.5)=390.
  const double width = std::ceil(fitting.width());
  const double height = std::ceil(fitting.height());
  const QPointF middle = area_->center();
  const QRectF frame(std::round(middle.x() - width / 2), std::round(middle.y() - height / 2), width, height);
  // An unchanged frame is not sent to the panel again.
  if (frame_ == frame) return;
  frame_ = frame;
  panel_->setFrame(frame);
}

}  // namespace parlune
