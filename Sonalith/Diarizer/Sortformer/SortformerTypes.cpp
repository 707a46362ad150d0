/*
 * Sets up the streaming state and cuts a whole recording's mel features into model chunks. The
 * state starts with a zero silence mean; after cleanup empties it, streamingUpdate throws for any
 * nonzero preEncoderDims. The loader computes the spectrogram once. next then yields chunks that
 * have full right context, and tail yields the remaining frames as a final chunk.
 */
#include "Sonalith/Diarizer/Sortformer/SortformerTypes.hpp"

#include <algorithm>

#include "Sonalith/Diarizer/Sortformer/SortformerMel.hpp"

namespace sonalith {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<size_t>(config.preEncoderDims), 0.0f) {
  // Leaves room for the cache up to spkcacheLen plus one update period, and the FIFO up to fifoLen
  // plus a chunk, in frame-major floats.
  spkcache.reserve(static_cast<size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) * config.preEncoderDims));
  fifo.reserve(static_cast<size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  fifo = {};
  meanSilenceEmbedding = {};
  spkcacheLength = fifoLength = silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

// Contexts and chunk length arrive in encoder frames and are scaled to mel frames: chunkLen 6 with
// subsamplingFactor 8 is 48.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_(static_cast<int64_t>(config.chunkLeftContext) * config.subsamplingFactor),
      rc_(static_cast<int64_t>(config.chunkRightContext) * config.subsamplingFactor),
      chunkLen_(static_cast<int64_t>(config.chunkLen) * config.subsamplingFactor),
      melFeatures_(config.melFeatures) {
  const AudioMelSpectrogram mel(sortformerMelOptions());
  auto flat = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  featSeq_ = std::move(flat.mel);
  featLength_ = flat.melLength;
  featSeqLength_ = flat.numFrames;
  // With 1000 valid frames, rc 56 and chunk 48, this gives (1000 - 56) / 48 = 19; short audio
  // gives 0.
  numChunks_ = std::max<int64_t>(0, (featLength_ - rc_) / chunkLen_);
}

SortformerFeatureLoader::Chunk SortformerFeatureLoader::cut(int64_t end, int64_t rightContext) const {
  Chunk c;
  // Early chunks get only the left context that exists. At start 48 with lc 8 the cut begins at
  // frame 40; at start 0 it has none.
  c.leftOffset = std::min(lc_, startFeat_);
  const int64_t first = startFeat_ - c.leftOffset;
  const int64_t last = std::min(end + rightContext, featSeqLength_);
  c.chunkFeatures.assign(featSeq_.begin() + first * melFeatures_, featSeq_.begin() + last * melFeatures_);
  // The length is capped by the frames computed and never negative. rightOffset keeps the
  // requested context even when fewer frames were available.
  c.chunkLength = std::max<int64_t>(0, std::min(end + rightContext - first, featSeqLength_ - first));
  c.rightOffset = rightContext;
  return c;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  endFeat_ = std::min(featLength_, startFeat_ + chunkLen_);
  if (startFeat_ >= endFeat_) return std::nullopt;
  // A core without its full right context is left for tail.
  if (featLength_ < endFeat_ + rc_) return std::nullopt;
  auto c = cut(endFeat_, rc_);
  startFeat_ = endFeat_;
  return c;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::tail() {
  if (startFeat_ >= featLength_) return std::nullopt;
  const int64_t end = std::min(featLength_, startFeat_ + chunkLen_);
  // All frames after the core become its right context, so any later next or tail returns nullopt.
  auto c = cut(end, featLength_ - end);
  endFeat_ = end;
  startFeat_ = featLength_;  // the frames after the core went along as its right context
  return c;
}

}  // namespace sonalith
