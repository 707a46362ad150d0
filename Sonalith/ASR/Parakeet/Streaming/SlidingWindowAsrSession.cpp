/*
 * Keeps one batch model set shared by per-source sliding-window streams, and beside them
 * per-source streaming engines. creationMutex_ serializes the long work of downloading, loading
 * and starting. mutex_ guards only the maps and the model set for short moments, so lookups and
 * removals don't wait behind a load. Models are read out under mutex_ and used after it is
 * released. cleanup cancels or resets outside the lock and then forgets only the entries it
 * handled.
 */
#include "Sonalith/ASR/Parakeet/Streaming/SlidingWindowAsrSession.hpp"

#include <string>
#include <utility>

#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace sonalith {

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

bool SlidingWindowAsrSession::hasLoadedModels() const {
  std::lock_guard lock(mutex_);
  return loadedModels_.has_value();
}

void SlidingWindowAsrSession::loadModels(std::stop_token stop) {
  std::lock_guard creation(creationMutex_);
  loadModelsLocked(stop);
}

void SlidingWindowAsrSession::loadModelsLocked(std::stop_token stop) {
  // Under creationMutex_, a second caller that waited on a first load sees its result here and
  // returns.
  if (hasLoadedModels()) {
    logger_.info("Models already loaded, skipping initialization");
    return;
  }
  logger_.info("Loading ASR models for session...");
  AsrModels::DownloadOptions d;
  d.version = AsrModelVersion::v3;
  d.encoderPrecision = ParakeetEncoderPrecision::int8;
  // If download or load throws, loadedModels_ stays empty and the exception reaches the caller.
  const auto folder = AsrModels::download(d, stop);
  AsrModels::LoadOptions l;
  l.version = AsrModelVersion::v3;
  l.encoderPrecision = ParakeetEncoderPrecision::int8;
  AsrModels models = AsrModels::load(folder, l, stop);
  {
    // Published only after a complete load, so readers see either no set or a whole one.
    std::lock_guard lock(mutex_);
    loadedModels_ = std::move(models);
  }
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  const std::string name(rawValue(source));
  std::lock_guard creation(creationMutex_);
  std::optional<AsrModels> models;
  {
    std::lock_guard lock(mutex_);
    // An existing stream is returned even if config differs; the config is then unused.
    if (auto it = streams_.find(source); it != streams_.end()) {
      logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
      return it->second;
    }
    models = loadedModels_;
  }
  if (!models) {
    // creationMutex_ is already held, so this calls the Locked variant; the empty stop token means
    // this load cannot be stopped.
    loadModelsLocked({});
    std::lock_guard lock(mutex_);
    models = loadedModels_;
    // cleanup does not take creationMutex_, so it may clear the set between the load and this
    // read.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
  }
  logger_.info("Creating new stream for source: " + name);
  // Created, loaded and started outside mutex_. If any step throws, nothing is stored for the
  // source.
  auto stream = std::make_shared<SlidingWindowAsrManager>(config);
  stream->loadModels(*models);
  stream->startStreaming(source);
  std::lock_guard lock(mutex_);
  // creationMutex_ is still held, so no other creation can have stored a stream for this source in
  // the meantime.
  streams_[source] = stream;
  return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(source);
  return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + std::string(rawValue(source)));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  const std::string name(rawValue(source));
  std::lock_guard creation(creationMutex_);
  {
    std::lock_guard lock(mutex_);
    // An existing engine is returned whatever variant is asked for.
    if (auto it = engines_.find(source); it != engines_.end()) {
      logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
      return it->second;
    }
  }
  logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + name);
  // The engine loads its own models in loadModels; the shared set is not used or loaded here.
  std::shared_ptr<StreamingAsrManager> engine = variant.createManager();
  engine->loadModels();
  std::lock_guard lock(mutex_);
  engines_[source] = engine;
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(mutex_);
  auto it = engines_.find(source);
  return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard lock(mutex_);
  if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + std::string(rawValue(source)));
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
  {
    // Snapshots the maps, so cancel and reset run without mutex_ and lookups are not blocked.
    std::lock_guard lock(mutex_);
    streams = streams_;
    engines = engines_;
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + std::string(rawValue(source)));
  }
  for (const auto& [source, engine] : engines) {
    try {
      engine->reset();
    } catch (...) {
      // A failing reset does not stop the clean-up.
    }
    logger_.info("Reset engine for source: " + std::string(rawValue(source)));
  }
  std::lock_guard lock(mutex_);
  for (const auto& [source, stream] : streams) {
    // Erases only entries that still hold the same object, so a stream or engine created for that
    // source during cleanup is kept.
    if (auto it = streams_.find(source); it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  for (const auto& [source, engine] : engines) {
    if (auto it = engines_.find(source); it != engines_.end() && it->second == engine) engines_.erase(it);
  }
  // The next createStream loads the set again.
  loadedModels_.reset();
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonalith
