/*
 * Owns the cleanup engines, keeps the enabled flag and engine choice in Settings, and turns the
 * chosen engine's state into availability, download progress and awaiting-download properties
 * announced by signal. clean() copies the engine, context and vocabulary into a shared Run, asks
 * the engine for chunks, then cleans them one at a time, with each answer's callback starting the
 * next, and finally joins the outputs and calls done. Callbacks hold a QPointer and stop if the
 * cleaner is gone. A disabled or unavailable engine, or a failed chunk, falls back to the
 * uncleaned text with a reason.
 */
#include "Parlune/Cleanup/TextCleaner.hpp"


#include <QPointer>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Parlune/Cleanup/CleanupInstructions.hpp"
#include "Parlune/Cleanup/DictationModelBackend.hpp"
#include "Parlune/Cleanup/PinnedModel.hpp"
#include "Parlune/Cleanup/PinnedModelStore.hpp"
#include "Parlune/Cleanup/UnsupportedBackend.hpp"
#include "Parlune/Dictionary/VocabularyMatcher.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {

namespace {

// There is no on-device system language model on this desktop, so that engine is never offered
// and a stored choice of it reads as the local model.
constexpr bool systemModelSupported = false;

// Done once: the local model becomes the engine whatever was chosen before, and what earlier
// versions stored and downloaded goes.
void migrateOnce(Settings& defaults) {
  // The flag is set at the end, so every later call returns here and a later engine choice
  // survives restarts.
  if (defaults.get(settingKeys::tesselorMadeDefault)) return;
  defaults.remove(settingKeys::cleanupEngine);
  defaults.remove(settingKeys::retiredClaudeModel);
  defaults.remove(settingKeys::retiredKelvraMiniStyling);
  defaults.remove(settingKeys::retiredKelvraMiniMadeDefault);
  PinnedModel::removeRetiredModels();
  defaults.set(settingKeys::tesselorMadeDefault, true);
}

// Tells whether an empty answer lost real words: a chunk of only punctuation or spaces may clean
// to nothing.
bool hasLetterOrDigit(const std::string& text) {
  const auto characters = sonalith::graphemeClusters(text);
  return std::ranges::any_of(characters, [](const std::string& c) { return sonalith::isWordCharacter(c); });
}

}  // namespace

// One transcript on its way through the engine taken at the start.
struct TextCleaner::Run {
  // Fixed when the run starts, so a setting change during the run does not switch engines between
  // chunks.
  CleanupBackend* engine = nullptr;
  CleanupContext context;
  VocabularyMatcher vocabulary;
  std::vector<std::string> chunks;
  // Index of the chunk awaiting an answer; equal to chunks.size() once all are done.
  size_t next = 0;
  std::vector<std::string> outputs;
  // Each failure or empty answer overwrites it, so only the last reason reaches done.
  std::optional<std::string> reason;
  std::function<void(Result)> done;
};

// The constructors chain from built-in engines through saved settings, which runs the migration,
// to explicit values.
TextCleaner::TextCleaner(Settings& defaults, QObject* parent) : TextCleaner(defaults, makeBackends(), parent) {}

TextCleaner::TextCleaner(Settings& defaults, Backends backends, QObject* parent)
    : TextCleaner(defaults, readSettings(defaults), std::move(backends), parent) {}

TextCleaner::TextCleaner(Settings& defaults, Saved saved, Backends backends, QObject* parent)
    : TextCleaner(defaults, saved.isEnabled, saved.engine, std::move(backends), parent) {}

TextCleaner::TextCleaner(Settings& defaults, bool isEnabled, Engine engine, Backends backends, QObject* parent)
    : QObject(parent), defaults_(defaults), isEnabled_(isEnabled), engine_(engine), backends_(std::move(backends)) {
  // Each kind needs a non-null backend, because the engine choice can be switched to either.
  for (Engine kind : {Engine::dictationModel, Engine::appleIntelligence}) {
    auto it = backends_.find(kind);
    if (it == backends_.end() || !it->second) throw std::invalid_argument("TextCleaner needs an engine of every kind");
  }
  for (auto& [kind, backend] : backends_) {
    // A state change reported after the cleaner is destroyed finds a null QPointer and does
    // nothing.
    backend->onStateChange = [self = QPointer<TextCleaner>(this)] {
      if (self) self->refreshAvailability();
    };
  }
  refreshAvailability();
}

