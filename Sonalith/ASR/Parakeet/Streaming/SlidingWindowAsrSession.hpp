#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "Sonalith/ASR/Parakeet/AsrModels.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Base/AppLogger.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"

namespace sonalith {

// Several live sources (microphone, system audio) over one loaded batch model set: one
// sliding-window stream per source, all sharing the set, and beside them at most one streaming
// engine per source, which loads its own models. The session transcribes nothing itself.
//
// An actor. Creations run one at a time (so a source never ends with two streams, and the
// shared set is downloaded once); lookups and removals stay reachable while one is loading.
class SlidingWindowAsrSession {
 public:
  SlidingWindowAsrSession();

  // Downloads (when missing) and loads the v3 set with the int8 encoder into the default
  // models folder, once.
  void loadModels(std::stop_token stop = {});
  // The source's stream, created, given the shared set and started when there is none; an
  // existing one is returned as it is, with a warning.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  // Forgets the stream; it keeps running for whoever holds it.
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  void removeEngine(AudioSource source);

  // Cancels every stream, resets every engine, forgets them and the shared set.
  void cleanup();

  bool hasLoadedModels() const;

 private:
  void loadModelsLocked(std::stop_token stop);  // with creationMutex_ held

  AppLogger logger_{"SlidingWindowSession"};
  std::mutex creationMutex_;  // one creation or load at a time
  mutable std::mutex mutex_;  // guards the fields below
  std::optional<AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonalith
