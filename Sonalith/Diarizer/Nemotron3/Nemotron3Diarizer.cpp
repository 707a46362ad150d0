/*
 * Runs Nemotron 3 diarization either streamed through the front end or over a whole recording
 * through the feature loader. Both paths send each chunk through processChunk, which runs the
 * split or monolithic graph and then the state updater, both on state_. Streaming uses peek then
 * commit, so a chunk that throws stays queued. Results made before the failure are kept in
 * pending_ and returned first by the next call. segments() turns frame-major probabilities into
 * thresholded per-speaker intervals.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"

#include <algorithm>
#include <chrono>

#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int64_t S = Nemotron3Config::numSpeakers;
constexpr int64_t sub = Nemotron3Config::subsamplingFactor;

// Converts mel offsets to encoder frames: left rounds to nearest, right rounds up. With sub 8, a
// left of 12 gives 2, a right of 12 gives 2, a left of 3 gives 0 and a right of 3 gives 1.
int64_t leftFrames(int64_t leftOffsetMel) { return (leftOffsetMel + sub / 2) / sub; }
int64_t rightFrames(int64_t rightOffsetMel) { return (rightOffsetMel + sub - 1) / sub; }

}  // namespace

// Member order matters: updater_ reads config_ and models_, which are declared and so initialised
// before it.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_) {}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
  // The sample check runs before the finished test, so it applies even to samples that are then
  // dropped.
  requireFiniteSamples(samples, double(Nemotron3Config::sampleRate));
  if (streamFinished_) {
    if (!warnedAfterFinish_) {
      logger_.warning("appendAudio after finishStream(): samples dropped until reset()");
      warnedAfterFinish_ = true;
    }
    return;
  }
  frontend_.append(samples);
}

void Nemotron3Diarizer::reset() {
  // A fresh state sized from the config replaces the old one.
  state_ = Nemotron3StreamingState(config_);
  frontend_.reset();
  streamFinished_ = false;
  warnedAfterFinish_ = false;
  streamedFrameCount_ = 0;
  pending_.clear();
}

Nemotron3Diarizer::Timed Nemotron3Diarizer::processChunk(const Nemotron3Chunk& chunk) {
  Timed t;
  auto clock = Clock::now();
  // The graph variant is fixed by config_.splitGraph. Each variant throws when the models were
  // built for the other one.
  t.output = config_.splitGraph ? models_.runSplit(chunk.features, chunk.length, state_, config_)
                                : models_.run(chunk.features, chunk.length, state_, config_);
  t.inferenceSeconds = secondsSince(clock);
  clock = Clock::now();
  // The updater gets the context offsets in encoder frames, converted from the chunk's mel
  // offsets.
  t.result = updater_.update(state_, t.output.chunkEmbeddings, t.output.chunkLength, t.output.predictions,
                             t.output.highResPredictions, leftFrames(chunk.leftOffset), rightFrames(chunk.rightOffset));
  t.updateSeconds = secondsSince(clock);
  return t;
}

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, int64_t chunkMelLength,
                                             int64_t leftOffsetMel, int64_t rightOffsetMel) {
  Nemotron3Chunk chunk{std::vector<float>(chunkFeatures.begin(), chunkFeatures.end()), chunkMelLength, leftOffsetMel,
                       rightOffsetMel};
  return processChunk(chunk).result;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final, std::stop_token stop) {
  // Results stashed after an earlier failure are returned ahead of the new ones.
  std::vector<Nemotron3ChunkResult> results = std::move(pending_);
  pending_.clear();
  try {
    // commitChunk runs only after processing succeeds, so an exception leaves the chunk in the
    // front end to be peeked again.
    while (auto chunk = frontend_.peekChunk(final)) {
      throwIfCancelled(stop);
      auto r = processChunk(*chunk).result;
      frontend_.commitChunk();
      // Output frames are 10 ms like mel frames, so owed is how many real frames are still to be
      // streamed. For example, with owed 37 and a final result of 96 frames, it keeps 37 frames
      // and 37 × 8 probabilities.
      const int64_t owed = frontend_.melFramesComputed() - streamedFrameCount_;
      if (final && owed < r.frameCount) {
        // The output of the zero-filled end past the audio.
        r.frameCount = std::max<int64_t>(owed, 0);
        r.probabilities.resize(static_cast<size_t>(r.frameCount * S));
      }
      streamedFrameCount_ += r.frameCount;
      results.push_back(std::move(r));
    }
  } catch (...) {
    // Keeps every completed result for the next call, then rethrows the original error.
    pending_ = std::move(results);
    throw;
  }
  return results;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio(std::stop_token stop) {
  if (streamFinished_) return {};
  return runChunks(false, stop);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream(std::stop_token stop) {
  if (streamFinished_) return {};
  auto results = runChunks(true, stop);
  // Set only after runChunks returns, so a failed finish can be retried.
  streamFinished_ = true;
  return results;
}

Nemotron3Diarizer::Activity Nemotron3Diarizer::processComplete(std::span<const float> samples,
                                                               const std::optional<std::vector<bool>>& speechMask,
                                                               std::stop_token stop) {
  requireFiniteSamples(samples, double(Nemotron3Config::sampleRate));
  reset();
  PipelineProfile profile;
  const auto total = Clock::now();
  auto clock = Clock::now();
  const auto spectrogram = Nemotron3StreamingFrontend::makeSpectrogram(Nemotron3StreamingFrontend::preemph);
  // The mel spectrogram of the whole recording is computed once, with centre padding, and sliced
  // by the loader.
  const auto mel = spectrogram->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  profile.melSeconds = secondsSince(clock);

  Nemotron3FeatureLoader loader(config_, mel.mel, mel.melLength, mel.numFrames);
  std::vector<float> collected;
  while (true) {
    throwIfCancelled(stop);
    clock = Clock::now();
    // startFeat before and after next() bounds the chunk's core in mel frames, which is the range
    // checked in speechMask.
    const int64_t coreStart = loader.startFeat();
    auto chunk = loader.next();
    profile.chunkSliceSeconds += secondsSince(clock);
    if (!chunk) break;
    const int64_t coreEnd = loader.startFeat();
    const int64_t lc = leftFrames(chunk->leftOffset);
    const int64_t rc = rightFrames(chunk->rightOffset);
    bool silent = false;
    if (speechMask) {
      // Mask entries past the mask's end are not read. A core range with no entries leaves silent
      // true, so that chunk is skipped.
      const int64_t end = std::min<int64_t>(coreEnd, static_cast<int64_t>(speechMask->size()));
      silent = true;
      for (int64_t i = coreStart; i < end && silent; ++i) silent = !(*speechMask)[static_cast<size_t>(i)];
    }
    if (silent) {
      // A skipped chunk writes zeros for its core encoder frames, capped by the valid frames past
      // the left context, times 8 output frames and 8 speakers. The model and the state are not
      // run. Example: E 13, lc 0, rc 4 and encLength 13 give min(9, 13) = 9, so 576 zeros.
      const int64_t encLength = (chunk->length + sub - 1) / sub;
      const int64_t frames = std::min(config_.chunkEncFrames() - lc - rc, std::max<int64_t>(encLength - lc, 0));
      clock = Clock::now();
      collected.insert(collected.end(), static_cast<size_t>(std::max<int64_t>(frames, 0) *
                                                            Nemotron3Config::upsampleFactor * S), 0.0f);
      profile.outputAppendSeconds += secondsSince(clock);
      ++profile.skippedChunks;
      continue;
    }
    const auto t = processChunk(*chunk);
    profile.inferenceSeconds += t.inferenceSeconds;
    profile.inputPrepSeconds += t.output.inputPrepSeconds;
    profile.predictSeconds += t.output.predictSeconds;
    profile.readbackSeconds += t.output.readbackSeconds;
    profile.stateUpdateSeconds += t.updateSeconds;
    clock = Clock::now();
    collected.insert(collected.end(), t.result.probabilities.begin(), t.result.probabilities.end());
    profile.outputAppendSeconds += secondsSince(clock);
    ++profile.chunkCount;
  }
  // The last chunk's padding can yield more output frames than the audio has, so the output is
  // trimmed to melLength.
  const int64_t frames = std::min<int64_t>(static_cast<int64_t>(collected.size()) / S, mel.melLength);
  collected.resize(static_cast<size_t>(std::max<int64_t>(frames, 0) * S));
  profile.totalSeconds = secondsSince(total);
  lastProfile_ = profile;
  return {std::move(collected), std::max<int64_t>(frames, 0)};
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, int64_t frameCount,
                                                          int64_t numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
  std::vector<Nemotron3Segment> out;
  if (numSpeakers <= 0 || frameCount <= 0) return out;
  // Never reads past the probabilities supplied, whatever frameCount says.
  frameCount = std::min<int64_t>(frameCount, static_cast<int64_t>(probabilities.size()) / numSpeakers);
  for (int64_t j = 0; j < numSpeakers; ++j) {
    int64_t start = -1;
    // The extra pass at i == frameCount counts as inactive, which closes a run that lasts to the
    // end.
    for (int64_t i = 0; i <= frameCount; ++i) {
      const bool active = i < frameCount && probabilities[static_cast<size_t>(i * numSpeakers + j)] > threshold;
      if (active && start < 0) start = i;
      if (!active && start >= 0) {
        // Example: a run over frames 10–35 at 0.01 s lasts 0.25 s and is kept when
        // minDurationSeconds ≤ 0.25.
        if (minDurationSeconds <= frameSeconds * static_cast<float>(i - start)) {
          out.push_back({j, frameSeconds * static_cast<float>(start), frameSeconds * static_cast<float>(i)});
        }
        start = -1;
      }
    }
  }
  // The stable sort keeps speaker order among segments that start together.
  std::stable_sort(out.begin(), out.end(),
                   [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
  return out;
}

}  // namespace sonalith
