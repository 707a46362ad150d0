/*
 * A test double for the diarizer interface that stands in for a model by reading the audio itself.
 * Audio added with addAudio is resampled to 16 kHz and appended to one session buffer. process
 * turns whole ten-frame chunks of that buffer into per-frame, per-slot probabilities and hands
 * them to the shared timeline, holding the last two frames back as tentative. finalizeSession
 * flushes every remaining frame as finalized and closes the session. processComplete and
 * enrollSpeaker each reset the buffer and drive the same path themselves, so they replace any
 * stream in progress.
 */
#include "tests/Sonalith/Diarizer/Timeline/ScriptedDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Base/CancellationError.hpp"

namespace parlune::testing {

using namespace sonalith;

// Two slots with 0.01 s frames, which is 160 samples at 16 kHz and agrees with the 100 Hz reported
// by modelFrameHz.
ScriptedDiarizer::ScriptedDiarizer()
    : timeline_(std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaults(2, 0.01f))) {}

// With seconds 1 and the default lead of 0.2, the result holds 3200 silent samples, 16000 voiced
// samples and 3200 more silent samples, 22400 in all.
std::vector<float> ScriptedDiarizer::voice(int slot, double seconds, double leadSeconds) {
  const auto lead = static_cast<size_t>(leadSeconds * sampleRate);
  const auto length = static_cast<size_t>(seconds * sampleRate);
  std::vector<float> samples(lead + length + lead);
  for (size_t i = lead; i < lead + length; ++i) {
    // Only samples whose index parity equals the slot carry sound, and they alternate +0.5, −0.5
    // every two samples, so each voiced frame reads as probability 1 for that slot and 0 for the
    // other.
    if (static_cast<int>(i % 2) == slot) samples[i] = (i / 2) % 2 == 0 ? 0.5f : -0.5f;
  }
  return samples;
}

void ScriptedDiarizer::requireModels() const {
  if (!available_) throw std::runtime_error("The scripted diarizer is not initialized.");
}

std::vector<float> ScriptedDiarizer::atTargetRate(std::span<const float> samples, std::optional<double> rate) const {
  // The check runs before the early return, so input is validated even when no resampling is
  // needed.
  requireUsableAudio(samples, rate, static_cast<double>(sampleRate));
  if (!rate || *rate == static_cast<double>(sampleRate)) return {samples.begin(), samples.end()};
  return AudioConverter(static_cast<double>(sampleRate)).resample(samples, *rate);
}

// Values come out frame-major and interleaved, slot 0 then slot 1 for each frame, which is the
// layout addPredictions receives; samples past the end of the buffer count as silence, so a
// partial last frame still yields values.
std::vector<float> ScriptedDiarizer::probabilities(int64_t fromFrame, int64_t toFrame) const {
  std::vector<float> values;
  for (int64_t f = fromFrame; f < toFrame; ++f) {
    for (int slot = 0; slot < 2; ++slot) {
      double sum = 0;
      for (int64_t i = slot; i < frameSamples; i += 2) {
        const auto at = static_cast<size_t>(f * frameSamples + i);
        if (at < audio_.size()) sum += std::fabs(audio_[at]);
      }
      // Each slot has 80 samples per frame, so 80 samples at magnitude 0.5 give 2 × 40 / 80 = 1;
      // louder input is capped at 1.
      values.push_back(static_cast<float>(std::min(1.0, 2 * sum / (frameSamples / 2))));
    }
  }
  return values;
}

void ScriptedDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
  requireModels();
  if (samples.empty()) return;
  const auto converted = atTargetRate(samples, sourceSampleRate);
  audio_.insert(audio_.end(), converted.begin(), converted.end());
}

std::optional<DiarizerTimelineUpdate> ScriptedDiarizer::process() {
  requireModels();
  if (finished_) return std::nullopt;
  // Only whole chunks are reported: 3500 samples make 21 complete frames, which round down to 20.
  const auto frames = static_cast<int64_t>(audio_.size()) / frameSamples / chunkFrames * chunkFrames;
  if (frames <= reportedFrames_) return std::nullopt;
  // The max keeps the finalized boundary from moving backward; with 20 frames and none finalized
  // yet, frames 0–18 go as finalized and 18–20 as tentative.
  const int64_t finalized = std::max(timeline_->numFinalizedFrames(), frames - tentativeFrames);
  const auto update = timeline_->addPredictions(probabilities(timeline_->numFinalizedFrames(), finalized),
                                                probabilities(finalized, frames));
  // Recording the frame count makes a later call with no new whole chunk return nothing.
  reportedFrames_ = frames;
  return update;
}

