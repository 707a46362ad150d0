/*
 * Turns the update controller's state into what the sidebar footer draws, and keeps that content
 * current. `footerContent` is a pure mapping: a busy or ready state alone decides the footer;
 * otherwise availability and the last check's result choose between a plain version row and a
 * check button. The presenter computes the content once when built and chains itself onto the
 * controller's single `onChanged` callback. On each change it recomputes the content and announces
 * `changed` only when some field differs. Its two actions call back into the controller.
 */
#include "Parlune/MainWindow/UpdateFooter.hpp"

#include <QPointer>

namespace parlune {

FooterContent footerContent(const UpdateController::State& state,
                            const std::optional<UpdateController::CheckResult>& lastCheckResult, bool isAvailable,
                            const std::string& currentVersion) {
  using State = UpdateController::State::Kind;
  using Result = UpdateController::CheckResult::Kind;
  const QString versionLine = QStringLiteral("Parlune ") + QString::fromStdString(currentVersion);
  FooterContent c;
  // Any state other than idle returns inside the switch, so availability and the last check only
  // matter while idle.
  switch (state.kind) {
    case State::readyToInstall:
      c.kind = FooterContent::Kind::readyCard;
      c.readyVersion = QString::fromStdString(state.version);
      return c;
    case State::checking:
      c.title = QStringLiteral("Checking for updates…");
      c.subtitle = versionLine;
      c.spinner = true;
      return c;
    case State::downloading:
      c.title = QStringLiteral("Downloading ") + QString::fromStdString(state.version) + QStringLiteral("…");
      c.subtitle = QStringLiteral("Installs when it's ready");
      c.spinner = true;
      return c;
    case State::idle:
      break;
  }
  // With updates unavailable the footer is a plain row showing the version and an info symbol,
  // with no button.
  if (!isAvailable) {
    c.title = versionLine;
    c.symbol = QStringLiteral("info.circle");
    c.symbolTint = QStringLiteral("secondary");
    return c;
  }
  c.kind = FooterContent::Kind::checkButton;
  c.subtitle = versionLine;
  c.tooltip = QStringLiteral("Parlune checks daily and downloads updates in the background.");
  if (!lastCheckResult) {
    c.title = QStringLiteral("Check for updates");
    c.symbol = QStringLiteral("arrow.triangle.2.circlepath");
    c.symbolTint = QStringLiteral("secondary");
  } else if (lastCheckResult->kind == Result::upToDate) {
    c.title = QStringLiteral("You're up to date");
    c.symbol = QStringLiteral("checkmark.circle.fill");
    c.symbolTint = QStringLiteral("green");
  } else {
    c.title = QStringLiteral("Couldn't check — try again");
    c.symbol = QStringLiteral("exclamationmark.triangle.fill");
    c.symbolTint = QStringLiteral("orange");
    c.tooltip = QString::fromStdString(lastCheckResult->message);
  }
  return c;
}

UpdateFooterPresenter::UpdateFooterPresenter(UpdateController& updates, QObject* parent)
    : QObject(parent), updates_(updates) {
  content_ = footerContent(updates_.state(), updates_.lastCheckResult(), updates_.isAvailable(),
                           UpdateController::currentVersion());
  // Keeps whatever was observing before; a closed window's footer is skipped.
  updates_.onChanged = [previous = std::move(updates_.onChanged), self = QPointer<UpdateFooterPresenter>(this)] {
    if (previous) previous();
    if (self) self->refresh();
  };
}

QString UpdateFooterPresenter::kind() const {
  switch (content_.kind) {
    case FooterContent::Kind::row: return QStringLiteral("row");
    case FooterContent::Kind::checkButton: return QStringLiteral("checkButton");
    case FooterContent::Kind::readyCard: return QStringLiteral("readyCard");
  }
  return {};
}

void UpdateFooterPresenter::refresh() {
  FooterContent next = footerContent(updates_.state(), updates_.lastCheckResult(), updates_.isAvailable(),
                                     UpdateController::currentVersion());
  // FooterContent compares field by field, so an unchanged footer emits nothing.
  if (next == content_) return;
  content_ = std::move(next);
  emit changed();
}

void UpdateFooterPresenter::checkForUpdates() {
  // Ignored unless the check button is showing, so nothing starts while a check runs, a download
  // is under way or an update is ready.
  if (content_.kind == FooterContent::Kind::checkButton) updates_.checkForUpdates();
}

void UpdateFooterPresenter::relaunch() {
  if (const auto& install = updates_.installNow()) install();
}

}  // namespace parlune
