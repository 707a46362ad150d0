/*
 * Helpers shared by the streaming managers: appending converted audio, clearing per-stream state,
 * checking chunk length, and draining leftover audio in zero-padded chunks. StepOutputBuffers
 * makes the output arrays once per set. freeSet then picks a set whose rotating arrays have no
 * other handle, so a kept state is never overwritten.
 */
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

#include <algorithm>
#include <string>

#include "Sonalith/Shared/ASRError.hpp"

namespace sonalith {

void StreamingAsrUtils::appendAudio(const PcmBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  // The whole buffer is converted before anything is appended, so a throwing conversion leaves
  // audioBuffer as it was.
  const auto samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                         int64_t& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

void StreamingAsrUtils::requireChunkLength(std::size_t samples, int64_t chunkSamples) {
  // A negative chunkSamples always fails, and it is compared only after that check, so the cast
  // cannot wrap.
  if (chunkSamples >= 0 && samples == static_cast<std::size_t>(chunkSamples)) return;
  throw ASRError::processingFailed("A chunk must hold exactly " + std::to_string(chunkSamples) + " samples, not " +
                                   std::to_string(samples));
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                                              const std::function<void(std::span<const float>)>& processChunk,
                                              int64_t shiftSamples) {
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<std::size_t>(chunkSamples);
  // A shiftSamples of zero or less means the chunk advances by its own length.
  const auto shift = static_cast<std::size_t>(shiftSamples > 0 ? shiftSamples : chunkSamples);
  // real counts the held samples that are audio and not padding. Traced with chunk 4, shift 2 and
  // 5 samples: chunks start at offsets 0, 2 and 4, the last two padded with 1 and 3 zeros, and
  // real goes 5, 3, 1, 0.
  std::size_t real = audioBuffer.size();
  while (real > 0) {
    if (audioBuffer.size() < chunk) audioBuffer.resize(chunk, 0.0f);
    try {
      processChunk(std::span<const float>(audioBuffer.data(), chunk));
    } catch (...) {
      // Padding only ever sits past real, so cutting back to real restores exactly the undecoded
      // audio.
      audioBuffer.resize(real);
      throw;
    }
    // The drop is capped at the buffer size, because a shift longer than the chunk could exceed
    // it.
    const std::size_t drop = std::min(shift, audioBuffer.size());
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(drop));
    real = real > shift ? real - shift : 0;
  }
  audioBuffer.clear();
  return true;
}

StepOutputBuffers::StepOutputBuffers(const platform::Model& model, std::initializer_list<std::string_view> rotating,
                                     std::initializer_list<std::string_view> shared, int sets)
    : options_(static_cast<std::size_t>(std::max(sets, 1))) {
  auto backing = [&](std::string_view name) -> std::optional<platform::MultiArray> {
    const auto* f = model.modelDescription().output(std::string(name));
    // Only multi-array outputs with a fixed shape get a preallocated array; the rest are left to
    // the runtime.
    if (!f || f->type != platform::FeatureType::multiArray) return std::nullopt;
    const auto& c = f->multiArrayConstraint;
    if (c.shapeConstraint.kind != platform::ShapeConstraint::Kind::fixed) return std::nullopt;
    return platform::MultiArray(c.shapeConstraint.shape, c.dataType);
  };
  for (const auto name : shared) {
    if (const auto b = backing(name))
      for (auto& o : options_) o.outputBackings.emplace(std::string(name), *b);
  }
  for (const auto name : rotating) {
    for (auto& o : options_) {
      // Each set gets its own array for a rotating name. The name joins rotating_ only when it was
      // backed, so unbacked outputs never mark a set as held.
      if (auto b = backing(name)) o.outputBackings.emplace(std::string(name), std::move(*b)), rotating_.emplace(name);
    }
  }
}

int StepOutputBuffers::freeSet() const {
  for (std::size_t set = 0; set < options_.size(); ++set) {
    bool held = false;
    for (const auto& [name, backing] : options_[set].outputBackings)
      held = held || (rotating_.count(name) > 0 && !backing.isOnlyHandle());
    if (!held) return static_cast<int>(set);
  }
  return -1;
}

const platform::PredictionOptions& StepOutputBuffers::freeOptions() const {
  // Default options with no backings, returned when every set is held.
  static const platform::PredictionOptions unbacked;
  const int set = freeSet();
  return set < 0 ? unbacked : options_[static_cast<std::size_t>(set)];
}

}  // namespace sonalith
