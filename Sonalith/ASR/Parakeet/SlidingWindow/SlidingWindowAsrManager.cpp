/*
 * Runs one streaming transcription. streamAudio queues buffers from any thread, and a single
 * recognizer thread converts them to 16 kHz mono, appends them to a sample buffer and cuts windows
 * of left context, chunk and right context that hop by the chunk. Each window is transcribed with
 * the shared decoder state and the token history, optionally rescored by a vocabulary session, and
 * stored as a segment; segments split into a confirmed prefix and a volatile tail, whose joined
 * texts are the two transcripts. mutex_ guards that shared state, while taskMutex_ orders starting
 * and joining the thread. loadModels must come before startStreaming; finish drains, flushes and
 * returns the text, and reset bumps a generation counter so a running window throws its result
 * away.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonalith/Shared/ASRConstants.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"
#include "Base/NumberFormat.hpp"

namespace sonalith {
namespace {

constexpr int64_t kRate = SlidingWindowAsrConfig::sampleRate;
constexpr int64_t kFrameSamples = ASRConstants::samplesPerEncoderFrame;
// Marks a piece that begins a new word; a window whose first token lacks it joins the previous
// segment without a space.
const std::string kWordStart = "\xE2\x96\x81";

// printf-style fixed decimals, e.g. fixed(0.8567, 3) is "0.857"; used only in log text.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Splits on single spaces only and drops empty pieces, so "a  b " gives {"a", "b"}; tabs and
// newlines stay inside words.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    // find returns npos when no space is left, and min turns that into the end of the text.
    const size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) words.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  return words;
}

// Lowercased ASCII with punctuation and whitespace trimmed from both ends.
std::string wordKey(const std::string& word) {
  auto isTrim = [](unsigned char c) { return std::isspace(c) || std::ispunct(c); };
  size_t b = 0, e = word.size();
  while (b < e && isTrim(static_cast<unsigned char>(word[b]))) ++b;
  while (e > b && isTrim(static_cast<unsigned char>(word[e - 1]))) --e;
  // "(Hello!)" gives "hello"; in the C locale, bytes of non-ASCII characters are neither trimmed
  // nor lowercased.
  std::string key = word.substr(b, e - b);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Drops up to count trailing words and rejoins the rest with single spaces: ("a b c", 2) gives
// "a", and a count above the word count gives an empty string.
std::string withoutLastWords(const std::string& text, size_t count) {
  std::vector<std::string> words = splitWords(text);
  words.resize(words.size() - std::min(count, words.size()));
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

bool isCancelled(std::exception_ptr error, const std::stop_token& stop) {
  // A stop request counts as cancellation whatever the error was, so failures after a stop are
  // neither logged nor counted.
  return stop.stop_requested() || isCancellation(error);
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config) : config_(std::move(config)) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + formatDouble(config_.chunkSeconds) +
               "s left=" + formatDouble(config_.leftContextSeconds) + "s right=" +
               formatDouble(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  // Closing the input lets the loop's pop return, and the stop request lets a running window bail
  // out; the join happens under taskMutex_, the same lock finish() and startStreaming() take
  // around the thread.
  input_.close();
  std::lock_guard task(taskMutex_);
  if (recognizerTask_.joinable()) {
    recognizerTask_.request_stop();
    recognizerTask_.join();
  }
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

int64_t SlidingWindowAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

int64_t SlidingWindowAsrManager::failedWindowCount() const {
  std::lock_guard lock(mutex_);
  return failedWindowCount_;
}

std::optional<SlidingWindowAsrError> SlidingWindowAsrManager::lastWindowError() const {
  std::lock_guard lock(mutex_);
  return lastWindowError_;
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
  std::lock_guard lock(mutex_);
  return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session) {
  std::lock_guard lock(mutex_);
  vocabularyBoosting_ = std::move(session);
}

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
  // Read before the vocabulary is moved into the session.
  const size_t termCount = vocabulary.terms.size();
  auto session = std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels, config);
  setVocabularyBoosting(std::move(session));
  // Only logged; the threshold changes no behaviour here.
  const bool large = static_cast<int64_t>(termCount) > ContextBiasingConstants::largeVocabThreshold;
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) +
               " terms (isLargeVocab: " + (large ? "true" : "false") + ")");
}

// Downloads, then loads the v3 int8 set with the caller's destination, progress handler and stop
// token; a failure in either step throws before the current models are touched.
void SlidingWindowAsrManager::loadModels(const DownloadOptions& options) {
  logger_.info("Loading ASR models...");
  AsrModels::DownloadOptions d;
  d.to = options.to;
  d.version = AsrModelVersion::v3;
  d.encoderPrecision = ParakeetEncoderPrecision::int8;
  d.progressHandler = options.progressHandler;
  const std::filesystem::path folder = AsrModels::download(d, options.stop);
  AsrModels::LoadOptions l;
  l.version = AsrModelVersion::v3;
  l.encoderPrecision = ParakeetEncoderPrecision::int8;
  l.progressHandler = options.progressHandler;
  loadModels(AsrModels::load(folder, l, options.stop));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  // Loaded before it replaces the current one: a failing load leaves that one in place.
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  manager->loadModels(models);
  {
    std::lock_guard lock(mutex_);
    asrManager_ = std::move(manager);
  }
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Called with mutex_ held. Gives the layer count for a fresh decoder state: 1 for tdtCtc110m
// models, otherwise 2, including when no models are loaded.
int SlidingWindowAsrManager::decoderLayersLocked() const {
  if (!asrManager_) return 2;
  const auto models = asrManager_->asrModels();
  return models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  // Validation comes first, so an invalid configuration throws before any state changes.
  config_.validate();
  std::lock_guard task(taskMutex_);
  {
    std::lock_guard lock(mutex_);
    // Models are checked before started_ is set, so a start that fails here can be retried after
    // loading.
    if (!asrManager_) throw ASRError::notInitialized();
    // One input queue, one consumer: a manager serves one streaming run.
    if (started_) {
      logger_.warning("Sliding-window ASR engine already started; a manager serves one stream");
      return;
    }
    started_ = true;
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(rawValue(source)) + "...");
    audioSource_ = source;
    // A fresh decoder state sized for the loaded models, with an empty token history and no
    // segments.
    decoderState_.emplace(TdtDecoderState::make(decoderLayersLocked()));
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    segments_.clear();
    firstVolatileSegment_ = 0;
    // What the buffer holds at most (a chunk and the left context behind the next window, and
    // that window) twice over: with the dead samples moved out only when they outnumber the
    // live ones, buffers of up to a few seconds then never make it grow, which would copy it
    // into fresh memory.
    sampleBuffer_.reserve(static_cast<size_t>(
        2 * (config_.leftContextSamples() + 2 * config_.chunkSamples() + config_.rightContextSamples())));
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
  }
  // The thread starts after mutex_ is released; its stop source is then stored under mutex_
  // because cancel() reads it from another thread.
  recognizerTask_ = std::jthread([this](std::stop_token stop) { recognitionLoop(stop); });
  {
    std::lock_guard lock(mutex_);
    taskStop_ = recognizerTask_.get_stop_source();
  }
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(PcmBuffer buffer) {
  // Once the input is closed, by finish() or cancel(), buffers are dropped without error.
  if (input_.isClosed()) return;
  requireUsableAudio(buffer);
  const double rate = buffer.format().sampleRate;
  // Counted in 16 kHz samples and rounded up: 1024 frames at 48 kHz are 341.33, so they count as
  // 342.
  const auto samples = static_cast<int64_t>(std::ceil(static_cast<double>(buffer.frameLength()) * kRate / rate));
  constexpr auto cap = static_cast<int64_t>(maxQueuedSeconds * kRate);
  // A recognizer that falls far behind must not let queued audio grow without end.
  if (queuedSamples_.load() + samples > cap) {
    // A refused buffer is dropped and counted as a failed window, with bufferOverflow as the last
    // error; the log line is written only once, since overflowLogged_ is never cleared here.
    if (!overflowLogged_.exchange(true)) {
      logger_.error("Input queue holds " + formatDouble(maxQueuedSeconds) +
                    "s of audio; refusing buffers until recognition catches up");
    }
    std::lock_guard lock(mutex_);
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::bufferOverflow();
    return;
  }
  queuedSamples_ += samples;
  // If the channel closed in the meantime, send fails and the reserved samples are given back.
  if (!input_.send(std::move(buffer))) queuedSamples_ -= samples;
}

// Each call replaces the updates channel and closes the previous one, so only the latest
// subscriber receives updates.
std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> SlidingWindowAsrManager::transcriptionUpdates() {
  auto channel = std::make_shared<Channel<SlidingWindowTranscriptionUpdate>>();
  std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(updateContinuation_, channel);
  }
  if (previous) previous->close();
  return channel;
}

void SlidingWindowAsrManager::appendSamples(std::span<const float> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(mutex_);
  // Only this thread changes the buffer while no window runs, so moving the dead samples out
  // cannot pull the samples from under a window. Moving them only when they outnumber the
  // live ones, and the buffer would grow, moves each sample a bounded number of times.
  if (sampleBuffer_.size() + samples.size() > sampleBuffer_.capacity() && sampleHead_ >= liveSamplesLocked()) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(sampleHead_));
    sampleHead_ = 0;
  }
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
}

// The only consumer of input_. When pop yields nothing, the partial tail is flushed unless a stop
// was requested, and any exception that escapes is stored in taskError_ for finish() to rethrow.
void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
  try {
    logger_.info("Recognition task started, waiting for audio...");
    while (auto buffer = input_.pop()) {
      if (stop.stop_requested()) return;
      const double rate = buffer->format().sampleRate;
      // Subtracts the same rounded-up count that streamAudio added, so the tally returns to zero
      // once the queue drains.
      queuedSamples_ -= static_cast<int64_t>(std::ceil(static_cast<double>(buffer->frameLength()) * kRate / rate));
      // Buffers already 16 kHz mono go into the sample buffer as they are.
      const bool converts = buffer->format() != audioConverter_.targetFormat();
      std::vector<float> converted;
      try {
        if (converts) converted = audioConverter_.resampleBuffer(*buffer);
      } catch (...) {
        const auto error = std::current_exception();
        // A conversion failure skips only this buffer: its audio is lost and the loop moves on to
        // the next one.
        if (isCancelled(error, stop)) return;
        const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
        logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
        attemptErrorRecovery(wrapped);
        continue;
      }
      const float* data = buffer->floatChannelData(0);
      appendSamples(converts ? std::span<const float>(converted)
                             : std::span<const float>(data, data ? buffer->frameLength() : 0));
      // Windows run on this thread right after appending, so during a window nothing but reset()
      // changes the buffer.
      processFullWindows(stop);
    }
    if (stop.stop_requested()) return;
    flushRemaining(stop);
    logger_.info("Recognition task completed");
  } catch (...) {
    std::lock_guard lock(mutex_);
    taskError_ = std::current_exception();
  }
}

// Runs every window whose right context has fully arrived. With the defaults C=176000 and
// L=R=32000, the first window needs 208000 samples and covers [0, 208000), its left context
// clamped at 0; the next needs 384000 and covers [144000, 384000).
void SlidingWindowAsrManager::processFullWindows(std::stop_token stop) {
  const int64_t C = config_.chunkSamples(), L = config_.leftContextSamples(), R = config_.rightContextSamples();
  while (!stop.stop_requested()) {
    int64_t center = 0;
    {
      std::lock_guard lock(mutex_);
      const int64_t end = bufferStartIndex_ + static_cast<int64_t>(liveSamplesLocked());
      if (end < nextWindowCenterStart_ + C + R) return;
      center = nextWindowCenterStart_;
    }
    // False means the window could no longer be cut after a reset, which ends this pass.
    if (!runWindow(std::max<int64_t>(0, center - L), center + C + R, C, false, stop)) return;
  }
}

// After input ends, cuts the rest of the audio into chunks with no right context, and lets the
// last one reach back. Example: with nextWindowCenterStart_ at 176000 and the buffer ending at
// 226000, take is 50000, windowEnd is 226000, last is true, and the start moves from 144000 back
// to max(0, 226000 - 176000 - 32000) = 18000.
void SlidingWindowAsrManager::flushRemaining(std::stop_token stop) {
  const int64_t C = config_.chunkSamples(), L = config_.leftContextSamples();
  while (!stop.stop_requested()) {
    int64_t windowStart = 0, windowEnd = 0, take = 0;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      const int64_t end = bufferStartIndex_ + static_cast<int64_t>(liveSamplesLocked());
      // No audio past the next centre means everything has been decoded.
      if (nextWindowCenterStart_ >= end) return;
      take = std::min(end - nextWindowCenterStart_, C);
      windowEnd = nextWindowCenterStart_ + take;
      last = windowEnd >= end;
      windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - L);
      if (last) windowStart = std::min(windowStart, std::max<int64_t>(0, windowEnd - C - L));
    }
    if (!runWindow(windowStart, windowEnd, take, last, stop)) return;
  }
}

// Takes a view of the window under the lock, decodes it outside the lock, then moves the next
// centre on by take and drops samples no later window can reach. Returns false only when the range
// is no longer in the buffer.
bool SlidingWindowAsrManager::runWindow(int64_t windowStart, int64_t windowEnd, int64_t take, bool isLastChunk,
                                        std::stop_token stop) {
  const int64_t C = config_.chunkSamples(), L = config_.leftContextSamples();
  std::span<const float> window;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const int64_t from = std::max<int64_t>(0, windowStart - bufferStartIndex_);
    const int64_t to = windowEnd - bufferStartIndex_;
    // A reset() between the caller's look and this one started the stream over.
    if (from >= to || to > static_cast<int64_t>(liveSamplesLocked())) return false;
    window = std::span<const float>(sampleBuffer_).subspan(sampleHead_ + static_cast<size_t>(from),
                                                           static_cast<size_t>(to - from));
    // Tells reset() that the view points into sampleBuffer_'s storage, so reset parks that storage
    // in retiredSamples_ instead of freeing it.
    windowInFlight_ = true;
    generation = generation_;
  }
  std::vector<float> retired;
  auto windowDone = [&] {
    windowInFlight_ = false;
    retired.swap(retiredSamples_);  // freed outside the lock
  };
  try {
    processWindow(window, windowStart, isLastChunk, stop);
  } catch (...) {
    std::lock_guard lock(mutex_);
    windowDone();
    throw;
  }
  std::lock_guard lock(mutex_);
  windowDone();
  // A reset() meanwhile started the stream over; its positions stand.
  if (generation != generation_) return true;
  nextWindowCenterStart_ += take;
  // The last window may reach back a whole chunk and its left context from its end.
  const int64_t keep = std::max<int64_t>(0, nextWindowCenterStart_ - L - C);
  const int64_t drop = keep - bufferStartIndex_;
  // The drop is applied only when it fits within the live samples; otherwise the positions stay.
  if (drop > 0 && drop <= static_cast<int64_t>(liveSamplesLocked())) {
    sampleHead_ += static_cast<size_t>(drop);
    bufferStartIndex_ += drop;
  }
  return true;
}

// Snapshots the models, boosting session, token history and generation under the lock, then
// transcribes without it. Every write-back checks the generation again, so a reset() during
// decoding discards this window.
void SlidingWindowAsrManager::processWindow(std::span<const float> window, int64_t windowStartSample,
                                            bool isLastChunk, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<AsrManager> asr;
  std::shared_ptr<const VocabularyBoostingSession> boosting;
  std::vector<int> previousTokens, previousTimestamps;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!decoderState_) {
      logger_.error("Decoder state not initialized");
      return;
    }
    if (!asrManager_) return;
    asr = asrManager_;
    boosting = vocabularyBoosting_;
    previousTokens = accumulatedTokens_;
    previousTimestamps = accumulatedTokenTimestamps_;
    generation = generation_;
  }
  // Whole encoder frames before the window start, truncated.
  const int64_t offset = windowStartSample / kFrameSamples;

  // A failed window is tried once more from a fresh decoder state before its audio is given up.
  AsrManager::ChunkTranscription chunk;
  for (int attempt = 0;; ++attempt) {
    // Each attempt copies the stored state, which the recovery after a first failure has replaced
    // with a fresh one; the stored state changes only on success.
    TdtDecoderState state = [&] {
      std::lock_guard lock(mutex_);
      return decoderState_ ? *decoderState_ : TdtDecoderState::make(decoderLayersLocked());
    }();
    try {
      chunk = asr->transcribeChunk(window, state, previousTokens,
                                   previousTokens.empty() ? std::nullopt : std::optional(previousTimestamps), offset,
                                   isLastChunk, config_.language, stop);
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;
      // The state is committed only if no reset happened, so a reset's fresh state is not
      // overwritten.
      decoderState_ = std::move(state);
      break;
    } catch (...) {
      const auto error = std::current_exception();
      if (isCancelled(error, stop)) return;
      const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
      // The first failure resets the decoder and retries. The second is counted as a failed window
      // and the window's audio is skipped, though runWindow still moves past it.
      if (attempt == 0) {
        attemptErrorRecovery(wrapped);
        continue;
      }
      int64_t failures = 0;
      {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        failures = ++failedWindowCount_;
        lastWindowError_ = wrapped;
      }
      logger_.error("Model processing error (window failure #" + std::to_string(failures) + "): " + wrapped.what());
      attemptErrorRecovery(wrapped);
      return;
    }
  }

  // Moves timestamps to stream-wide frames for the update and the history; the rescorer below gets
  // window-local ones.
  const std::vector<int> absoluteFrames = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string rawText = asr->convertTokensToText(chunk.tokens);
  std::vector<TokenTiming> timings = asr->createTokenTimings(chunk.tokens, absoluteFrames, chunk.confidences, {});
  // Text made only of spaces, tabs and newlines counts as empty for the confidence.
  const bool isEmpty = rawText.find_first_not_of(" \t\n\r") == std::string::npos;
  const float confidence =
      asr->calculateConfidence(static_cast<int64_t>(chunk.tokens.size()), isEmpty, chunk.confidences);

  std::string text = rawText;
  std::optional<std::vector<std::string>> detectedTerms, appliedTerms;
  std::vector<VocabularyRescorer::RescoringResult> applied;
  if (boosting) {
    // The rescorer reads the window's own audio, so its timings count from the window start.
    const auto local = asr->createTokenTimings(chunk.tokens, chunk.timestamps, chunk.confidences, {});
    // With boosting on, detected terms become an empty list rather than absent, even when
    // rescoring returns nothing.
    detectedTerms.emplace();
    if (const auto out = boosting->rescore(rawText, local, window)) {
      text = out->text;
      detectedTerms = out->detectedTerms;
      for (const auto& r : out->replacements) {
        // Only applied replacements are kept, both for the reported terms and for
        // renderedLastWord.
        if (!r.shouldReplace) continue;
        applied.push_back(r);
        if (r.replacementWord) {
          if (!appliedTerms) appliedTerms.emplace();
          appliedTerms->push_back(*r.replacementWord);
        }
      }
    }
  }

  bool joinsPrevious = false;
  if (!chunk.tokens.empty()) {
    if (const auto vocabulary = asr->vocabulary()) {
      const auto piece = vocabulary->find(chunk.tokens.front());
      // Joins when the piece is non-empty and starts with neither the word-start mark nor a space;
      // a token missing from the vocabulary does not join.
      joinsPrevious = piece != vocabulary->end() && !piece->second.empty() &&
                      piece->second.rfind(kWordStart, 0) != 0 && piece->second.front() != ' ';
    }
  }

  std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> updates;
  SlidingWindowTranscriptionUpdate update;
  std::string logLine;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    const auto dropped = chunk.droppedPreviousTokens;
    // Retracts the part of the history this window decoded again; a count of zero, or one that
    // covers the whole history, leaves it as it is.
    if (dropped > 0 && dropped < static_cast<int64_t>(accumulatedTokens_.size())) {
      retractLocked(static_cast<size_t>(dropped));
    }
    Segment segment;
    // Token indices tie the segment to its slice of accumulatedTokens_, which retractLocked uses
    // to cut it later.
    segment.tokenBegin = accumulatedTokens_.size();
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    for (size_t i = 0; i < chunk.tokens.size(); ++i) {
      // A token without a timestamp records -1, so both histories keep the same length.
      accumulatedTokenTimestamps_.push_back(i < absoluteFrames.size() ? absoluteFrames[i] : -1);
    }
    segment.tokenEnd = accumulatedTokens_.size();
    segment.rawText = rawText;
    segment.displayedText = text;
    segment.joinsPrevious = joinsPrevious;
    ++processedChunks_;
    // Confirming needs both enough received audio and enough confidence: with the defaults, a
    // window at 0.9 confidence after 8 s received stays volatile, while the same window at 12 s
    // confirms.
    const bool shouldConfirm = receivedSecondsLocked() >= config_.minContextForConfirmation &&
                               static_cast<double>(confidence) >= config_.confirmationThreshold;
    // One line per window, written once the lock is released.
    logLine = updateTranscriptionStateLocked(std::move(segment), confidence, shouldConfirm) + "; window " +
              std::to_string(processedChunks_) + " of " + std::to_string(text.size()) + " characters in " +
              fixed(processingTime, 3) + "s";
    lastWindowRenderedLastWord_ = renderedLastWord(rawText, text, applied);
    update.text = text;
    update.isConfirmed = shouldConfirm;
    update.confidence = confidence;
    update.timestamp = std::chrono::system_clock::now();
    update.tokenIds = std::move(chunk.tokens);
    update.tokenTimings = std::move(timings);
    update.ctcDetectedTerms = std::move(detectedTerms);
    update.ctcAppliedTerms = std::move(appliedTerms);
    // The channel is taken under the lock but sent to outside it, so a slow receiver does not hold
    // mutex_.
    updates = updateContinuation_;
  }
  logger_.debug(logLine);
  if (updates) updates->send(std::move(update));
}

double SlidingWindowAsrManager::receivedSecondsLocked() const {
  // Counts every appended sample, dropped ones included: 240000 samples give 15 s.
  return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(liveSamplesLocked())) / kRate;
}

void SlidingWindowAsrManager::retractLocked(size_t dropped) {
  // Removes the last dropped tokens and trims segments from the back: whole segments past the cut
  // are removed, and the one straddling it is rendered again from its remaining tokens.
  const size_t keep = accumulatedTokens_.size() - dropped;
  accumulatedTokens_.resize(keep);
  accumulatedTokenTimestamps_.resize(std::min(accumulatedTokenTimestamps_.size(), keep));
  std::shared_ptr<const Vocabulary> vocabulary = asrManager_ ? asrManager_->vocabulary() : nullptr;
  // Each segment knows what its own tokens displayed, so the cut follows the superseded tokens
  // even where boosting rewrote the text or the tokens span several words.
  size_t firstChanged = segments_.size();
  while (!segments_.empty()) {
    Segment& s = segments_.back();
    if (s.tokenEnd <= keep) break;
    firstChanged = segments_.size() - 1;
    if (s.tokenBegin >= keep) {
      segments_.pop_back();
      continue;
    }
    std::vector<int> rest(accumulatedTokens_.begin() + static_cast<std::ptrdiff_t>(s.tokenBegin),
                          accumulatedTokens_.end());
    const std::string restText = vocabulary ? convertTokensToText(rest, *vocabulary) : std::string();
    if (s.displayedText == s.rawText) {
      s.displayedText = restText;
    } else {
      // Where boosting changed the segment, the display loses as many words as the raw text did:
      // raw "a b c d" rendered again as "a b" cuts 2 words from the displayed text.
      const size_t cutWords = splitWords(s.rawText).size() - std::min(splitWords(s.rawText).size(),
                                                                       splitWords(restText).size());
      s.displayedText = withoutLastWords(s.displayedText, cutWords);
    }
    s.rawText = restText;
    s.tokenEnd = keep;
    break;
  }
  // Only the segments from the cut on changed: a cut among the volatile ones leaves the
  // confirmed text as it was.
  if (firstChanged < firstVolatileSegment_) {
    // Confirmed segments may have been removed, so the boundary is pulled back to the remaining
    // count before the confirmed text is rebuilt.
    firstVolatileSegment_ = std::min(firstVolatileSegment_, segments_.size());
    confirmedTranscript_ = joinedLocked(0, firstVolatileSegment_);
  }
  volatileTranscript_ = joinedLocked(firstVolatileSegment_, segments_.size());
}

void SlidingWindowAsrManager::appendSegmentText(std::string& out, const Segment& segment) {
  // An empty segment adds nothing, not even a space; a joining segment is appended without a
  // separator.
  if (segment.displayedText.empty()) return;
  if (!out.empty() && !segment.joinsPrevious) out += ' ';
  out += segment.displayedText;
}

std::string SlidingWindowAsrManager::joinedLocked(size_t begin, size_t end) const {
  std::string out;
  for (size_t i = begin; i < end; ++i) appendSegmentText(out, segments_[i]);
  return out;
}

// The transcripts grow by the new text only: rebuilding them from every segment at each window
// would make a long stream's cost grow with the square of its length.
std::string SlidingWindowAsrManager::updateTranscriptionStateLocked(Segment segment, float confidence,
                                                                    bool shouldConfirm) {
  const double received = receivedSecondsLocked();
  // A confirming window promotes the segments that were volatile until now; its own segment starts
  // the new volatile tail and waits for the next confirmation.
  if (shouldConfirm) {
    for (size_t i = firstVolatileSegment_; i < segments_.size(); ++i) {
      appendSegmentText(confirmedTranscript_, segments_[i]);
    }
    firstVolatileSegment_ = segments_.size();
    segments_.push_back(std::move(segment));
    volatileTranscript_.clear();
    appendSegmentText(volatileTranscript_, segments_.back());
    return "CONFIRMED (" + fixed(confidence, 3) + ", " + fixed(received, 1) +
           "s context): promoted to confirmed; new volatile of " + std::to_string(volatileTranscript_.size()) +
           " characters";
  }
  segments_.push_back(std::move(segment));
  appendSegmentText(volatileTranscript_, segments_.back());
  // Enough context but still unconfirmed means the confidence was below the threshold.
  const std::string reason = received >= config_.minContextForConfirmation
                                 ? std::string("low confidence")
                                 : "insufficient context (" + fixed(received, 1) + "s)";
  return "VOLATILE (" + fixed(confidence, 3) + "): " + reason + " - updated volatile of " +
         std::to_string(volatileTranscript_.size()) + " characters";
}

// Closes the input so the loop drains, flushes and ends, then joins it. A stored task error is
// rethrown first, and if no window ever succeeded, the last window error is thrown instead of
// returning empty text.
std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  input_.close();
  std::exception_ptr failure;
  {
    std::lock_guard task(taskMutex_);
    if (recognizerTask_.joinable()) recognizerTask_.join();
  }
  {
    std::lock_guard lock(mutex_);
    failure = taskError_;
  }
  if (failure) {
    logger_.error("Recognition task failed: " + describeError(failure));
    std::rethrow_exception(failure);
  }
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (processedChunks_ == 0 && lastWindowError_) {
      logger_.error("All " + std::to_string(failedWindowCount_) +
                    " window(s) failed to process; throwing last error instead of returning an empty transcript");
      throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
      logger_.warning(std::to_string(failedWindowCount_) +
                      " window(s) failed during streaming; transcript may be missing segments");
    }
    // Without boosting, the text is decoded from the whole token history in one pass; with
    // boosting, or with no tokens, the confirmed and volatile transcripts are joined with a space.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
      text = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
      text = confirmedTranscript_;
      if (!volatileTranscript_.empty()) text += (text.empty() ? "" : " ") + volatileTranscript_;
    }
  }
  logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
  return text;
}

// Starts the stream over while keeping the thread, the models and the boosting session; raising
// generation_ makes a running window discard its result.
void SlidingWindowAsrManager::reset() {
  std::lock_guard lock(mutex_);
  ++generation_;
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  segments_.clear();
  processedChunks_ = 0;
  failedWindowCount_ = 0;
  lastWindowError_.reset();
  firstVolatileSegment_ = 0;
  // A running window reads the buffer's storage: it goes aside until that window is done.
  if (windowInFlight_ && retiredSamples_.empty()) retiredSamples_.swap(sampleBuffer_);
  sampleBuffer_.clear();
  sampleHead_ = 0;
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  // With no models loaded, no fresh state is made and the old one stays.
  if (asrManager_) decoderState_.emplace(TdtDecoderState::make(decoderLayersLocked()));
  accumulatedTokens_.clear();
  accumulatedTokenTimestamps_.clear();
  lastWindowRenderedLastWord_.reset();
  logger_.info("SlidingWindowAsrManager reset for source: " + std::string(rawValue(audioSource_)));
}

// Closes the input, requests a stop without joining the thread, and closes the updates channel;
// the thread finishes on its own.
void SlidingWindowAsrManager::cancel() {
  input_.close();
  std::shared_ptr<Channel<SlidingWindowTranscriptionUpdate>> updates;
  std::stop_source stop;
  {
    std::lock_guard lock(mutex_);
    updates = updateContinuation_;
    stop = taskStop_;
  }
  stop.request_stop();
  if (updates) updates->close();
  logger_.info("SlidingWindowAsrManager cancelled");
}

// Cancels first, then takes the models out under the lock and cleans them up outside it.
void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<AsrManager> asr;
  {
    std::lock_guard lock(mutex_);
    asr = std::exchange(asrManager_, nullptr);
  }
  if (asr) asr->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  // Only model failures change state, by replacing the decoder state; audio failures and other
  // kinds are only logged.
  switch (error.kind()) {
    case SlidingWindowAsrError::Kind::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case SlidingWindowAsrError::Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    default:
      break;
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  std::lock_guard lock(mutex_);
  if (!asrManager_) return;
  decoderState_.emplace(TdtDecoderState::make(decoderLayersLocked()));
  logger_.info("Successfully reset decoder state during error recovery");
}

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> timestamps,
                                                                 int64_t windowStartSample) {
  // Adds the window's whole-frame offset to each timestamp; an offset of zero returns the input
  // unchanged.
  const auto offset = static_cast<int>(windowStartSample / kFrameSamples);
  if (offset == 0 || timestamps.empty()) return timestamps;
  for (int& t : timestamps) t += offset;
  return timestamps;
}

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& current, const std::string& addition) {
  // Joins with one space, leaving it out when either side is empty.
  if (current.empty()) return addition;
  if (addition.empty()) return current;
  return current + " " + addition;
}

std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<VocabularyRescorer::RescoringResult>& replacements) {
  // Picks the word shown for the raw text's last word: the newest applied replacement whose
  // original matches it by wordKey, if that replacement is non-empty, otherwise the last rendered
  // word. Raw "call jon" with an applied jon→John gives "John".
  const auto raw = splitWords(rawText);
  if (raw.empty()) return std::nullopt;
  const std::string rawLast = wordKey(raw.back());
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    if (!it->shouldReplace || wordKey(it->originalWord) != rawLast) continue;
    if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
    break;
  }
  const auto rendered = splitWords(renderedText);
  if (rendered.empty()) return std::nullopt;
  return rendered.back();
}

}  // namespace sonalith
