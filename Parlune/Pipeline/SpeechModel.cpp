/*
 * Takes the speech recognizer from idle to ready and turns recordings into text. prepare() chooses
 * downloading or loading depending on whether the engine's files are present, runs the engine's
 * load on a pool thread, and settles the state on the main thread through the result or error
 * callback of runInBackground. Progress reports from the load are posted to the main thread one at
 * a time and passed to handleProgress. transcribe runs only in the ready state.
 */
#include "Parlune/Pipeline/SpeechModel.hpp"

#include <QPointer>

#include <algorithm>

#include "Parlune/Shared/Background.hpp"
#include "Sonalith/Download/HttpClient.hpp"
#include "Base/ErrorDescription.hpp"

namespace parlune {
namespace {

// What the user reads of a failure: a network failure's own sentence, without the transfer
// library's wording in parentheses (the log keeps the whole text).
std::string shownMessage(std::exception_ptr error) {
  // Rethrowing is how the exception's type is tested: a URLError shows only the sentence for its
  // code, and anything else shows its whole description.
  try {
    std::rethrow_exception(error);
  } catch (const sonalith::URLError& e) {
    return sonalith::URLError::message(e.code());
  } catch (...) {
    return sonalith::describe(error);
  }
}

}  // namespace

SpeechModel::SpeechModel(std::shared_ptr<SpeechEngine> engine, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {}

void SpeechModel::setState(State state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void SpeechModel::setDownloadProgress(std::optional<double> progress) {
  if (progress == downloadProgress_) return;
  downloadProgress_ = progress;
  emit downloadProgressChanged();
}

void SpeechModel::setIsDownloadPending(bool pending) {
  if (pending == isDownloadPending_) return;
  isDownloadPending_ = pending;
  emit isDownloadPendingChanged();
}

// The background load holds the engine by shared pointer and a stop token, so it can outlive this
// object; the stop request reaches it, and runInBackground drops its result.
SpeechModel::~SpeechModel() { cancel(); }

void SpeechModel::cancel() { stop_.request_stop(); }

void SpeechModel::prepare() {
  // After a failure preparing_ is false again, so a later call tries again.
  if (preparing_ || state_.kind == State::Kind::ready) return;
  if (engine_->modelsPresent()) {
    setState(State::loading());
    setDownloadProgress(std::nullopt);
  } else {
    setState(State::downloading());
    // Starts at 0 so a bar shows at once; handleProgress only ever raises it.
    setDownloadProgress(0.0);
    setIsDownloadPending(true);
    if (onDownloadStarted) onDownloadStarted();
  }
  preparing_ = true;
  // Made here on the main thread, as postToMain requires; a report that arrives after destruction
  // is dropped.
  QPointer<SpeechModel> self(this);
  // Reports come from the package's threads; each is carried to the main thread on its own.
  sonalith::DownloadProgressHandler progress = [self](const sonalith::DownloadProgress& report) {
    postToMain(self, [self, report] { self->handleProgress(report); });
  };
  runInBackground(
      this, [engine = engine_, progress, stop = stop_.get_token()] { engine->load(progress, stop); },
      [this] {
        // Reports queued before the result was posted have run by now.
        const bool wasPending = isDownloadPending_;
        // wasPending was read before the flag is cleared below; onReady runs last, after every
        // signal.
        setState(State::ready());
        setDownloadProgress(std::nullopt);
        setIsDownloadPending(false);
        preparing_ = false;
        if (onReady) onReady(wasPending);
      },
      [this](std::exception_ptr error) {
        logger_.error("Speech model failed to load: " + sonalith::describe(error));
        // isDownloadPending and downloadProgress keep the values they had before the failure.
        setState(State::failed(shownMessage(error)));
        preparing_ = false;
      });
}

void SpeechModel::handleProgress(const sonalith::DownloadProgress& progress) {
  // The compiling phase ends the transfer: a downloading state becomes loading, and the bar has no
  // fraction.
  if (std::holds_alternative<sonalith::DownloadPhase::Compiling>(progress.phase.value)) {
    if (state_.kind == State::Kind::downloading) setState(State::loading());
    setDownloadProgress(std::nullopt);
    return;
  }
  // The package reports the transfer as the first half of its fraction.
  const double shown = std::min(2.0 * progress.fractionCompleted, 1.0);
  // For example, a fraction of 0.3 shows 0.6, and 0.5 or more shows 1.0. A value below the one
  // shown, or any report outside downloading, changes nothing.
  if (state_.kind == State::Kind::downloading && shown > downloadProgress_.value_or(0.0)) setDownloadProgress(shown);
}

void SpeechModel::transcribe(Recording recording, Completion done) {
  if (state_.kind != State::Kind::ready) {
    auto error = std::make_exception_ptr(TranscriberError::modelNotReady());
    // Posted rather than called, so done never runs inside transcribe, as on the ready path.
    postToMain(this, [done = std::move(done), error] { done({}, error); });
    return;
  }
  // Both callbacks need the completion, and only one of them runs, so they share it.
  auto shared = std::make_shared<Completion>(std::move(done));
  runInBackground(
      this, [engine = engine_, samples = std::move(recording.samples)] { return engine->transcribe(samples); },
      [shared](std::string text) { (*shared)(std::move(text), nullptr); },
      [shared](std::exception_ptr error) { (*shared)({}, error); });
}

}  // namespace parlune
