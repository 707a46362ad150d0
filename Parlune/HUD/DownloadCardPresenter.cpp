/*
 * Turns the supplied download and the model's reason into what the card draws. `content()` is a
 * pure function of the download, the reason and the formatters. `refresh()` reads the supplier,
 * runs `content()` and emits `changed` only when the result differs. The model's `reasonChanged`
 * triggers `refresh()`, and `nudgesChanged` starts a shake that steps through `shakeOffsets` on
 * the scheduler. Button presses from QML are forwarded to the `Actions` callbacks the card
 * supplied.
 */
#include "Parlune/HUD/DownloadCardPresenter.hpp"

#include <QVariantMap>

#include <cmath>

#include "Parlune/Shared/UI/Formatters.hpp"
#include "Parlune/Shared/UI/Fraction.hpp"

namespace parlune {

using Reason = DownloadCardModel::Reason;
using Kind = ModelDownload::Model::Kind;

namespace {

std::string modelName(const ModelDownload& download) {
  // A speech model gets a fixed phrase; a cleanup model uses its engine's display name.
  return download.model.kind == Kind::speech ? std::string("the speech model") : download.model.name;
}

std::string title(const ModelDownload& download, Reason reason) {
  // The checks run in priority order: failure, then hotkey press, then unmeasured progress, then
  // downloading.
  if (download.failure) return "Couldn't download " + modelName(download);
  if (reason == Reason::hotkeyPressed) return "Parlune is getting ready";
  if (!download.progress) return "Setting up " + modelName(download);
  return "Downloading " + modelName(download);
}

// A message that already ends a sentence gets no second full stop.
std::string sentence(const std::string& message) {
  static const std::string ellipsis = "…";
  // A single byte is enough for '.', '!' and '?', but "…" is several UTF-8 bytes, so it is checked
  // with `ends_with`. An empty message becomes ".".
  const bool ended = !message.empty() && (message.back() == '.' || message.back() == '!' || message.back() == '?' ||
                                          message.ends_with(ellipsis));
  return ended ? message : message + ".";
}

std::string subtitle(const ModelDownload& download, Reason reason) {
  const bool speech = download.model.kind == Kind::speech;
  if (download.failure) {
    // A failed download is no longer running: nothing starts "once it finishes".
    return sentence(*download.failure) + (speech ? "" : " You can try again, or paste raw transcripts until it works.");
  }
  if (speech) {
    return reason == Reason::hotkeyPressed
               ? "Dictation needs the speech model. It starts as soon as the download finishes."
               : "Parlune needs it to turn your voice into text. Dictation starts once it finishes.";
  }
  const std::string& name = download.model.name;
  return reason == Reason::hotkeyPressed
             ? "Dictation starts once " + name +
                   " finishes downloading. Raw transcripts are pasted as spoken, without cleanup."
             : name + " turns your speech into tidy, punctuated text. Until it's ready, you can paste raw "
                      "transcripts or wait.";
}

std::string amount(const ModelDownload& download, const Formatters& formatters) {
  if (!download.progress) return "Setting up…";
  if (!download.size) return "Downloading…";
  // Example: progress 0.5 of 1,000,001 bytes gives 500000.5, truncated to 500000.
  const double done = std::trunc(clampedFraction(*download.progress) * static_cast<double>(*download.size));
  return formatters.byteCount(static_cast<int64_t>(done)) + " of " + formatters.byteCount(*download.size);
}

std::vector<DownloadCardPresenter::Button> buttons(const ModelDownload& download, Reason reason) {
  using A = DownloadCardPresenter::Action;
  const bool cleanup = download.model.kind == Kind::cleanup;
  // Buttons run left to right, with the default last. Failures always offer "Try Again". The
  // raw-paste choice is only offered for cleanup models, and "Wait" only appears after a hotkey
  // press.
  if (download.failure && cleanup)
    return {{"Paste Raw Transcripts for Now", A::useRaw, false}, {"Try Again", A::retry, true}};
  if (download.failure) return {{"Try Again", A::retry, true}};
  if (reason == Reason::hotkeyPressed && cleanup)
    return {{"Wait", A::close, false}, {"Paste Raw Transcripts for Now", A::useRaw, true}};
  // A speech download that has not failed shows no buttons, whatever the reason.
  return {};
}

// These strings are the action names the view receives in `buttons`; `close` falls through to the
// final return.
const char* actionName(DownloadCardPresenter::Action action) {
  switch (action) {
    case DownloadCardPresenter::Action::useRaw: return "useRaw";
    case DownloadCardPresenter::Action::retry: return "retry";
    case DownloadCardPresenter::Action::close: break;
  }
  return "close";
}

}  // namespace

DownloadCardPresenter::DownloadCardPresenter(DownloadCardModel& model, DownloadCard::Supplier download,
                                             Scheduler& scheduler, Actions actions, QObject* parent)
    : QObject(parent),
      model_(model),
      download_(std::move(download)),
      scheduler_(scheduler),
      actions_(std::move(actions)),
      formatters_(std::make_unique<Formatters>()) {
  // The connections are made before the first `refresh()`, and that call fills `content_` before
  // QML reads any property.
  connect(&model_, &DownloadCardModel::reasonChanged, this, &DownloadCardPresenter::refresh);
  connect(&model_, &DownloadCardModel::nudgesChanged, this, [this] { shake(0); });
  refresh();
}

DownloadCardPresenter::~DownloadCardPresenter() = default;

DownloadCardPresenter::Content DownloadCardPresenter::content(const std::optional<ModelDownload>& download,
                                                              Reason reason, const Formatters& formatters) {
  Content c;
  // With no download the default Content has `shown` false, and the view draws no card.
  if (!download) return c;
  c.shown = true;
  c.failed = download->failure.has_value();
  c.symbol = c.failed ? "exclamationmark" : "arrow.down";
  c.title = parlune::title(*download, reason);
  c.subtitle = parlune::subtitle(*download, reason);
  // A failed download has no progress, percent or amount, so the view shows only the message.
  if (!c.failed) {
    if (download->progress) {
      c.progress = clampedFraction(*download->progress);
      c.percent = std::to_string(wholePercent(*download->progress)) + "%";
    }
    c.amount = parlune::amount(*download, formatters);
  }
  c.buttons = parlune::buttons(*download, reason);
  return c;
}

void DownloadCardPresenter::refresh() {
  // An empty supplier is treated like one that returns no download.
  Content next = content(download_ ? download_() : std::nullopt, model_.reason(), *formatters_);
  // The whole Content is compared, so progress ticks that change nothing drawn emit nothing.
  if (next == content_) return;
  content_ = std::move(next);
  emit changed();
}

QVariantList DownloadCardPresenter::buttonList() const {
  // The list is rebuilt on each read from `content_.buttons`, keeping its order.
  QVariantList list;
  for (const auto& button : content_.buttons) {
    list.push_back(QVariantMap{{"text", QString::fromStdString(button.text)},
                               {"action", QString::fromLatin1(actionName(button.action))},
                               {"isDefault", button.isDefault}});
  }
  return list;
}

void DownloadCardPresenter::useRaw() {
  // An unset action makes the press do nothing.
  if (actions_.useRaw) actions_.useRaw();
}

void DownloadCardPresenter::retry() {
  if (actions_.retry) actions_.retry();
}

void DownloadCardPresenter::close() {
  if (actions_.close) actions_.close();
}

void DownloadCardPresenter::resized() {
  if (actions_.resized) actions_.resized();
}

// One step of a shake; shakes started by further nudges run alongside, each to its end.
void DownloadCardPresenter::shake(size_t step) {
  // Five offsets 60 ms apart end at 0 after 240 ms, which puts the card back at rest.
  setNudgeOffset(shakeOffsets[step]);
  if (step + 1 == std::size(shakeOffsets)) return;
  // The scheduled handle is not kept, so a shake cannot be cancelled. The weak_ptr to `alive_`
  // makes the remaining steps do nothing once the presenter is gone.
  scheduler_.schedule(shakeStep, [weak = std::weak_ptr<char>(alive_), this, step] {
    if (weak.lock()) shake(step + 1);
  });
}

void DownloadCardPresenter::setNudgeOffset(double offset) {
  // Shakes that overlap and set the same offset emit only once.
  if (offset == nudgeOffset_) return;
  nudgeOffset_ = offset;
  emit nudgeOffsetChanged();
}

}  // namespace parlune
