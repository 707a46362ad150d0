/*
 * Drives the streaming LS-EEND model. install binds a model to a fresh feature provider (the
 * session) and a fresh timeline sized from the model's metadata. addAudio queues samples in the
 * provider, and flush runs the model on each ready chunk and hands all the probabilities to the
 * timeline in one call. finalizeSession and the complete-run paths pad the right context with
 * silence before flushing, then finalize the timeline. install, reset and cleanup bump
 * sessionEpoch_, so a flush can tell what its progress callback changed. enrollSpeaker runs its
 * audio over snapshots of the provider and timeline and rolls both back unless a speaker is
 * assigned.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

// Without a configuration the timeline gets one speaker slot of 0.1 s frames; install later
// overwrites the slot count and frame duration from the model.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> config)
    : timeline_(std::make_shared<DiarizerTimeline>(config ? *config : DiarizerTimelineConfig::defaults(1, 0.1f))),
      timelineConfig_(config ? *config : DiarizerTimelineConfig::defaults(1, 0.1f)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> config)
    : LSEENDDiarizer(std::move(config)) {
  install(std::move(model));
}

std::unique_ptr<LSEENDDiarizer> LSEENDDiarizer::load(ModelNames::LSEEND::Variant variant,
                                                     ModelNames::LSEEND::StepSize step,
                                                     std::optional<DiarizerTimelineConfig> config) {
  auto model = LSEENDModel::loadFromHuggingFace(variant, step, std::nullopt, platform::ComputeUnits::cpuOnly);
  return std::make_unique<LSEENDDiarizer>(std::move(model), std::move(config));
}

// Every new object is built in a local before any member is assigned, so a throw here leaves the
// diarizer unchanged.
void LSEENDDiarizer::install(std::shared_ptr<LSEENDModel> model) {
  if (!model) throw LSEENDError::notInitialized();
  const auto& m = model->metadata();
  auto provider = std::make_unique<LSEENDFeatureProvider>(m);
  auto config = timelineConfig_;
  config.setNumSpeakers(m.maxSpeakers);
  config.setFrameDurationSeconds(m.frameDurationSeconds);
  auto timeline = std::make_shared<DiarizerTimeline>(config);
  model_ = std::move(model);
  session_ = std::move(provider);
  timelineConfig_ = config;
  timeline_ = std::move(timeline);
  targetSampleRate_ = m.sampleRate;
  // Frame rate from frame length: 0.1 s frames give 10 Hz.
  modelFrameHz_ = 1.0 / static_cast<double>(m.frameDurationSeconds);
  numSpeakers_ = m.maxSpeakers;
  isAvailable_ = true;
  // framesFedToModel_ and finalized_ are left alone here; initialize clears them, and the
  // constructor relies on their defaults.
  ++sessionEpoch_;
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
  install(std::move(model));
  framesFedToModel_ = 0;
  finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize step,
                                std::optional<std::filesystem::path> cacheDirectory,
                                platform::ComputeUnits computeUnits, DownloadProgressHandler progressHandler) {
  initialize(LSEENDModel::loadFromHuggingFace(variant, step, std::move(cacheDirectory), computeUnits,
                                              std::move(progressHandler)));
}

void LSEENDDiarizer::requireModel() const {
  if (!session_ || !model_) throw LSEENDError::notInitialized();
}

int64_t LSEENDDiarizer::samplesPerChunk() const {
  const auto& m = model_->metadata();
  // For example, hop 160, subsampling 10 and 100 frames per chunk would give 160000 samples per
  // chunk.
  return m.hopLength * m.subsampling * m.chunkSize;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  if (samples.empty()) return;
  if (!session_) throw LSEENDError::notInitialized();
  requireUsableAudio(samples, sourceSampleRate, double(*targetSampleRate_));
  session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(Run{}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(const Run& run) {
  requireModel();
  // Held for the run: the progress callback may drop or replace the model, the session and the
  // timeline, or reset the session. A reset starts the session again at the next chunk; a new
  // model ends the run after the chunk it reported; no model ends it with the model's error.
  uint64_t epoch = sessionEpoch_;
  const std::shared_ptr<LSEENDModel> model = model_;
  LSEENDFeatureProvider* const session = session_.get();
  const std::shared_ptr<DiarizerTimeline> timeline = timeline_;
  const auto& m = model->metadata();
  const int64_t ready = session->readyChunks();
  const int64_t perChunk = samplesPerChunk();
  // Without a given total, progress counts only the ready chunks' samples, so the last report
  // reads total of total.
  const int64_t total = run.totalSamples >= 0 ? run.totalSamples : ready * perChunk;
  std::vector<float> probabilities;
  // Sized for maxSpeakers × chunkSize values per ready chunk.
  probabilities.reserve(static_cast<size_t>(ready * m.maxSpeakers * m.chunkSize));
  int64_t chunks = 0;
  // Chunks already run have moved the state past them: their frames reach the timeline even
  // when a later chunk fails, and the failing chunk stays queued.
  auto deliver = [&]() -> std::optional<DiarizerTimelineUpdate> {
    if (probabilities.empty()) return std::nullopt;
    return timeline->addPredictions(probabilities, {});
  };
  while (true) {
    // Checked before each chunk. Chunks already run are delivered before throwing, so the timeline
    // matches how far the provider has moved.
    if (run.stop.stop_requested()) {
      deliver();
      throw CancellationError();
    }
    // Saved so that a failing prediction can put its chunk back in the queue.
    const auto cursor = session->cursor();
    LSEENDInput* input = nullptr;
    try {
      input = session->emitNextChunk();
    } catch (...) {
      deliver();
      throw;
    }
    if (!input) break;
    const int64_t framesBefore = framesFedToModel_;
    if (run.recordFrames) {
      // Marks as warm-up the frames within the first convDelay since the counter was zeroed. For
      // example, with convDelay 6 and chunkSize 4 the chunks get 4, then 2, then 0.
      input->setWarmupFrames(std::max<int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
      framesFedToModel_ += m.chunkSize;
    }
    try {
      const auto rows = model->predict(*input);
      probabilities.insert(probabilities.end(), rows.begin(), rows.end());
    } catch (...) {
      session->restoreCursor(cursor);
      // The counter goes back with the cursor, so a retry of the same chunk gets the same warm-up
      // count.
      framesFedToModel_ = framesBefore;
      deliver();
      throw;
    }
    ++chunks;
    if (run.progressCallback) {
      // Tells reset that it was called from inside a run, so the remaining queued audio is kept
      // for the new session.
      reportingProgress_ = true;
      try {
        // Capped because chunks × perChunk can pass the total on the last chunk.
        run.progressCallback(std::min(chunks * perChunk, total), total, chunks);
      } catch (...) {
        reportingProgress_ = false;
        throw;
      }
      reportingProgress_ = false;
      // A changed epoch means the callback called initialize, reset or cleanup. A missing model
      // throws after delivering, another model or timeline ends the run, and a plain reset
      // discards this run's gathered probabilities.
      if (sessionEpoch_ != epoch) {
        if (!model_ || !session_) {
          deliver();
          throw LSEENDError::notInitialized();
        }
        // A new model: the run's frames go to its own timeline, which is no longer the diarizer's.
        if (model_ != model || session_.get() != session || timeline_ != timeline) break;
        // A reset: the chunks still queued are the new session's, from a fresh state.
        probabilities.clear();
        epoch = sessionEpoch_;
      }
    }
  }
  return deliver();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
  // A second call returns nothing and does not touch the session.
  if (finalized_) return std::nullopt;
  if (!session_) throw LSEENDError::notInitialized();
  session_->drainRightContextWithSilence(true);
  auto update = flush(Run{});
  timeline_->finalize();
  finalized_ = true;
  return update;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::completeRun(const DiarizerProcessOptions& options,
                                                              int64_t totalSamples) {
  // Draining first makes the last partial chunk ready, so the flush runs it too.
  if (options.finalizeOnCompletion) session_->drainRightContextWithSilence(true);
  const std::shared_ptr<DiarizerTimeline> timeline = timeline_;
  // recordFrames is true, so warm-up frames are marked, and progress counts the whole recording's
  // samples.
  flush(Run{true, options.progressCallback, totalSamples, options.stopToken});
  if (timeline != timeline_) {
    // The progress callback installed another model: the run hands back its own timeline,
    // finalized, and leaves the new model's session open.
    if (options.finalizeOnCompletion) timeline->finalize();
    return timeline;
  }
  if (options.finalizeOnCompletion) {
    timeline_->finalize();
    finalized_ = true;
  }
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  const DiarizerProcessOptions& options) {
  requireModel();
  requireUsableAudio(samples, sourceSampleRate, double(*targetSampleRate_));
  // By default the timeline's speakers are kept with reset(true) only when it has no segments yet;
  // after an earlier run it is reset with false.
  const bool keep = options.keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
  std::vector<float> converted;
  // Resampled here and queued with no source rate, so samples.size() counts target-rate samples
  // for progress.
  if (sourceSampleRate && !samples.empty() && *sourceSampleRate != static_cast<double>(*targetSampleRate_)) {
    converted = session_->converter().resample(samples, *sourceSampleRate);
    samples = converted;
  }
  session_->enqueueAudio(samples, std::nullopt, true);
  return completeRun(options, static_cast<int64_t>(samples.size()));
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  const DiarizerProcessOptions& options) {
  requireModel();
  const bool keep = options.keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(keep);
  const int64_t total = session_->enqueueAudioFile(audioFile);
  return completeRun(options, total);
}

void LSEENDDiarizer::reset() {
  ++sessionEpoch_;
  // From a progress callback the rest of the recording stays queued for the new session.
  if (session_) reportingProgress_ ? session_->restartKeepingQueuedAudio() : session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  timeline_->reset(false);
}

void LSEENDDiarizer::cleanup() {
  ++sessionEpoch_;
  if (session_) session_->reset();
  framesFedToModel_ = 0;
  finalized_ = false;
  // timeline_ and timelineConfig_ are kept, so timeline() and numFramesProcessed still answer
  // after cleanup.
  model_.reset();
  session_.reset();
  modelFrameHz_.reset();
  numSpeakers_.reset();
  targetSampleRate_.reset();
  isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
  if (!session_) throw LSEENDError::notInitialized();
  requireModel();
  requireUsableAudio(samples, sourceSampleRate, double(*targetSampleRate_));
  // Snapshots come before anything runs, so rollback restores the provider, the timeline and the
  // frame counter to the live session's state.
  auto providerSnapshot = session_->takeSnapshot();
  const auto timelineSnapshot = timeline_->takeSnapshot();
  const int64_t frames = framesFedToModel_;
  auto rollback = [&] {
    session_->rollback(std::move(providerSnapshot), false);
    timeline_->rollback(timelineSnapshot, false);
    framesFedToModel_ = frames;
  };
  if (timeline_->hasSegments()) {
    logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
  }
  std::set<int64_t> occupied;
  std::optional<DiarizerTimelineUpdate> update;
  try {
    // The live stream ends first, so that the enrolment audio starts on whole chunks.
    session_->drainRightContextWithSilence(true);
    flush(Run{});
    // Without a name every existing slot counts as taken; with a name only slots that already have
    // one do.
    for (const auto& [index, speaker] : timeline_->speakers()) {
      if (!name || speaker->name()) occupied.insert(index);
    }
    session_->enqueueAudio(samples, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    // With recordFrames false the enrolment chunks neither advance framesFedToModel_ nor set
    // warm-up frames; there is no progress or stop token.
    update = flush(Run{false, {}, -1, {}});
  } catch (...) {
    rollback();
    throw;
  }
  // No finalized segment means the model assigned no speech to any slot, so nothing is enrolled.
  if (!update || update->finalizedSegments.empty()) {
    rollback();
    return nullptr;
  }
  std::map<int64_t, double> scores;
  for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
    for (const auto& s : *list) {
      // Score per slot is activity × frames, summed over finalized and tentative segments: 0.8
      // over 50 frames plus 0.6 over 10 frames gives 46.
      scores[s.speakerIndex] += static_cast<double>(s.activity) * static_cast<double>(s.endFrame - s.startFrame);
    }
  }
  std::optional<std::pair<int64_t, double>> choice;
  for (const auto& [index, score] : scores) {
    if (!choice) {
      choice = {index, score};
      continue;
    }
    const bool choiceTaken = occupied.contains(choice->first);
    const bool candidateTaken = occupied.contains(index);
    // A free slot beats a taken one whatever the score; between equals the higher score wins. Map
    // order sends exact ties to the lower index. Taken slot 1 scoring 50 loses to free slot 2
    // scoring 10.
    if ((choiceTaken && !candidateTaken) || (choiceTaken == candidateTaken && score > choice->second)) {
      choice = {index, score};
    }
  }
  // `choice` is set here because the finalized segments put at least one entry in `scores`. A
  // taken slot gets the name only when overwriting is allowed or no name was given.
  if (overwritingAssignedSpeakerName || !name || !occupied.contains(choice->first)) {
    if (auto speaker = timeline_->upsertSpeaker(name, choice->first)) {
      // The counter is zeroed so warm-up frames are marked again from the next chunk of live
      // audio.
      timeline_->reset(true);
      framesFedToModel_ = 0;
      return speaker;
    }
  }
  // Reached when the chosen slot may not be renamed or upsertSpeaker returns nothing; the live
  // session is restored as before.
  rollback();
  return nullptr;
}

}  // namespace sonalith