TextCleaner::~TextCleaner() {
  // Engines may report while they are torn down; nobody listens by then.
  for (auto& [kind, backend] : backends_) backend->onStateChange = nullptr;
}

TextCleaner::Saved TextCleaner::readSettings(Settings& defaults) {
  migrateOnce(defaults);
  // A stored system-model choice counts only where that model is supported; here it always falls
  // back to the local model.
  const bool systemChosen = defaults.get(settingKeys::cleanupEngine) == rawValue(Engine::appleIntelligence);
  return {defaults.get(settingKeys::cleanupEnabled),
          systemChosen && systemModelSupported ? Engine::appleIntelligence : Engine::dictationModel};
}

TextCleaner::Backends TextCleaner::makeBackends() {
  Backends backends;
  backends[Engine::dictationModel] = std::make_unique<DictationModelBackend>(
      std::make_shared<platform::CpuLanguageModelRuntime>(),
      std::make_shared<PinnedModelStore>(PinnedModel::tesselor()));
  // The system model's version gate never passes on this desktop.
  backends[Engine::appleIntelligence] =
      std::make_unique<UnsupportedBackend>("Apple Intelligence requires macOS 26 or later");
  return backends;
}

void TextCleaner::setIsEnabled(bool enabled) {
  // Settings are written and engines restarted even when the value is unchanged; only the signal
  // depends on a change.
  const bool changed = enabled != isEnabled_;
  isEnabled_ = enabled;
  if (changed) emit isEnabledChanged();
  defaults_.set(settingKeys::cleanupEnabled, enabled);
  settingChanged();
}

void TextCleaner::setEngine(Engine engine) {
  const bool changed = engine != engine_;
  engine_ = engine;
  if (changed) emit engineChanged();
  defaults_.set(settingKeys::cleanupEngine, rawValue(engine));
  settingChanged();
}

void TextCleaner::settingChanged() {
  // Every engine is shut down first, so the previously chosen one is not left running after a
  // switch.
  shutdown();
  refreshAvailability();
  warmUp();
}

void TextCleaner::refreshAvailability() {
  const CleanupBackend& current = backend();
  const Availability availability = current.availability();
  const auto state = current.modelState();

  std::optional<double> progress;
  bool awaiting = false;
  bool started = false;
  bool ready = false;
  using Kind = LocalModelState::Kind;
  // An engine with no model state reads as idle.
  switch (state ? state->kind : Kind::idle) {
    case Kind::downloading:
      // Floored to whole percents, so the progress signal fires at most once per percent, e.g.
      // 0.4567 becomes 0.45.
      progress = std::floor(state->fraction * 100) / 100;
      awaiting = true;
      // True only for the first downloading report after a time of not awaiting.
      started = !isAwaitingDownload_;
      break;
    case Kind::loading:
      // Loading keeps the awaiting state only after a download, so loading a copy already on disk
      // is not counted as one.
      awaiting = isAwaitingDownload_;
      break;
    case Kind::ready:
      // onDownloadedModelReady fires only when ready ends an awaited download.
      ready = isAwaitingDownload_;
      break;
    case Kind::idle:
    case Kind::failed:
      break;
  }

  // All fields are stored before any signal is emitted, so a handler reading any property sees the
  // new state.
  const bool availabilityMoved = availability != availability_;
  const bool progressMoved = progress != downloadProgress_;
  const bool awaitingMoved = awaiting != isAwaitingDownload_;
  availability_ = availability;
  downloadProgress_ = progress;
  isAwaitingDownload_ = awaiting;
  if (availabilityMoved) emit availabilityChanged();
  if (progressMoved) emit downloadProgressChanged();
  if (awaitingMoved) emit isAwaitingDownloadChanged();
  if (started && onDownloadStarted) onDownloadStarted();
  if (ready && onDownloadedModelReady) onDownloadedModelReady();
}

void TextCleaner::warmUp() {
  if (isEnabled_) backend().warmUp();
}

void TextCleaner::prepare() {
  refreshAvailability();
  if (isEnabled_) backend().prepare(cleanupInstructions());
}

void TextCleaner::shutdown() {
  for (auto& [kind, backend] : backends_) backend->shutdown();
}

void TextCleaner::clean(const std::string& transcript, const CleanupContext& context,
                        const VocabularyMatcher& vocabulary, std::function<void(Result)> done) {
  if (!isEnabled_) {
    // The prepared state is dropped on each early return, since the engine will not run for this
    // transcript.
    backend().discardPrepared();
    done({transcript, "cleanup disabled", false});
    return;
  }
  refreshAvailability();
  if (!availability_.isAvailable()) {
    backend().discardPrepared();
    // The third field tells whether the text was left as it was because a download is under way.
    done({transcript, availability_.reason(), isAwaitingDownload_});
    return;
  }
  auto run = std::make_shared<Run>();
  run->engine = &backend();
  run->context = context;
  // A copy: the dictionary may change while the engine works.
  run->vocabulary = vocabulary;
  run->done = std::move(done);
  // The Run lives in the callbacks' captures, not in the cleaner, so it lasts until the last
  // answer.
  run->engine->chunks(transcript, cleanupInstructions(),
                      [self = QPointer<TextCleaner>(this), run](std::vector<std::string> chunks) {
                        if (!self) return;
                        run->chunks = std::move(chunks);
                        self->cleanNext(run);
                      });
}

void TextCleaner::cleanNext(const std::shared_ptr<Run>& run) {
  if (run->next == run->chunks.size()) {
    finish(run);
    return;
  }
  const std::string& chunk = run->chunks[run->next];
  // Each chunk gets only the vocabulary terms the matcher finds in that chunk.
  const CleanupContext context{run->context.format, run->context.tone, run->vocabulary.terms(chunk)};
  run->engine->clean(chunk, cleanupInstructions(), context,
                     [self = QPointer<TextCleaner>(this), run](CleanupBackend::CleanAnswer answer) {
                       if (!self) return;
                       const std::string& raw = run->chunks[run->next];
                       // A failed chunk keeps its raw text, so the transcript is never shortened.
                       if (auto* failure = std::get_if<std::exception_ptr>(&answer)) {
                         run->outputs.push_back(raw);
                         run->reason = sonalith::describe(*failure);
                       } else if (auto& text = std::get<std::string>(answer); !text.empty()) {
                         run->outputs.push_back(std::move(text));
                       } else if (hasLetterOrDigit(raw)) {
                         // Nothing back for words that were said would lose them.
                         run->outputs.push_back(raw);
                         run->reason = emptyAnswerReason;
                       }
                       // A chunk without letters or digits that cleans to nothing adds no output
                       // and no reason.
                       ++run->next;
                       self->cleanNext(run);
                     });
}

void TextCleaner::finish(const std::shared_ptr<Run>& run) {
  // Empty pieces are dropped, so the join leaves no doubled spaces or blank paragraphs.
  std::erase_if(run->outputs, [](const std::string& piece) { return piece.empty(); });
  auto text = join(run->outputs, run->context);
  backend().discardPrepared();
  // The third field is false: a run that reached the engine was not waiting on a download.
  run->done({std::move(text), std::move(run->reason), false});
}

std::string TextCleaner::join(const std::vector<std::string>& pieces, const CleanupContext& context) {
  using Format = CleanupContext::Format;
  std::string joined;
  // Plain formats join with single spaces. The others put a blank line between two pieces when
  // either holds a line feed, e.g. ["Hi,\nthanks", "Bye"] gives "Hi,\nthanks\n\nBye".
  if (context.format == Format::general || context.format == Format::message) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += pieces[i];
    }
    return joined;
  }
  auto hasLineFeed = [](const std::string& piece) { return piece.find('\n') != std::string::npos; };
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += hasLineFeed(pieces[i]) || hasLineFeed(pieces[i - 1]) ? "\n\n" : " ";
    joined += pieces[i];
  }
  return joined;
}

std::vector<TextCleaner::Engine> TextCleaner::supported() {
  if (systemModelSupported) return {Engine::dictationModel, Engine::appleIntelligence};
  return {Engine::dictationModel};
}

std::string TextCleaner::rawValue(Engine engine) {
  // Any engine other than the system model maps to the local model's stored string.
  return engine == Engine::appleIntelligence ? "appleIntelligence" : "dictationModel";
}

std::string TextCleaner::displayName(Engine engine) {
  return engine == Engine::appleIntelligence ? "Apple Intelligence" : "Tesselor";
}

}  // namespace parlune
