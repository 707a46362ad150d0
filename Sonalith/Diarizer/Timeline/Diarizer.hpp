#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Sonalith/Diarizer/Timeline/DiarizerSpeaker.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimeline.hpp"
#include "Sonalith/Diarizer/Timeline/DiarizerTimelineTypes.hpp"

namespace sonalith {

// After each processed chunk: samples processed so far, samples in all, chunks processed so far.
using DiarizerProgressCallback = std::function<void(int64_t processed, int64_t total, int64_t chunks)>;

struct DiarizerProcessOptions {
  // Keep the timeline's records (names kept, segments cleared) for the new session; absent lets
  // the diarizer decide.
  std::optional<bool> keepingEnrolledSpeakers;
  // Flush the tail and finalize the timeline before returning.
  bool finalizeOnCompletion = true;
  // Called without the diarizer's locks held: it may call the diarizer, reset included (which
  // takes effect from the next chunk); a cleanup there ends the run with its error.
  DiarizerProgressCallback progressCallback;
  // Looked at before every chunk; a requested stop throws CancellationError.
  std::stop_token stopToken;
};

// What callers drive every streaming end-to-end diarizer through: feed audio in pieces and get
// timeline updates, diarize a whole recording, enrol a named speaker, finish, reset, release.
// Calls run on the caller's thread; the exposed timeline guards itself, so it may be read while
// the diarizer is fed from another thread. Sample rates are in Hz; an absent source rate means
// the samples are at targetSampleRate already. Every call that takes samples throws
// AudioInputError (Sonalith/Shared/AudioInputCheck.hpp) for a NaN or infinite sample or a source
// rate outside 1 kHz to 1 MHz before it changes anything, so the session keeps what it had.
class Diarizer {
 public:
  virtual ~Diarizer() = default;

  // True once the models are loaded.
  virtual bool isAvailable() const = 0;
  // Model frames made final in the current session.
  virtual int64_t numFramesProcessed() const = 0;
  virtual std::optional<int64_t> targetSampleRate() const = 0;
  virtual std::optional<double> modelFrameHz() const = 0;
  virtual std::optional<int64_t> numSpeakers() const = 0;
  // The timeline now being filled; loading a model may replace it.
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  // Resamples when needed and queues without running the model; empty input changes nothing.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
  // Runs the model over what can be processed now; absent when no new frames came out.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  // addAudio, then process(). A conformer that overrides only process() brings this one back
  // with `using Diarizer::process;`.
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate = std::nullopt) {
    addAudio(samples, sourceSampleRate);
    return process();
  }
  // A whole recording in a new session; returns the diarizer's timeline.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            const DiarizerProcessOptions& options) = 0;
  // The same for an audio file, decoded to mono at targetSampleRate first.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFile,
                                                            const DiarizerProcessOptions& options) = 0;
  // Ends the session: streaming state and timeline cleared, records removed; models stay.
  virtual void reset() = 0;
  // Releases the models and the streaming state; isAvailable becomes false.
  virtual void cleanup() = 0;
  // Names the slot that speaks in a recording of one person. Null when there is no usable speech
  // or the slot is named already and overwriting is not allowed. Leaves the timeline at frame 0
  // with the enrolled record kept, named and without segments.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> name,
                                                         bool overwritingAssignedSpeakerName) = 0;
  // Processes the rest, makes every frame final and finalizes the timeline; absent when there
  // was nothing new or the session had finished already (until reset()).
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonalith
