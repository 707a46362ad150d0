/*
 * Turns 16 kHz audio into log-mel frames and cuts them into model chunks of left context, core and
 * right context. The streaming frontend keeps received samples, computes each mel frame once its
 * window is complete, and drops samples and frames that no later chunk reads. peekChunk computes
 * frames and proposes the next chunk; commitChunk advances past it, so a chunk that is not
 * committed is proposed again. The feature loader cuts the same kind of chunks from an already
 * computed feature sequence.
 */
#include "Sonalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

#include <algorithm>

#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

namespace sonalith {

namespace {

constexpr int64_t hop = 160;
constexpr int64_t half = 256;  // FFT size / 2
constexpr int64_t window = 400;
constexpr int64_t M = Nemotron3Config::melFeatures;

// Copies count frames from row first and zero-pads to at least capacity rows, so a short chunk
// still has the full input size.
std::vector<float> windowOf(std::span<const float> frames, int64_t first, int64_t count, int64_t capacity) {
  std::vector<float> out(static_cast<size_t>(std::max(capacity, count) * M), 0.0f);
  std::copy_n(frames.begin() + first * M, count * M, out.begin());
  return out;
}

}  // namespace

std::unique_ptr<AudioMelSpectrogram> Nemotron3StreamingFrontend::makeSpectrogram(float preemph) {
  AudioMelSpectrogram::Options o;
  o.sampleRate = 16000;
  o.nMels = static_cast<int>(M);
  o.nFFT = 2 * half;
  o.hopLength = hop;
  o.winLength = window;
  o.preemph = preemph;
  o.padTo = 1;
  o.logFloor = 5.9604645e-8f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  o.windowPeriodic = false;
  return std::make_unique<AudioMelSpectrogram>(o);
}

// The spectrogram gets zero pre-emphasis because computeMel applies it itself, using the sample
// kept from before each new frame.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(makeSpectrogram(0.0f)) {}

void Nemotron3StreamingFrontend::append(std::span<const float> samples) {
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  // samplesReceived_ counts every sample ever appended; audio_ holds only those from audioStart_
  // on.
  samplesReceived_ += static_cast<int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
  audio_.clear();
  audioStart_ = 0;
  samplesReceived_ = 0;
  melCache_.clear();
  melCacheStart_ = 0;
  melFramesComputed_ = 0;
  nextCoreMel_ = 0;
  peekedCoreEnd_.reset();
}

void Nemotron3StreamingFrontend::computeMel(bool final) {
  const int64_t N = samplesReceived_;
  const int64_t f = melFramesComputed_;
  int64_t e = 0;
  if (final) {
    // Frame k's window spans samples k·hop − half to k·hop + half. Before the end only frames
    // whose window fits in the received audio are made: with 16000 samples e is 99. The final call
    // also makes frames reaching past the end, which read zeros: e is 101.
    e = N >= 1 ? (N + 2 * half - window) / hop + 1 : 0;
  } else {
    e = N >= half ? (N - half) / hop + 1 : 0;
  }
  if (e <= f) return;
  // g and l bound the windows of frames f to e − 1; a negative g leaves zeros before the first
  // sample.
  const int64_t g = f * hop - half;
  const int64_t l = (e - 1) * hop + half;
  std::vector<float> buffer(static_cast<size_t>(l - g), 0.0f);
  const auto x = [&](int64_t n) { return audio_[static_cast<size_t>(n - audioStart_)]; };
  for (int64_t n = std::max<int64_t>(g, 0); n < std::min(l, N); ++n) {
    // Pre-emphasis reads the previous sample, which the trimming below keeps; sample 0 passes
    // unchanged.
    buffer[static_cast<size_t>(n - g)] = n == 0 ? x(0) : x(n) - preemph * x(n - 1);
  }
  const auto frames = mel_->computeFlatTransposed(buffer, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                  static_cast<int>(e - f));
  melCache_.insert(melCache_.end(), frames.mel.begin(), frames.mel.begin() + (e - f) * M);
  melFramesComputed_ = e;
  // Keep the sample before the next frame's first one, for pre-emphasis.
  const int64_t c = std::min(N, std::max<int64_t>(e * hop - half - 1, 0));
  if (c > audioStart_) {
    audio_.erase(audio_.begin(), audio_.begin() + (c - audioStart_));
    audioStart_ = c;
  }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::chunk(bool final, int64_t& coreEnd) const {
  const int64_t s = Nemotron3Config::subsamplingFactor;
  const int64_t leftMel = s * config_.chunkLeftContext;
  const int64_t rightMel = s * config_.chunkRightContext;
  const int64_t coreMel = s * config_.chunkLen;
  const int64_t h = melFramesComputed_;
  const int64_t n = nextCoreMel_;
  int64_t m = n + coreMel;
  // Before the end a chunk needs its full core and right context; at the end any frames left after
  // nextCoreMel_ form a last, shorter chunk.
  if (final ? n >= h : h < m + rightMel) return std::nullopt;
  m = std::min(m, h);
  Nemotron3Chunk c;
  // With coreMel 48, leftMel 8, rightMel 56, n 48 and h 160: m is 96, rightOffset 56, leftOffset
  // 8, the window starts at 40 and length is 112.
  c.rightOffset = std::min(h - m, rightMel);
  c.leftOffset = std::min(n, leftMel);
  const int64_t start = n - c.leftOffset;
  c.length = m + c.rightOffset - start;
  c.features = windowOf(melCache_, start - melCacheStart_, c.length, config_.chunkMelFrames());
  coreEnd = m;
  return c;
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::peekChunk(bool final) {
  computeMel(final);
  int64_t coreEnd = 0;
  auto c = chunk(final, coreEnd);
  // Without a chunk the remembered end is cleared, so a following commit does nothing.
  peekedCoreEnd_ = c ? std::optional<int64_t>(coreEnd) : std::nullopt;
  return c;
}

void Nemotron3StreamingFrontend::commitChunk() {
  if (!peekedCoreEnd_) return;
  const int64_t m = *peekedCoreEnd_;
  peekedCoreEnd_.reset();
  nextCoreMel_ = m;
  // Mel frames before the next chunk's left context are no longer read and are dropped.
  const int64_t keepFrom = m - Nemotron3Config::subsamplingFactor * config_.chunkLeftContext;
  if (keepFrom > melCacheStart_) {
    melCache_.erase(melCache_.begin(), melCache_.begin() + (keepFrom - melCacheStart_) * M);
    melCacheStart_ = keepFrom;
  }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
  auto c = peekChunk(final);
  commitChunk();
  return c;
}

// featLength is clipped to the whole frames that featSeq holds.
Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::span<const float> featSeq,
                                               int64_t featLength, int64_t featSeqLength)
    : lcMel(config.chunkLeftContext * Nemotron3Config::subsamplingFactor),
      rcMel(config.chunkRightContext * Nemotron3Config::subsamplingFactor),
      coreMel(config.chunkLen * Nemotron3Config::subsamplingFactor),
      melFeatures(Nemotron3Config::melFeatures),
      capacityMel(config.chunkMelFrames()),
      featSeq_(featSeq),
      featLength_(std::min<int64_t>(featLength, static_cast<int64_t>(featSeq.size()) / M)),
      featSeqLength_(featSeqLength) {}

std::optional<Nemotron3Chunk> Nemotron3FeatureLoader::next() {
  if (startFeat_ >= featLength_) return std::nullopt;
  const int64_t c = std::min(featLength_, startFeat_ + coreMel);
  Nemotron3Chunk out;
  out.leftOffset = std::min(startFeat_, lcMel);
  out.rightOffset = std::min(featLength_ - c, rcMel);
  const int64_t first = startFeat_ - out.leftOffset;
  const int64_t frames = c + out.rightOffset - first;
  out.features = windowOf(featSeq_, first, frames, capacityMel);
  // length counts the window's frames before featSeqLength: with featSeqLength 100 and a 112-frame
  // window from frame 90, it is 10.
  out.length = std::max<int64_t>(std::min(frames, featSeqLength_ - startFeat_ + out.leftOffset), 0);
  startFeat_ = c;
  return out;
}

}  // namespace sonalith
