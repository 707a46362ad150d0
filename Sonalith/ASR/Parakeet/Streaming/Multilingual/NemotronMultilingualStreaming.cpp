// Audio intake: cutting the buffer into chunks, and finishing an utterance.
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {

void StreamingNemotronMultilingualAsrManager::requireDecodable(bool needTokenizer) const {
  std::lock_guard lock(mutex_);
  if (!melExtractor_ || !models_.encoder || !models_.hasDecodePath() || (needTokenizer && !tokenizer_))
    throw ASRError::notInitialized();
}

void StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
  requireFiniteSamples(samples, 16000.0);
  DeferredCalls::Scope deliver(partials_);
  std::unique_lock operation(operationMutex_);
  requireDecodable(false);
  processLocked(samples, operation);
}

void StreamingNemotronMultilingualAsrManager::process(const PcmBuffer& buffer) {
  requireUsableAudio(buffer);
  DeferredCalls::Scope deliver(partials_);
  std::unique_lock operation(operationMutex_);
  requireDecodable(false);
  const auto samples = audioConverter_.resampleBuffer(buffer);
  processLocked(samples, operation);
}

void StreamingNemotronMultilingualAsrManager::processLocked(std::span<const float> samples,
                                                            std::unique_lock<std::mutex>& operation) {
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  }
  const bool rescue = rescueActive();
  for (;;) {
    // Copies: appendAudio may grow the buffer while the chunk decodes. Their room is kept from
    // chunk to chunk.
    std::vector<float>& chunk = chunkScratch_;
    std::vector<float>& next = nextScratch_;
    bool hasNext = false, track = false;
    int64_t chunkStartFrame = 0;
    std::size_t chunkLength = 0;
    {
      // Read at every chunk: a callback between two chunks may have loaded a set of another
      // chunk length, which decodes the rest of the buffer in its own chunks.
      std::lock_guard lock(mutex_);
      chunkLength = static_cast<std::size_t>(config_.chunkMelFrames * 160);
      if (chunkLength == 0) return;
      track = rescue && !rescue_.inBlankRescue;
      chunkStartFrame = rescue_.frameCursor;
      const auto offset = static_cast<std::size_t>(audioBufferOffset_);
      if (audioBuffer_.size() - offset < chunkLength) return;
      chunk.assign(audioBuffer_.begin() + offset, audioBuffer_.begin() + offset + chunkLength);
      hasNext = audioBuffer_.size() - offset >= 2 * chunkLength;
      if (hasNext)
        next.assign(audioBuffer_.begin() + offset + chunkLength, audioBuffer_.begin() + offset + 2 * chunkLength);
    }
    try {
      processChunkLocked(chunk, hasNext ? std::optional<std::span<const float>>(next) : std::nullopt);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex_);
      if (!retryingFailedChunk_) {
        retryingFailedChunk_ = true;  // kept for one more try: most failures pass
        throw;
      }
      // Failed twice: a fault that stays would fail every later call, so the chunk goes.
      retryingFailedChunk_ = false;
      audioBufferOffset_ += static_cast<int64_t>(chunkLength);
      absoluteFrameBase_ += static_cast<int64_t>(chunk.size()) / 1280;
      prefetch_ = {};
      if (track) rescue_.frameCursor += static_cast<int64_t>(chunk.size()) / 1280;
      logger_.error("Dropping a chunk that failed twice: " + std::string(e.what()));
      throw;
    }
    {
      // Past the chunk before the rescue runs: a failing rescue must not have it decoded twice.
      std::lock_guard lock(mutex_);
      retryingFailedChunk_ = false;
      audioBufferOffset_ += static_cast<int64_t>(chunkLength);
      // The decoded front goes once it is at least as long as what is left: a live stream keeps a
      // buffer of about one chunk (warm in the cache), a long recording handed over at once is
      // moved a bounded number of times.
      const auto left = static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_;
      if (audioBufferOffset_ >= left) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
        audioBufferOffset_ = 0;
      }
      if (track) rescue_.frameCursor += static_cast<int64_t>(chunk.size()) / 1280;
    }
    if (track) updateRescueSpans(chunk, chunkStartFrame);
    partials_.runUnlocked(operation);
  }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
  DeferredCalls::Scope deliver(partials_);
  std::unique_lock operation(operationMutex_);
  return finishLocked(operation);
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  DeferredCalls::Scope deliver(partials_);
  std::unique_lock operation(operationMutex_);
  std::string text = finishLocked(operation);
  std::lock_guard lock(mutex_);
  return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronMultilingualAsrManager::finishLocked(std::unique_lock<std::mutex>& operation) {
  requireDecodable(true);
  // Every complete chunk first, then the rest zero-padded to one last chunk with no look-ahead.
  processLocked({}, operation);
  std::vector<float> last;
  {
    std::lock_guard lock(mutex_);
    const auto offset = static_cast<std::size_t>(audioBufferOffset_);
    if (audioBuffer_.size() > offset) {
      last.assign(audioBuffer_.begin() + offset, audioBuffer_.end());
      last.resize(static_cast<std::size_t>(config_.chunkMelFrames * 160), 0.0f);
    }
  }
  const bool rescue = rescueActive();
  if (!last.empty()) {
    bool track = false;
    int64_t chunkStartFrame = 0;
    {
      std::lock_guard lock(mutex_);
      track = rescue && !rescue_.inBlankRescue;
      chunkStartFrame = rescue_.frameCursor;
    }
    processChunkLocked(last, std::nullopt);
    {
      std::lock_guard lock(mutex_);
      audioBuffer_.clear();
      audioBufferOffset_ = 0;
      if (track) rescue_.frameCursor += static_cast<int64_t>(last.size()) / 1280;
    }
    if (track) updateRescueSpans(last, chunkStartFrame);
  }
  bool spanOpen = false;
  {
    std::lock_guard lock(mutex_);
    spanOpen = rescue && rescue_.spanOpen && !rescue_.inBlankRescue;
  }
  if (spanOpen) closeSpanAndMaybeRescue();
  partials_.runUnlocked(operation);
  std::lock_guard lock(mutex_);
  if (!tokenizer_) throw ASRError::notInitialized();  // a callback released the models
  const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  const std::optional<std::string> language = firstDetectedLanguage_;
  lastFinishTokenCount_ = static_cast<int64_t>(accumulatedTokenIds_.size());
  lastFinishDetectedLanguage_ = language;
  lastFinishProcessedChunks_ = processedChunks_;
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  if (vocabularyBias_) vocabularyBias_->resetMatchState();
  if (!appendTerminalPunctuation_) return decoded.text;
  return tidyTerminalPunctuation(decoded.text, language ? std::optional<std::string_view>(*language) : std::nullopt);
}

}  // namespace sonalith
