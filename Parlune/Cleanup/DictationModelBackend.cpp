/*
 * Runs a downloadable local language model as a cleanup engine. warmUp starts one background load
 * tagged with a generation number; its progress, folder-ready, success and failure reports return
 * to the main thread and are dropped unless that number is still current, and they move state_
 * through downloading, loading, ready or failed, each change announced by stateChanged and
 * onStateChange. chunks counts tokens with the loaded model to split text, and clean rewrites one
 * chunk on a pool thread with the model captured at the call. shutdown cancels the load, drops the
 * model and stops running generations through a stop source it then replaces.
 */
#include "Parlune/Cleanup/DictationModelBackend.hpp"

#include <QPointer>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cmath>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/SentenceChunker.hpp"
#include "Parlune/Cleanup/TransformersTokenizerLoader.hpp"
#include "Parlune/Shared/Background.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/LanguageModelRuntime.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"

namespace parlune {

namespace {

// The only system message this engine sends; the instructions parameter of chunks and clean is
// ignored.
constexpr const char* kSystemMessage = "Clean up this dictation.";

// Replaces every "<|…|>" run that holds neither "|" nor ">" with one blank, so that a
// transcript cannot speak the model's control tokens.
std::string withoutControlTokens(const std::string& text) {
  // Compiled once on first use; if compilation fails the pattern is null and text passes through
  // unchanged.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(u"<\\|[^|>]*\\|>", 0, where, status));
    return U_SUCCESS(status) ? std::move(p) : nullptr;
  }();
  if (!pattern) return text;
  UErrorCode status = U_ZERO_ERROR;
  // ICU's regex engine works on UTF-16, so the text is converted in and back out; any failing
  // status returns the input as it is.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return text;
  const icu::UnicodeString replaced = matcher->replaceAll(u" ", status);
  if (U_FAILURE(status)) return text;
  std::string out;
  replaced.toUTF8String(out);
  return out;
}

void eraseAll(std::string& text, std::string_view what) {
  // Searching again from the erase position also finds copies that follow directly, so
  // "<think><think>" is emptied.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Room for a rewrite a little longer than the input, so that a model that does not stop ends soon.
int maxTokensFor(std::size_t inputTokens) {
  // Example: 7 input tokens give ceil(9.8) + 48 = 58 tokens; the fixed 48 leaves room when the
  // input is very short.
  return static_cast<int>(std::ceil(static_cast<double>(inputTokens) * 1.4)) + 48;
}

// Runs on a pool thread; `container` stays alive for as long as this runs.
std::string rewrite(platform::ModelContainer& container, const std::string& chunk,
                    const std::optional<std::string>& header, std::stop_token stop) {
  // The chunk is stripped of control tokens and lower-cased before the model sees it; the header,
  // also stripped, goes on its own line above it.
  const std::string t = sonalith::lowercased(withoutControlTokens(chunk));
  const std::string user = header ? withoutControlTokens(*header) + "\n" + t : t;
  const platform::ChatInput input{{{"system", kSystemMessage}, {"user", user}}, {{"enable_thinking", false}}};

  platform::GenerateParameters parameters;
  // The token limit is counted on the chunk alone, not the header; temperature 0 with topP 1 makes
  // generation greedy.
  parameters.maxTokens = maxTokensFor(container.encode(t).size());
  parameters.temperature = 0;
  parameters.topP = 1;
  parameters.prefillStepSize = 512;

  auto stream = container.generate(container.prepare(input), parameters, stop);
  std::string output;
  auto stopReason = platform::GenerationStopReason::stop;
  // The stream yields text pieces and an info item carrying why generation stopped; if none
  // arrives the reason stays stop.
  while (auto item = stream.next()) {
    if (const auto* piece = std::get_if<std::string>(&*item))
      output += *piece;
    else
      stopReason = std::get<platform::GenerationInfo>(*item).stopReason;
  }
  // A stop request surfaces as a cancellation and a hit token limit as cutOff; only a normal stop
  // returns text.
  if (stopReason == platform::GenerationStopReason::cancelled) throw sonalith::CancellationError();
  if (stopReason == platform::GenerationStopReason::length) throw DictationModelBackend::BackendError::cutOff();
  // Think tags the model emits are removed before trimming, though any text between them is kept.
  eraseAll(output, "<think>");
  eraseAll(output, "</think>");
  return sonalith::trimWhitespace(output);
}

}  // namespace

DictationModelBackend::BackendError DictationModelBackend::BackendError::notReady(const std::string& message) {
  return BackendError(Kind::notReady, message);
}

DictationModelBackend::BackendError DictationModelBackend::BackendError::notPublished() {
  return BackendError(Kind::notPublished, "Tesselor isn't available in this build yet");
}

DictationModelBackend::BackendError DictationModelBackend::BackendError::cutOff() {
  return BackendError(Kind::cutOff, "Tesselor's answer was cut off at its length limit");
}

// One warm-up: its number, matched by isCurrent, and the source that cancels its background work.
struct DictationModelBackend::LoadTask {
  uint64_t generation = 0;
  std::stop_source stop;
};

DictationModelBackend::DictationModelBackend(std::shared_ptr<platform::LanguageModelRuntime> runtime,
                                             std::shared_ptr<CleanupModelStore> store, QObject* parent)
    : QObject(parent), runtime_(std::move(runtime)), store_(std::move(store)) {}

DictationModelBackend::~DictationModelBackend() {
  if (loadTask_) loadTask_->stop.request_stop();
  generationStop_.request_stop();
}

std::optional<int64_t> DictationModelBackend::downloadSize() const { return store_->downloadSize(); }

bool DictationModelBackend::isDownloaded() const { return store_->isDownloaded(); }

bool DictationModelBackend::isModelObtainable() const { return store_->isPublished(); }

CleanupAvailability DictationModelBackend::availability() const {
  // An unpublished model is reported first, whatever the state.
  if (!store_->isPublished()) return CleanupAvailability::unavailable(BackendError::notPublished().what());
  switch (state_.kind) {
    case LocalModelState::Kind::downloading: {
      // Megabytes are decimal and truncated: 1,234,567,890 bytes at fraction 0.5 give total 1234
      // and done 617, shown as "617 of 1234 MB".
      const int64_t total = store_->downloadSize() / 1'000'000;
      const auto done = static_cast<int64_t>(state_.fraction * static_cast<double>(total));
      return CleanupAvailability::unavailable("Downloading Tesselor\u2026 " + std::to_string(done) + " of " +
                                              std::to_string(total) + " MB");
    }
    case LocalModelState::Kind::loading: return CleanupAvailability::unavailable("Loading Tesselor\u2026");
    case LocalModelState::Kind::idle: return CleanupAvailability::unavailable("Tesselor isn't loaded yet");
    case LocalModelState::Kind::failed: return CleanupAvailability::unavailable(state_.message);
    case LocalModelState::Kind::ready: break;
  }
  return CleanupAvailability::available();
}

bool DictationModelBackend::isCurrent(uint64_t generation) const {
  // loadTask_ is cleared when a load ends and on shutdown, so from then on every report of any
  // generation is stale.
  return loadTask_ && loadTask_->generation == generation;
}

void DictationModelBackend::setState(LocalModelState state) {
  // A state equal to the current one emits nothing; onStateChange is reached separately through
  // notify.
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void DictationModelBackend::notify() {
  if (onStateChange) onStateChange();
}

void DictationModelBackend::warmUp() {
  // A model this build cannot get is not waited for: the engine stays idle and says why.
  if (container_ || loadTask_ || !store_->isPublished()) return;
  // Each new task takes the next generation, so reports from any earlier task fail isCurrent.
  loadTask_ = std::make_shared<LoadTask>();
  loadTask_->generation = ++loadGeneration_;
  const uint64_t generation = loadTask_->generation;
  QPointer<DictationModelBackend> self(this);
  // Reports come from transfer threads; each is carried to the main thread on its own.
  CleanupModelStore::Progress progress = [self, generation](double fraction) {
    postToMain(self, [self, generation, fraction] { self->handleProgress(generation, fraction); });
  };
  // The job rechecks publication off the main thread, then loads; success goes to loaded and
  // failure to loadFailed, both checked against the generation.
  runInBackground(
      this,
      [self, generation, progress, store = store_, runtime = runtime_, stop = loadTask_->stop.get_token()] {
        if (!store->isPublished()) throw BackendError::notPublished();
        return loadModel(
            *store, *runtime, progress, [self, generation] { postToMain(self, [self, generation] { self->folderReady(generation); }); },
            stop);
      },
      [this, generation](std::shared_ptr<platform::ModelContainer> container) {
        loaded(generation, std::move(container));
      },
      [this, generation](std::exception_ptr error) { loadFailed(generation, error); });
}

std::shared_ptr<platform::ModelContainer> DictationModelBackend::loadModel(CleanupModelStore& store,
                                                                         platform::LanguageModelRuntime& runtime,
                                                                         const CleanupModelStore::Progress& progress,
                                                                         const std::function<void()>& loading,
                                                                         std::stop_token stop) {
  CleanupModelStore::Copy copy;
  sonalith::ModelHub::LoadOptions options;
  options.stop = stop;
  // A copy already on disk is used as it is; only when none exists is one downloaded and verified,
  // which blocks and reports progress.
  options.ensure = [&] {
    if (auto existing = store.copyOnDisk())
      copy = *existing;
    else
      copy = store.ensureDownloaded(progress, stop);
  };
  const sonalith::ModelHub::PinnedModelSource source{
      store.modelFolder(), store.repository(), [&](std::stop_token s) -> std::vector<std::string> {
        // A copy its download has just hashed matches its pins.
        if (!copy.checkedBySize) return {};
        // For a copy accepted by size, repair hashes every file and removes the failures, so the
        // reload fetches just those.
        return store.removeUnverified(s);
      }};
  return sonalith::ModelHub::loadWithRecovery(source, options, [&] {
    if (loading) loading();
    // 64 << 20 bytes is 64 MiB of freed scratch memory kept beside the model.
    runtime.setCacheLimit(cacheLimit);
    TransformersTokenizerLoader tokenizerLoader(false);
    try {
      return runtime.loadModel(copy.folder, tokenizerLoader, stop);
    } catch (const platform::LanguageModelError& e) {
      // A stopped load is no damage to repair.
      if (e.code() == platform::LanguageModelError::Code::cancelled) throw sonalith::CancellationError();
      throw;
    }
  });
}

void DictationModelBackend::handleProgress(uint64_t generation, double fraction) {
  if (!isCurrent(generation)) return;
  // Downloading accepts only larger fractions, idle and failed switch to downloading, and loading
  // or ready ignore late reports; 0.3 followed by a late 0.2 keeps 0.3.
  switch (state_.kind) {
    case LocalModelState::Kind::downloading:
      // Reports may arrive out of order; the shown fraction never goes back.
      if (fraction <= state_.fraction) return;
      break;
    case LocalModelState::Kind::idle:
    case LocalModelState::Kind::failed: break;
    case LocalModelState::Kind::loading:
    case LocalModelState::Kind::ready: return;
  }
  setState(LocalModelState::downloading(fraction));
  notify();
}

void DictationModelBackend::folderReady(uint64_t generation) {
  // A load again after a repair is no new state.
  if (!isCurrent(generation) || state_.kind == LocalModelState::Kind::loading) return;
  setState(LocalModelState::loading());
  notify();
}

void DictationModelBackend::loaded(uint64_t generation, std::shared_ptr<platform::ModelContainer> container) {
  if (!isCurrent(generation)) return;  // superseded: the model is dropped here
  container_ = std::move(container);
  // Cleared before the callback, which may start a newer task.
  loadTask_.reset();
  setState(LocalModelState::ready());
  notify();
}

void DictationModelBackend::loadFailed(uint64_t generation, std::exception_ptr error) {
  if (!isCurrent(generation)) return;
  const std::string message = sonalith::describe(error);
  logger_.error("Tesselor load failed: " + message);
  // With neither a model nor a task left, a later warmUp starts a fresh attempt.
  loadTask_.reset();
  setState(LocalModelState::failed(message));
  notify();
}

void DictationModelBackend::shutdown() {
  if (loadTask_) loadTask_->stop.request_stop();
  loadTask_.reset();
  container_.reset();
  // A running generation holds the model until it sees this stop.
  generationStop_.request_stop();
  // A fresh source lets generations on a later loaded model run, since a stopped source stays
  // stopped.
  generationStop_ = std::stop_source();
  if (state_.kind == LocalModelState::Kind::idle) return;
  setState(LocalModelState::idle());
  notify();
}

void DictationModelBackend::chunks(const std::string& text, const std::string&, ChunksCompletion done) {
  // The completion is shared because both the success and failure handlers capture it; only one of
  // them is called.
  auto shared = std::make_shared<ChunksCompletion>(std::move(done));
  // The model is captured at the call, so a shutdown during counting does not take it away from
  // the job.
  runInBackground(
      this,
      [text, container = container_] {
        // Without a model nothing is counted, and the chunker keeps the text whole.
        return SentenceChunker::chunks(text, chunkBudget, [container](const std::string& piece) -> std::optional<int> {
          if (!container) return std::nullopt;
          return static_cast<int>(container->encode(piece).size());
        });
      },
      [shared](std::vector<std::string> pieces) { (*shared)(std::move(pieces)); },
      [shared, text](std::exception_ptr) { (*shared)({text}); });
}

void DictationModelBackend::clean(const std::string& chunk, const std::string&, const CleanupContext& context,
                                  CleanCompletion done) {
  // Without a model the completion runs at once, before clean returns, with notReady carrying the
  // availability sentence.
  if (!container_) {
    const auto why = availability();
    done(std::make_exception_ptr(BackendError::notReady(why.isAvailable() ? "Tesselor isn't loaded" : why.reason())));
    return;
  }
  auto shared = std::make_shared<CleanCompletion>(std::move(done));
  // The stop token is taken now, so a shutdown after this call stops this generation; the rewrite
  // text or its exception, such as cutOff or a cancellation, goes to the caller.
  runInBackground(
      this,
      [container = container_, chunk, header = context.header(), stop = generationStop_.get_token()] {
        return rewrite(*container, chunk, header, stop);
      },
      [shared](std::string text) { (*shared)(std::move(text)); },
      [shared](std::exception_ptr error) { (*shared)(error); });
}

}  // namespace parlune