std::optional<DiarizerTimelineUpdate> ScriptedDiarizer::finalizeSession() {
  requireModels();
  if (finished_) return std::nullopt;
  // After this, process and finalizeSession return nothing until resetStream clears the flag.
  finished_ = true;
  // Rounds up, so the 3500-sample example gives 22 frames, and the last frame's 60 missing samples
  // count as silence.
  const auto frames = (static_cast<int64_t>(audio_.size()) + frameSamples - 1) / frameSamples;
  std::optional<DiarizerTimelineUpdate> update;
  if (frames > timeline_->numFinalizedFrames()) {
    update = timeline_->addPredictions(probabilities(timeline_->numFinalizedFrames(), frames), {});
  }
  timeline_->finalize();
  return update;
}

std::shared_ptr<DiarizerTimeline> ScriptedDiarizer::processComplete(std::span<const float> samples,
                                                                    std::optional<double> sourceSampleRate,
                                                                    const DiarizerProcessOptions& options) {
  requireModels();
  const auto audio = atTargetRate(samples, sourceSampleRate);
  // Read before the timeline is reset, since the reset changes whether it has segments; when the
  // option is absent, enrolled speakers are kept only if the timeline was still empty.
  const bool keeping = options.keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
  resetStream();
  timeline_->reset(keeping);
  const auto total = static_cast<int64_t>(audio.size());
  const int64_t chunk = chunkFrames * frameSamples;
  int64_t chunks = 0;
  // Chunks are 1600 samples; with 3500 samples, progress reports (1600, 3500, 1), (3200, 3500, 2)
  // and (3500, 3500, 3).
  for (int64_t at = 0; at < total; at += chunk) {
    throwIfCancelled(options.stopToken);
    // The audio is already at 16 kHz, so no source rate is passed and addAudio copies it without
    // resampling.
    addAudio(std::span(audio).subspan(static_cast<size_t>(at), static_cast<size_t>(std::min(chunk, total - at))),
             std::nullopt);
    process();
    if (options.progressCallback) options.progressCallback(std::min(at + chunk, total), total, ++chunks);
  }
  throwIfCancelled(options.stopToken);
  // Without this option the trailing tentative frames and any partial chunk stay unreported.
  if (options.finalizeOnCompletion) finalizeSession();
  return timeline_;
}

std::shared_ptr<DiarizerTimeline> ScriptedDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                    const DiarizerProcessOptions& options) {
  requireModels();
  const auto samples = AudioConverter(static_cast<double>(sampleRate)).resampleAudioFile(audioFile);
  return processComplete(samples, std::nullopt, options);
}

void ScriptedDiarizer::resetStream() {
  audio_.clear();
  reportedFrames_ = 0;
  finished_ = false;
}

void ScriptedDiarizer::reset() {
  resetStream();
  timeline_->reset(false);
}

void ScriptedDiarizer::cleanup() {
  resetStream();
  // Every method that calls requireModels throws from now on, and isAvailable reports false; the
  // timeline itself is left as it is.
  available_ = false;
}

std::shared_ptr<DiarizerSpeaker> ScriptedDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                 std::optional<double> sourceSampleRate,
                                                                 std::optional<std::string> name,
                                                                 bool overwritingAssignedSpeakerName) {
  requireModels();
  // The input is validated before any session state is cleared, so rejected audio leaves the
  // current session untouched.
  requireUsableAudio(samples, sourceSampleRate, static_cast<double>(sampleRate));
  // Run the recording through a session of its own and count each slot's speech frames.
  resetStream();
  timeline_->reset(true);
  addAudio(samples, sourceSampleRate);
  const auto frames = (static_cast<int64_t>(audio_.size()) + frameSamples - 1) / frameSamples;
  // Uses the rounded-up frame count, so a trailing partial frame is counted as well.
  const auto values = probabilities(0, frames);
  int64_t counts[2] = {0, 0};
  // Even positions in the interleaved values belong to slot 0 and odd ones to slot 1; a frame
  // counts as speech only above 0.5.
  for (size_t i = 0; i < values.size(); ++i) counts[i % 2] += values[i] > 0.5f ? 1 : 0;
  // The enrollment audio is dropped again so it does not become part of the next session's audio.
  resetStream();
  // A tie goes to slot 0, and a recording with fewer than 10 speech frames in the chosen slot, 0.1
  // s at this frame rate, enrolls nobody.
  const int64_t slot = counts[1] > counts[0] ? 1 : 0;
  if (counts[slot] < 10) return nullptr;
  const auto speakers = timeline_->speakers();
  // A slot that already has a named speaker is left alone unless overwriting was requested.
  if (auto found = speakers.find(slot); found != speakers.end() && found->second->name() &&
                                        !overwritingAssignedSpeakerName) {
    return nullptr;
  }
  return timeline_->upsertSpeaker(std::move(name), slot);
}

}  // namespace parlune::testing
