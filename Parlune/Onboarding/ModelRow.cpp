// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "Parlune/Dictation/DictationController.hpp"

#include "Parlune/Onboarding/ModelRow.hpp"

#include <cmath>

#include "Parlune/Shared/UI/Formatters.hpp"
#include "Parlune/Shared/UI/Fraction.hpp"

namespace parlune {

using Kind = ModelRow::Status::Kind;

// A download with no progress reported yet shows 0. Idle falls through to notDownloaded, always
// with the controller's fixed speech download size.
ModelRow::Status ModelRow::Status::speech(const dictation::SpeechModel& model) {
  using K = dictation::ModelState::Kind;
  const auto state = model.state();
  switch (state.kind) {
    case K::downloading:
      return downloading(model.downloadProgress().value_or(0), DictationController::speechDownloadSize);
    case K::loading: return loading();
    case K::ready: return ready();
    case K::failed: return failed(state.message);
    case K::idle: break;
  }
  return notDownloaded(DictationController::speechDownloadSize);
}

// The order of checks decides the row. An engine this build cannot obtain is unavailable whatever
// the switch says. With cleanup off, a downloaded model shows off and any other shows a Download
// button. With cleanup on, an engine that reports no model state counts as built in.
ModelRow::Status ModelRow::Status::cleanup(const TextCleaner& cleaner) {
  const CleanupBackend& backend = cleaner.backend();
  if (!backend.isModelObtainable()) return unavailable(backend.availability().reason());
  if (!cleaner.isEnabled()) return backend.isDownloaded() ? off() : notDownloaded(backend.downloadSize());
  const auto state = backend.modelState();
  if (!state) return builtIn();
  using K = LocalModelState::Kind;
  switch (state->kind) {
    case K::downloading: return downloading(state->fraction, backend.downloadSize());
    case K::failed: return failed(state->message);
    case K::loading: return loading();
    case K::ready: return ready();
    case K::idle: break;
  }
  return notDownloaded(backend.downloadSize());
}

// Fills only the fields the status draws; all others stay empty, so the view draws nothing for
// them.
ModelRow::Texts ModelRow::texts(const Status& status, const Formatters& formatters) {
  Texts t;
  switch (status.kind) {
    case Kind::notDownloaded:
      t.button = "Download";
      if (status.size) t.size = formatters.byteCount(*status.size);
      break;
    case Kind::downloading: {
      // The bar takes the clamped fraction, while the percent text is formatted from the raw
      // fraction.
      const double fraction = clampedFraction(status.fraction);
      t.showsBar = true;
      t.barValue = fraction;
      t.percent = Formatters::percent(status.fraction);
      if (status.size) {
        // The bytes done round down: a fraction of 0.41 of 600000000 bytes gives 246000000, and
        // both counts go through `byteCount`.
        const auto done = static_cast<int64_t>(std::floor(fraction * static_cast<double>(*status.size)));
        t.amounts = formatters.byteCount(done) + " of " + formatters.byteCount(*status.size);
      }
      break;
    }
    case Kind::failed:
      t.message = status.message;
      t.button = "Try Again";
      break;
    case Kind::off: t.button = "Turn On"; break;
    case Kind::builtIn: t.badge = "Built in"; break;
    case Kind::loading: t.settingUp = true; break;
    case Kind::ready: t.badge = "Ready"; break;
    case Kind::unavailable: t.note = "Not available in this build"; break;
  }
  return t;
}

// `ownFormatters_` is declared before `formatters_`, so it exists when the reference binds to it.
// `texts_` starts from the default status, a not-downloaded row with no size.
ModelRowPresenter::ModelRowPresenter(std::string icon, std::string title, std::function<void()> download,
                                     const Formatters* formatters, QObject* parent)
    : QObject(parent),
      icon_(std::move(icon)),
      title_(std::move(title)),
      download_(std::move(download)),
      ownFormatters_(formatters ? nullptr : std::make_unique<Formatters>()),
      formatters_(formatters ? *formatters : *ownFormatters_),
      texts_(ModelRow::texts(status_, formatters_)) {}

ModelRowPresenter::~ModelRowPresenter() = default;

void ModelRowPresenter::setDetail(const std::string& detail) {
  if (detail == detail_) return;
  detail_ = detail;
  emit changed();
}

// Status compares field by field, so each new download fraction counts as a change and recomputes
// the texts.
void ModelRowPresenter::setStatus(const ModelRow::Status& status) {
  if (status == status_) return;
  status_ = status;
  texts_ = ModelRow::texts(status_, formatters_);
  emit changed();
}

// notDownloaded, and any value outside the enum, falls through to the final return.
QString ModelRowPresenter::kind() const {
  switch (status_.kind) {
    case Kind::downloading: return QStringLiteral("downloading");
    case Kind::failed: return QStringLiteral("failed");
    case Kind::off: return QStringLiteral("off");
    case Kind::builtIn: return QStringLiteral("builtIn");
    case Kind::loading: return QStringLiteral("loading");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::unavailable: return QStringLiteral("unavailable");
    case Kind::notDownloaded: break;
  }
  return QStringLiteral("notDownloaded");
}

void ModelRowPresenter::download() {
  if (download_) download_();
}

DictationModelRows::DictationModelRows(DictationController& controller, const std::string& speechDetail,
                                       CleanupDetail cleanupDetail, const Formatters* formatters)
    : controller_(controller), cleanupDetail_(std::move(cleanupDetail)) {
  // The actions capture `this`. The rows are unique_ptr members, so they cannot outlive the object
  // whose controller they call.
  speech_ = std::make_unique<ModelRowPresenter>(
      "waveform", "Speech model", [this] { controller_.speechModel().prepare(); }, formatters);
  speech_->setDetail(speechDetail);
  cleanup_ = std::make_unique<ModelRowPresenter>(
      "text.badge.checkmark", "Cleanup model",
      [this] {
        // Never turns cleanup off; switching it on warms the engine up by itself.
        auto& cleaner = controller_.cleaner();
        if (cleaner.isEnabled()) cleaner.warmUp();
        else cleaner.setIsEnabled(true);
      },
      formatters);
  // Fills both statuses and the cleanup detail before anyone reads the rows.
  refresh();
}

DictationModelRows::~DictationModelRows() = default;

// Each setter compares before it assigns, so a refresh that finds nothing new emits no `changed`.
void DictationModelRows::refresh() {
  auto& cleaner = controller_.cleaner();
  speech_->setStatus(ModelRow::Status::speech(controller_.speechModel()));
  cleanup_->setDetail(cleanupDetail_(TextCleaner::displayName(cleaner.engine())));
  cleanup_->setStatus(ModelRow::Status::cleanup(cleaner));
}

}  // namespace parlune
