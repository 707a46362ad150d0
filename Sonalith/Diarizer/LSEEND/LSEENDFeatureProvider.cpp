/*
 * Turns audio into normalized model chunks. The enqueue methods fill an audio queue.
 * processAudioQueue pops whole overlapping spans, computes their mel frames, subtracts a running
 * per-bin mean and appends them to a mel queue. emitNextChunk then pops one mel window into the
 * shared LSEENDInput, with its slice of the decoder mask. The queues, the CMN statistics and the
 * mask position are what snapshots, cursors and resets save or rewind. processAudioQueue expects
 * the lock to be held already.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"

namespace sonalith {

namespace {

// Turns natural logarithms into base-10 ones, since ln(x) × log10(e) = log10(x).
constexpr float log10Scale = 0.43429446f;  // log10(e)

// Validates on the way through, so metadata_, the first member, is checked before any later member
// is sized from it.
const LSEENDMetadata& checked(const LSEENDMetadata& m) {
  m.validate();
  return m;
}

AudioMelSpectrogram::Options melOptions(const LSEENDMetadata& m) {
  AudioMelSpectrogram::Options o;
  o.sampleRate = static_cast<int>(m.sampleRate);
  o.nMels = static_cast<int>(m.nMels);
  o.nFFT = static_cast<int>(m.nFFT());
  o.hopLength = static_cast<int>(m.hopLength);
  o.winLength = static_cast<int>(m.winLength);
  o.preemph = 0.0f;
  o.padTo = 1;
  o.logFloor = 1e-10f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  o.windowPeriodic = true;
  return o;
}

// A chunk is the samples behind chunkSize × subsampling mel frames, with nFFT / 2 samples of
// context before and nFFT / 2 − hopLength after. For example, chunkSize 10, subsampling 10, hop
// 160 and window 400 give 16000-sample chunks, nFFT 512 and contexts of 256 and 96.
StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
  const int64_t half = m.nFFT() / 2;
  return {m.chunkSize * m.subsampling * m.hopLength, half, half - m.hopLength, 1};
}

// The padded window is contextSize + chunkSize × subsampling + (contextSize − subsampling + 1)
// frames, which equals melFrames(); for contextSize 12 and the sizes above that is 12 + 100 + 3 =
// 115 frames of nMels floats.
StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
  return {m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels};
}

std::string mismatch(int64_t given, int64_t expected) {
  return "Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected);
}

}  // namespace

// The flush length counts, in samples, the right mel context, the convolution delay in mel frames
// and half the DFT window.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> snapshot)
    : metadata_(checked(metadata)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(melOptions(metadata))),
      converter_(static_cast<double>(metadata.sampleRate)),
      input_(metadata, snapshot ? std::optional<LSEENDState>(std::move(snapshot->state)) : std::nullopt),
      melQueue_(snapshot ? snapshot->melQueue : melQueueFor(metadata)),
      audioQueue_(snapshot ? snapshot->audioQueue : audioQueueFor(metadata)),
      cmnMean_(snapshot ? snapshot->cmnMean : std::vector<float>(static_cast<size_t>(metadata.nMels), 0.0f)),
      cmnCount_(snapshot ? snapshot->cmnCount : 0),
      decoderMaskEnd_(snapshot ? snapshot->decoderMaskEnd : 0),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2) {
  // The mask is convDelay zeros followed by chunkSize ones; emitNextChunk slides a chunk-wide
  // window over it, so the first convDelay output frames of a stream are marked invalid.
  decoderMask_.assign(static_cast<size_t>(metadata.convDelay), 0.0f);
  decoderMask_.resize(static_cast<size_t>(metadata.convDelay + metadata.chunkSize), 1.0f);
}

int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard guard(lock_);
  return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  std::lock_guard guard(lock_);
  if (!sampleRate || samples.empty() || *sampleRate == static_cast<double>(metadata_.sampleRate)) {
    audioQueue_.append(samples);
  } else {
    audioQueue_.append(converter_.resample(samples, *sampleRate));
  }
  if (eagerPreprocessing) processAudioQueue();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
  // The file is read and resampled before the lock is taken, so a long decode does not block other
  // calls.
  const auto samples = converter_.resampleAudioFile(path);
  std::lock_guard guard(lock_);
  audioQueue_.append(samples);
  processAudioQueue();
  return static_cast<int64_t>(samples.size());
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard guard(lock_);
  audioQueue_.appendZeros(flushSampleCount_);
  const int64_t chunk = audioQueue_.chunkFloats();
  // Example: chunk 16000, unread 20000 and context 96 give r = 19904 % 16000 = 3904, so 12096 more
  // zeros leave exactly two chunks past the context; when r is 0 the outer % adds nothing.
  const int64_t r = std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
  audioQueue_.appendZeros((chunk - r) % chunk);
  if (flush) processAudioQueue();
}

void LSEENDFeatureProvider::processAudioQueue() {
  const auto span = audioQueue_.popAllChunks();
  if (!span) return;
  auto flat = melSpectrogram_->computeFlatTransposed(*span, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
  const auto n = static_cast<size_t>(metadata_.nMels);
  const size_t frames = static_cast<size_t>(flat.melLength);
  for (size_t f = 0; f < frames; ++f) {
    float* frame = flat.mel.data() + f * n;
    // Per mel bin, mean += (x − mean) / n, and the frame keeps x minus the mean that already
    // includes it, so the first frame after a reset becomes all zeros.
    ++cmnCount_;
    const auto count = static_cast<float>(cmnCount_);
    for (size_t b = 0; b < n; ++b) {
      const float value = frame[b] * log10Scale;
      cmnMean_[b] += (value - cmnMean_[b]) / count;
      frame[b] = value - cmnMean_[b];
    }
  }
  melQueue_.append(std::span<const float>(flat.mel.data(), frames * n));
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard guard(lock_);
  processAudioQueue();
  if (!melQueue_.hasChunk()) return nullptr;
  const int64_t chunkFrames = metadata_.chunkSize;
  // Checked before anything is consumed, so that a mismatch loses no chunk.
  if (input_.decoderMask().count() != chunkFrames) {
    throw LSEENDError::invalidInputSize(mismatch(chunkFrames, input_.decoderMask().count()));
  }
  if (input_.melFeatures().count() != melQueue_.paddedChunkFloats()) {
    throw LSEENDError::invalidInputSize(mismatch(melQueue_.paddedChunkFloats(), input_.melFeatures().count()));
  }
  const auto window = melQueue_.popNextChunk();
  const auto maskCount = static_cast<int64_t>(decoderMask_.size());
  // Example with convDelay 2 and chunkSize 10, a 12-value mask: the first chunk gets end 10, start
  // 0 and warm-up 2; the second gets end 12, start 2 and warm-up 0, where every later chunk stays.
  // With convDelay 25 the first chunk is all warm-up.
  const int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames);
  decoderMaskEnd_ = end;
  const int64_t start = end - chunkFrames;
  const int64_t warmup = std::min(chunkFrames, maskCount - end);
  input_.loadInputs(*window, std::span<const float>(decoderMask_).subspan(static_cast<size_t>(start),
                                                                          static_cast<size_t>(chunkFrames)),
                    warmup);
  ++emittedChunks_;
  return &input_;
}

LSEENDFeatureProvider::Cursor LSEENDFeatureProvider::cursor() const {
  std::lock_guard guard(lock_);
  return {emittedChunks_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::restoreCursor(const Cursor& cursor) {
  std::lock_guard guard(lock_);
  // Puts back the chunks emitted since the cursor; the mel queue and mask position rewind, but the
  // input's recurrent state does not.
  melQueue_.unpop(emittedChunks_ - cursor.emittedChunks);
  emittedChunks_ = cursor.emittedChunks;
  decoderMaskEnd_ = cursor.decoderMaskEnd;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
  std::lock_guard guard(lock_);
  return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
  std::lock_guard guard(lock_);
  // With keepingState the input keeps the state that the predictions since the snapshot advanced,
  // and the snapshot's copy is dropped.
  if (!keepingState) input_.setState(std::move(snapshot.state));
  melQueue_ = std::move(snapshot.melQueue);
  audioQueue_ = std::move(snapshot.audioQueue);
  cmnMean_ = std::move(snapshot.cmnMean);
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard guard(lock_);
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  audioQueue_.reset();
  melQueue_.reset();
  input_.resetState();
}

void LSEENDFeatureProvider::restartKeepingQueuedAudio() {
  std::lock_guard guard(lock_);
  // The CMN statistics and both queues stay, so the new stream keeps normalizing against the mean
  // gathered so far.
  decoderMaskEnd_ = 0;
  input_.resetState();
}

}  // namespace sonalith
