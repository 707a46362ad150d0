/*
 * Streams audio into Sortformer speaker probabilities. Samples are resampled to the model rate and
 * appended to the mel stream, which emits a mel frame once that frame's window is covered. nextCut
 * and commit slice the frames into chunks with left and right context, and runChunk runs the model
 * and the state updater on each. deliver passes the confirmed and tentative values to the
 * timeline. finalizeSession flushes the tail and makes the last tentative frames final,
 * processComplete bypasses the mel stream through the feature loader, and enrollSpeaker runs a
 * clip through the stream and rolls everything back on failure. Methods named Locked, and the
 * helpers they call, expect lock_ to be held.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include "Sonalith/Diarizer/Sortformer/SortformerFormat.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerMel.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

namespace {


// Formats the five geometry values for the mismatch message.
std::string geometry(int64_t chunkLen, int64_t lc, int64_t rc, int64_t fifo, int64_t cache) {
  return "chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(lc) + ", rightCtx=" +
         std::to_string(rc) + ", fifoLen=" + std::to_string(fifo) + ", spkcacheLen=" + std::to_string(cache);
}

std::string who(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

// config_ is declared before stateUpdater_ and state_, and melSpectrogram_ before mel_, so the
// initializers and resetMelStream see constructed members; keep that declaration order.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : config_(std::move(config)),
      stateUpdater_(config_),
      timeline_(std::make_shared<DiarizerTimeline>(std::move(timelineConfig))),
      state_(config_),
      melSpectrogram_(sortformerMelOptions()) {
  // Primes the audio buffer with its leading zero padding before any audio arrives.
  resetMelStream();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ComputeUnits> computeUnits) {
  logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
  auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
  // Read before the move below, which leaves models unusable.
  const double duration = models.compilationDuration();
  initialize(std::move(models));
  logger_.info("Sortformer initialized in " + fixedDecimals(duration, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
  // Models that declare no geometry are installed without the check. The check runs before the
  // lock, so a mismatch changes nothing.
  if (const auto embedded = models.embeddedConfig()) {
    const SortformerModels::EmbeddedConfig mine{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (!(*embedded == mine)) {
      // Chunks cut for one geometry and fed to a model of another give wrong slots.
      const std::string message =
          "Sortformer config mismatch — diarizer config does not match the loaded model. diarizer(" +
          geometry(mine.chunkLen, mine.chunkLeftContext, mine.chunkRightContext, mine.fifoLen, mine.spkcacheLen) +
          ") vs model(" +
          geometry(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
                   embedded->spkcacheLen) +
          "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.";
      logger_.error(message);
      throw SortformerError::configurationError(message);
    }
  }
  // A new model invalidates the cache and FIFO, so the streaming state and every buffer are
  // rebuilt, and enrolled speakers are dropped.
  std::lock_guard guard(lock_);
  models_.emplace(std::move(models));
  state_ = SortformerStreamingState(config_);
  resetBuffers(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

// Returns a copy taken under the lock, not a live view.
SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool SortformerDiarizer::isAvailable() const {
  std::lock_guard guard(lock_);
  return models_.has_value();
}

int64_t SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard guard(lock_);
  return numFramesProcessed_;
}

int64_t SortformerDiarizer::melFramesEmitted() const {
  std::lock_guard guard(lock_);
  return mel_.melFramesEmitted;
}

void SortformerDiarizer::requireModels() const {
  if (!models_) throw SortformerError::notInitialized();
}

std::vector<float> SortformerDiarizer::normalize(std::span<const float> samples,
                                                 std::optional<double> sourceSampleRate) const {
  requireUsableAudio(samples, sourceSampleRate, static_cast<double>(config_.sampleRate));
  // With no source rate, the model's own rate, or no samples, the audio is copied unchanged.
  if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate) || samples.empty()) {
    return {samples.begin(), samples.end()};
  }
  return AudioConverter(static_cast<double>(config_.sampleRate)).resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::resetMelStream() {
  mel_.featureBuffer.clear();
  mel_.startFeat = 0;
  mel_.lastAudioSample = 0;
  mel_.melFramesEmitted = 0;
  mel_.melInputExhausted = false;
  mel_.warnedDroppedAudio = false;
  mel_.realSamplesReceived = 0;
  // nFFT/2 zeros act as the left padding that PaddingMode::prePadded expects, so the first frame
  // is centred on the first real sample.
  mel_.audioBuffer.assign(static_cast<size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
}

void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
  resetMelStream();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  timeline_->reset(keepingSpeakers);
  // Room for a full chunk plus one more core stretch, so appends between cuts need not reallocate.
  mel_.featureBuffer.reserve(static_cast<size_t>((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

bool SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
  // Once the tail is flushed, input is refused and false is returned; the warning is logged once
  // per mel stream.
  if (mel_.melInputExhausted) {
    if (!mel_.warnedDroppedAudio) {
      logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
      mel_.warnedDroppedAudio = true;
    }
    return false;
  }
  mel_.audioBuffer.insert(mel_.audioBuffer.end(), samples.begin(), samples.end());
  mel_.realSamplesReceived += static_cast<int64_t>(samples.size());
  const int64_t half = config_.melWindow / 2;
  if (mel_.realSamplesReceived >= half) {
    // A frame centred on sample k*melStride is emitted only when half a window past its centre has
    // arrived. Example with a 400-sample window and a 160-sample stride: 200 samples give 1 frame,
    // 360 give 2, and 1000 give (800/160)+1 = 6.
    const int64_t total = (mel_.realSamplesReceived - half) / config_.melStride + 1;
    if (total > mel_.melFramesEmitted) emitFrames(total - mel_.melFramesEmitted);
  }
  return true;
}

// The buffer front is always the start of the next frame's padded window, and lastAudioSample is
// the sample just before it, passed along with each batch.
void SortformerDiarizer::emitFrames(int64_t n) {
  const auto flat = melSpectrogram_.computeFlatTransposed(mel_.audioBuffer, mel_.lastAudioSample,
                                                          AudioMelSpectrogram::PaddingMode::prePadded,
                                                          static_cast<int>(n));
  mel_.featureBuffer.insert(mel_.featureBuffer.end(), flat.mel.begin(),
                            flat.mel.begin() + std::min<int64_t>(flat.mel.size(), n * config_.melFeatures));
  const auto consumed = std::min<int64_t>(n * config_.melStride, static_cast<int64_t>(mel_.audioBuffer.size()));
  // Saved before the erase, because it is the last sample consumed.
  if (consumed > 0) mel_.lastAudioSample = mel_.audioBuffer[static_cast<size_t>(consumed - 1)];
  mel_.audioBuffer.erase(mel_.audioBuffer.begin(), mel_.audioBuffer.begin() + consumed);
  mel_.melFramesEmitted += n;
}

void SortformerDiarizer::flushTailLocked() {
  // The stream is marked exhausted first, so later audio is refused even when nothing is flushed,
  // for example when no audio was received.
  if (mel_.melInputExhausted) return;
  mel_.melInputExhausted = true;
  if (mel_.realSamplesReceived <= 0) return;
  // The end count adds nFFT-melWindow samples of padding. Example with nFFT 512, window 400,
  // stride 160 and 1000 samples: (1000+112)/160+1 = 7 frames, one more than streaming gave.
  const int64_t total =
      (mel_.realSamplesReceived + melSpectrogram_.nFFT() - config_.melWindow) / config_.melStride + 1;
  if (total <= mel_.melFramesEmitted) return;
  const float last = mel_.audioBuffer.empty() ? 0.0f : mel_.audioBuffer.back();
  const float preemph = melSpectrogram_.preemph();
  // The right padding continues from the last buffered sample (or 0), multiplied by preemph at
  // each of the nFFT/2 steps.
  float value = last;
  for (int i = 0; i < melSpectrogram_.nFFT() / 2; ++i) {
    value *= preemph;
    mel_.audioBuffer.push_back(value);
  }
  emitFrames(total - mel_.melFramesEmitted);
}

// All positions are mel frames in featureBuffer; only rightContextFrames is in encoder frames.
std::optional<SortformerDiarizer::Cut> SortformerDiarizer::nextCut(bool tail) const {
  const int64_t sub = config_.subsamplingFactor;
  const int64_t coreMel = config_.coreFrames();
  const int64_t lcMel = static_cast<int64_t>(config_.chunkLeftContext) * sub;
  const int64_t rcMel = static_cast<int64_t>(config_.chunkRightContext) * sub;
  const int64_t avail = static_cast<int64_t>(mel_.featureBuffer.size()) / config_.melFeatures;
  Cut c;
  c.end = std::min(avail, mel_.startFeat + coreMel);
  // No unread core frames: nothing to cut.
  if (mel_.startFeat >= c.end) return std::nullopt;
  // Left context is whatever precedes startFeat, at most lcMel frames; at the stream start it is
  // zero.
  c.leftOffset = std::min(mel_.startFeat, lcMel);
  c.first = mel_.startFeat - c.leftOffset;
  if (avail >= c.end + rcMel) {
    c.last = c.end + rcMel;
    c.rightContextFrames = config_.chunkRightContext;
    return c;
  }
  // Without tail, a chunk waits until its full right context exists.
  if (!tail) return std::nullopt;
  // The end of the recording: the core frames with the right context there is.
  c.last = avail;
  // Leftover mel frames are rounded up to encoder frames. Example with sub 8: 13 frames give
  // (13+7)/8 = 2. A short final core leaves none.
  c.rightContextFrames = (avail - c.end + sub - 1) / sub;
  return c;
}

void SortformerDiarizer::commit(const Cut& cut, bool tail) {
  const int64_t lcMel = static_cast<int64_t>(config_.chunkLeftContext) * config_.subsamplingFactor;
  // A tail cut with short right context has used every frame, so the start moves past its right
  // context too; otherwise it moves to the core end, and the right context is read again as the
  // next core.
  mel_.startFeat = tail && cut.last < cut.end + static_cast<int64_t>(config_.chunkRightContext) * config_.subsamplingFactor
                       ? cut.last
                       : cut.end;
  // Keeps only the lcMel frames that the next chunk's left context needs, then rebases startFeat.
  // Example: with lcMel 8 and startFeat 50, 42 frames are erased and startFeat becomes 8.
  const int64_t drop = mel_.startFeat - lcMel;
  if (drop >= 1) {
    mel_.featureBuffer.erase(mel_.featureBuffer.begin(), mel_.featureBuffer.begin() + drop * config_.melFeatures);
    mel_.startFeat -= drop;
  }
}

StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> features, int64_t chunkLength,
                                                   int64_t leftContext, int64_t rightContext) {
  const auto output = models_->runMainModel(features, chunkLength, state_.spkcache, state_.spkcacheLength,
                                            state_.fifo, state_.fifoLength, config_);
  // Only the chunkLength frames the model reports are taken from its embedding output.
  const std::span<const float> embs(output.chunkEmbeddings.data(),
                                    static_cast<size_t>(config_.preEncoderDims * output.chunkLength));
  // The update refreshes the FIFO's probabilities before its checks; a failing chunk leaves none.
  auto fifoPreds = state_.fifoPreds;
  try {
    return stateUpdater_.streamingUpdate(state_, embs, output.predictions, leftContext, rightContext);
  } catch (...) {
    state_.fifoPreds = std::move(fifoPreds);
    throw;
  }
}

void SortformerDiarizer::runChunks(Collected& out, bool tail) {
  requireModels();
  const int64_t melFeatures = config_.melFeatures;
  while (true) {
    // Full cuts come first; the tail cut is tried only when none is left, and the loop stops after
    // it.
    auto cut = nextCut(false);
    const bool last = !cut && tail;
    if (last) cut = nextCut(true);
    if (!cut) return;
    const std::span<const float> features(mel_.featureBuffer.data() + cut->first * melFeatures,
                                          static_cast<size_t>((cut->last - cut->first) * melFeatures));
    // The very first chunk of the stream is declared to have no left context.
    const int64_t leftContext = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
    auto result = runChunk(features, cut->last - cut->first, leftContext, cut->rightContextFrames);
    // commit follows a successful runChunk, so a throw leaves startFeat and featureBuffer on the
    // failing chunk.
    commit(*cut, last);
    out.finalized.insert(out.finalized.end(), result.confirmed.begin(), result.confirmed.end());
    out.frames += result.confirmedFrameCount();
    // Only the newest chunk's tentative frames count; each run replaces the previous ones.
    out.tentative = std::move(result.tentative);
    ++out.chunks;
    ++diarizerChunkIndex_;
    if (last) return;
  }
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::deliver(const Collected& collected) {
  // Without confirmed frames the timeline is not touched, even if the tentative frames changed.
  if (collected.finalized.empty()) return std::nullopt;
  const int64_t S = config_.numSpeakers;
  // The chunk starts at numFramesProcessed_, which then advances by confirmed frames only; its
  // tentative frame count is its value count divided by S.
  DiarizerChunkResult chunk(numFramesProcessed_, collected.finalized, collected.frames, collected.tentative,
                            static_cast<int64_t>(collected.tentative.size()) / S);
  numFramesProcessed_ += collected.frames;
  return timeline_->addChunk(chunk);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  // Resampling reads only the constant config, so it runs before taking the lock.
  const auto converted = normalize(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  // Audio is only queued; chunks run at the next process or finalizeSession.
  appendAudioLocked(converted);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
  std::lock_guard guard(lock_);
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
  requireModels();
  Collected collected;
  try {
    // Chunks that finished before a failure are delivered anyway, so the timeline agrees with the
    // buffers already committed, and the error is then rethrown.
    runChunks(collected, false);
  } catch (...) {
    deliver(collected);
    throw;
  }
  return deliver(collected);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
  requireUsableAudio(samples, sourceSampleRate, static_cast<double>(config_.sampleRate));
  std::lock_guard guard(lock_);
  // After the flush the samples are dropped, so they are passed on unresampled just to log the
  // warning.
  if (mel_.melInputExhausted) {
    appendAudioLocked(samples);
    return std::nullopt;
  }
  appendAudioLocked(normalize(samples, sourceSampleRate));
  return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
  std::lock_guard guard(lock_);
  requireModels();
  // A second finalizeSession returns nullopt until a reset.
  if (finalized_) return std::nullopt;
  return finalizeLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeLocked() {
  // If runChunks throws below, the tail stays flushed and finalized_ stays false, so calling again
  // retries the queued chunks without flushing again.
  flushTailLocked();
  Collected collected;
  try {
    runChunks(collected, true);
  } catch (...) {
    deliver(collected);
    throw;
  }
  const int64_t S = config_.numSpeakers;
  std::vector<float> finalized = std::move(collected.finalized);
  // When no chunk ran, the timeline's current tentative frames are the recording's end; either way
  // they become final here.
  const auto tentative = collected.chunks > 0 ? collected.tentative : timeline_->tentativePredictions();
  finalized.insert(finalized.end(), tentative.begin(), tentative.end());
  numFramesProcessed_ += collected.frames + static_cast<int64_t>(tentative.size()) / S;
  std::optional<DiarizerTimelineUpdate> update;
  if (!finalized.empty()) update = timeline_->addPredictions(finalized, {});
  // The timeline is finalized even when there is nothing to add.
  timeline_->finalize();
  finalized_ = true;
  return update;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      const DiarizerProcessOptions& options) {
  // Resampled before the lock, so the whole recording is converted without blocking other calls.
  const auto audio = normalize(samples, sourceSampleRate);
  std::unique_lock guard(lock_);
  requireModels();
  // By default enrolled speakers are kept only when the stream is untouched, for example right
  // after reset or enrollSpeaker. After one processComplete, diarizerChunkIndex_ is nonzero, so
  // the next call defaults to not keeping them.
  const bool keep = options.keepingEnrolledSpeakers.value_or(mel_.realSamplesReceived == 0 && diarizerChunkIndex_ == 0);
  // Without keeping, the cache and FIFO built by earlier audio or enrolment are dropped as well.
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffers(keep);

  const int64_t S = config_.numSpeakers;
  const int64_t sub = config_.subsamplingFactor;
  const auto total = static_cast<int64_t>(audio.size());
  SortformerFeatureLoader loader(config_, audio);
  std::vector<float> finalized;
  std::vector<float> tentative;
  int64_t chunks = 0;
  while (true) {
    // Cancellation is checked before each chunk, so a run stops between model steps.
    throwIfCancelled(options.stopToken);
    auto chunk = loader.next();
    const bool last = !chunk;
    if (last) chunk = loader.tail();
    if (!chunk) break;
    // Mel offsets become encoder frames: the left is rounded to nearest and the right rounded up.
    // Example with sub 8: left 12 gives (12+4)/8 = 2, right 9 gives (9+7)/8 = 2.
    auto result = runChunk(chunk->chunkFeatures, chunk->chunkLength, (chunk->leftOffset + sub / 2) / sub,
                           (chunk->rightOffset + sub - 1) / sub);
    finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
    tentative = std::move(result.tentative);
    ++diarizerChunkIndex_;
    ++chunks;
    if (options.progressCallback) {
      // The last chunk takes every frame that is left.
      const int64_t done = last ? total : std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride);
      // Without the lock, so that the callback may call the diarizer; a reset there takes effect
      // from the next chunk, a cleanup ends the run.
      guard.unlock();
      options.progressCallback(done, total, chunks);
      guard.lock();
      // If the callback called cleanup, this throws notInitialized and ends the run.
      requireModels();
    }
  }
  const auto values = static_cast<int64_t>(finalized.size() + tentative.size());
  // Counts both confirmed and tentative frames, since rebuild places both.
  numFramesProcessed_ = values / S;
  if (config_.debugMode) {
    std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_ << ", totalProbs=" << values
              << ", totalFrames=" << numFramesProcessed_ << std::endl;
  }
  timeline_->rebuild(finalized, tentative, keep, options.finalizeOnCompletion);
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                      const DiarizerProcessOptions& options) {
  // The file is converted to the model rate on load, so no source rate is passed.
  const auto samples = AudioConverter(static_cast<double>(config_.sampleRate)).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt, options);
}

void SortformerDiarizer::reset() {
  std::lock_guard guard(lock_);
  // Unlike processComplete, reset never keeps enrolled speakers.
  state_ = SortformerStreamingState(config_);
  resetBuffers(false);
  logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
  std::lock_guard guard(lock_);
  // After this, isAvailable is false and calls that need models throw notInitialized.
  models_.reset();
  state_.cleanup();
  resetBuffers(false);
  logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
  // An empty clip is refused before resampling or locking.
  if (samples.empty()) {
    logger_.warning("Failed to enroll speaker " + who(name) + " because no speech detected");
    return nullptr;
  }
  const auto audio = normalize(samples, sourceSampleRate);
  std::lock_guard guard(lock_);
  requireModels();
  // A failed or refused enrolment leaves the session as it was.
  const auto savedState = state_;
  const auto savedMel = mel_;
  const auto savedTimeline = timeline_->takeSnapshot();
  const int64_t savedFrames = numFramesProcessed_;
  const int64_t savedChunks = diarizerChunkIndex_;
  auto restore = [&] {
    state_ = savedState;
    mel_ = savedMel;
    numFramesProcessed_ = savedFrames;
    diarizerChunkIndex_ = savedChunks;
    timeline_->rollback(savedTimeline, false);
  };
  // On success the mel stream and counters restart, but state_ keeps the cache built from the
  // clip, and the untouched stream makes the next processComplete keep speakers by default.
  auto done = [&] {
    resetMelStream();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
  };

  std::set<int64_t> kept;
  std::map<int64_t, int64_t> frames;
  std::shared_ptr<DiarizerSpeaker> enrolled;
  try {
    if (timeline_->hasSegments()) {
      logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    // Existing segments are discarded but speakers stay, and their slots are recorded in kept.
    timeline_->reset(true);
    for (const auto& [slot, speaker] : timeline_->speakers()) kept.insert(slot);
    resetMelStream();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    // The whole clip is queued at once after the padding zeros, so flushTailLocked emits all of
    // its frames in one batch.
    mel_.audioBuffer.insert(mel_.audioBuffer.end(), audio.begin(), audio.end());
    mel_.realSamplesReceived = static_cast<int64_t>(audio.size());
    flushTailLocked();
    Collected collected;
    runChunks(collected, true);
    if (collected.chunks == 0) {
      logger_.warning("Failed to enroll speaker " + who(name) + ": not enough audio was provided. " +
                      "Please provide at least " +
                      fixedDecimals(config_.frameDurationSeconds() *
                                        static_cast<float>(config_.chunkLen + config_.chunkRightContext),
                                    2) +
                      " seconds of speech.");
      restore();
      return nullptr;
    }
    // The tentative frames are the recording's last ones: they count as final here.
    collected.finalized.insert(collected.finalized.end(), collected.tentative.begin(), collected.tentative.end());
    // Every value in the clip's output is now confirmed.
    collected.frames += static_cast<int64_t>(collected.tentative.size()) / config_.numSpeakers;
    collected.tentative.clear();
    const auto update = deliver(collected);
    if (update) {
      for (const auto& s : update->finalizedSegments) frames[s.speakerIndex] += s.endFrame - s.startFrame;
      for (const auto& s : update->tentativeSegments) frames[s.speakerIndex] += s.endFrame - s.startFrame;
    }
    std::optional<std::pair<int64_t, int64_t>> best;  // the lowest slot among equal counts
    // frames is ordered by slot and the comparison is strict, so the lowest slot wins ties.
    for (const auto& [slot, count] : frames) {
      if (!best || count > best->second) best = {slot, count};
    }
    // No segments, or only empty ones, means no speech.
    if (!best || best->second < 1) {
      logger_.warning("Failed to enroll speaker " + who(name) + " because no speech detected");
      restore();
      return nullptr;
    }
    const int64_t slot = best->first;
    const auto speakers = timeline_->speakers();
    // Only a named speaker already in the matched slot can block the enrolment.
    if (const auto found = speakers.find(slot); found != speakers.end() && found->second->name()) {
      const std::string old = *found->second->name();
      if (!overwritingAssignedSpeakerName) {
        logger_.warning("Failed to enroll speaker " + who(name) + ": diarizer matched existing speaker '" + old +
                        "' " + "at index " + std::to_string(slot) + " and overwritingAssignedSpeakerName=false");
        restore();
        return nullptr;
      }
      logger_.warning("Newly-enrolled speaker " + who(name) + " will overwrite the old one named " + old +
                      " at index " + std::to_string(slot));
    }
    enrolled = timeline_->upsertSpeaker(name, slot);
    if (!enrolled) {
      restore();
      return nullptr;
    }
    kept.insert(slot);
    // Drops speakers that appeared only in the clip, keeping those present before plus the new
    // one.
    timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& s) { return kept.contains(s.index()); });
    logger_.info("Enrolled speaker " + who(name) + " with " + std::to_string(audio.size()) + " samples " + "(" +
                 fixedDecimals(static_cast<double>(audio.size()) / config_.sampleRate, 1) + "s), " +
                 "spkcache=" + std::to_string(state_.spkcacheLength) + ", fifo=" + std::to_string(state_.fifoLength));
  } catch (...) {
    restore();
    throw;
  }
  // Reached only on success; every refusal returns earlier after restore.
  done();
  return enrolled;
}

}  // namespace sonalith
