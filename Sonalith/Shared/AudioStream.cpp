/*
 * Cuts written mono float audio into fixed-length, possibly overlapping chunks, each stamped with
 * the stream time of its first sample. A write validates the samples and then, under the exclusive
 * lock, lines them up with an optional end time by padding silence or backing up. It appends them
 * through makeRoom, which forgets the oldest samples when the buffer would overflow. After
 * releasing the lock it pulls every ready chunk through takeChunkLocked and hands each one to the
 * receiver current at that moment. writeIndex_, bufferStartTime_ and temporaryChunkSize_ are
 * shared state and change only under mutex_.
 */
#include "Sonalith/Shared/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "Base/AppLogger.hpp"
#include "Base/Channel.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {

namespace {

// Turns an error kind into its text; the final return covers values outside the four named kinds.
const char* message(AudioStreamError::Kind kind) {
  switch (kind) {
    case AudioStreamError::Kind::bufferTooSmall: return "The audio stream's buffer is smaller than one chunk";
    case AudioStreamError::Kind::invalidChunkSkip: return "The audio stream's chunk skip is invalid";
    case AudioStreamError::Kind::invalidChunkDuration: return "The audio stream's chunk duration is invalid";
    case AudioStreamError::Kind::invalidBufferCapacity: return "The audio stream's buffer capacity is invalid";
  }
  return "Invalid audio stream settings";
}

// Samples for a duration, halves away from zero; none when the product is not a sane count.
std::optional<std::int64_t> samplesFor(double seconds, double rate) {
  const double x = seconds * rate;
  // The bound keeps llround inside the int64 range, and isfinite rejects NaN and infinite
  // products. For example, 0.5 s at 16000 Hz gives 8000 samples.
  if (!std::isfinite(x) || std::fabs(x) > 1e15) return std::nullopt;
  return std::int64_t(std::llround(x));
}

// Delivers chunks of an asynchronous receiver one after another on a thread of its own, so the
// writer never waits and the receiver sees chunks in stream order.
class AsyncDelivery {
 public:
  // The worker holds its own shared copy of the channel and the moved receiver. Catching every
  // exception keeps one failing chunk from ending the loop for the chunks after it.
  explicit AsyncDelivery(AudioStream::Receiver receiver)
      : channel_(std::make_shared<Channel<AudioStream::Chunk>>()) {
    worker_ = std::thread([channel = channel_, receiver = std::move(receiver)] {
      // pop returns nothing only once the channel is closed and drained, and that ends the thread.
      while (auto next = channel->pop()) {
        try {
          receiver(std::move(next->chunk), next->chunkStartTime);
        } catch (const std::exception& error) {
          AppLogger("AudioStream").error(std::string("Asynchronous chunk receiver failed: ") + error.what());
        } catch (...) {
          AppLogger("AudioStream").error("Asynchronous chunk receiver failed");
        }
      }
    });
  }
  // Joining from the worker itself cannot work, because a thread cannot join itself, so it is
  // detached; its lambda still owns the channel it drains.
  ~AsyncDelivery() {
    channel_->close();  // chunks already sent are still delivered
    // Unbinding from inside the receiver releases the binding on the worker itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  void send(std::vector<float> chunk, double time) { channel_->send({std::move(chunk), time}); }

 private:
  std::shared_ptr<Channel<AudioStream::Chunk>> channel_;
  std::thread worker_;
};

}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(message(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration) : AudioStream(chunkDuration, Options{}) {}

// The checks run in a fixed order, so the first invalid setting decides the error. With 1 s
// chunks, the default skip and 16000 Hz, this gives a chunk of 16000, a skip of 16000 and a
// capacity of 32000.
AudioStream::AudioStream(double chunkDuration, const Options& options)
    : sampleRate_(options.sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(options.chunkSkip.value_or(chunkDuration)),
      chunkSize_(0),
      skipSize_(0),
      chunkingStrategy_(options.chunkingStrategy) {
  // A rate that is a number above zero must be one the converter can resample from (the shared
  // check of every audio entry point); it bounds the buffer too: a terahertz rate would ask for
  // terabytes. Any other rate gives no valid chunk.
  if (sampleRate_ > 0 && std::isfinite(sampleRate_)) requireSupportedSampleRate(sampleRate_);
  const auto chunk = samplesFor(chunkDuration_, sampleRate_);
  // The rate test also catches a negative rate paired with a negative duration: -1 s at -16000 Hz
  // gives a positive 16000 samples.
  if (!chunk || *chunk < 1 || *chunk > maximumChunkSamples || !(sampleRate_ > 0))
    throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
  const auto skip = samplesFor(chunkSkip_, sampleRate_);
  // A skip over the chunk length would leave samples that no chunk covers; a skip under one sample
  // would never advance.
  if (!skip || *skip < 1 || *skip > *chunk) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
  // Without a capacity of its own the buffer holds a chunk and a skip: within the maximum.
  const auto capacity =
      samplesFor(options.bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_), sampleRate_);
  if (!capacity || *capacity > maximumCapacitySamples)
    throw AudioStreamError(AudioStreamError::Kind::invalidBufferCapacity);
  // Even an explicitly chosen capacity must hold at least one full chunk.
  if (*capacity < *chunk) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
  chunkSize_ = *chunk;
  skipSize_ = *skip;
  buffer_.assign(std::size_t(*capacity), 0.0f);
  // The converter is built only after every check has passed.
  converter_.emplace(sampleRate_);

  const double t0 = options.streamStartTime;
  // startSilent counts the zero-filled buffer as the overlap already held, so the first chunk is
  // ready after one skip. For a chunk of 16000, a skip of 4000 and t0 of 0, writeIndex_ is 12000
  // and the buffer starts at -0.75 s.
  switch (options.startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = t0 - (chunkDuration_ - chunkSkip_);
      break;
    // The first chunk holds only skipSize samples; each take then grows the size by one skip until
    // it reaches chunkSize.
    case AudioStreamStartupStrategy::rampUpChunkSize:
      writeIndex_ = 0;
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = t0;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      writeIndex_ = 0;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = t0;
      break;
  }
}

// The moved-out receiver is destroyed when this scope ends, after the lock is released. For an
// async binding, that destruction joins the worker, so a receiver calling back into the stream
// cannot deadlock.
AudioStream::~AudioStream() {
  // Released outside the lock: an asynchronous binding finishes its deliveries first.
  Receiver released;
  {
    std::unique_lock lock(mutex_);
    released = std::move(callback_);
    callback_ = nullptr;
  }
}

// previous is declared before the lock, so the old receiver, which may join an async worker, is
// destroyed only after the unlock.
void AudioStream::bind(Receiver receiver) {
  Receiver previous;
  std::unique_lock lock(mutex_);
  previous = std::exchange(callback_, std::move(receiver));
  lock.unlock();
}

void AudioStream::bindAsync(Receiver receiver) {
  auto delivery = std::make_shared<AsyncDelivery>(std::move(receiver));
  // The delivery lives as long as any copy of this wrapper exists, including a copy held by a
  // write in progress.
  bind([delivery](std::vector<float> chunk, double time) { delivery->send(std::move(chunk), time); });
}

void AudioStream::unbind() { bind(nullptr); }

// Returns a copy so the caller can invoke it without holding the lock.
AudioStream::Receiver AudioStream::currentReceiver() const {
  std::shared_lock lock(mutex_);
  return callback_;
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

std::int64_t AudioStream::writeIndex() const {
  std::shared_lock lock(mutex_);
  return writeIndex_;
}

double AudioStream::bufferStartTime() const {
  std::shared_lock lock(mutex_);
  return bufferStartTime_;
}

// memmove is used because the regions overlap. When n reaches past writeIndex_, nothing is kept
// and writeIndex_ goes negative: those samples are dropped from the next input. Forgetting 4000
// samples at 16000 Hz moves the start 0.25 s later.
void AudioStream::forgetOldest(std::int64_t n) {
  if (n <= 0) return;
  if (n < writeIndex_) {
    std::memmove(buffer_.data(), buffer_.data() + n, std::size_t(writeIndex_ - n) * sizeof(float));
  }
  writeIndex_ -= n;
  bufferStartTime_ += double(n) / sampleRate_;
}

// Returns how many of the newest `count` samples will be stored. For cap 32000, target 32000,
// writeIndex 1000 and count 50000, the end is 51000. Forgetting 19000 gives writeIndex -18000;
// that pending debt is cleared and 32000 is returned.
std::int64_t AudioStream::makeRoom(std::int64_t count, std::int64_t cap, std::int64_t target) {
  std::int64_t end = writeIndex_ + count;
  if (end > cap) {
    forgetOldest(end - target);
    end = target;
  }
  if (end <= 0) {
    writeIndex_ = end;
    return 0;
  }
  // A negative writeIndex_ means that many leading incoming samples are skipped.
  if (writeIndex_ >= 0) return count;
  const std::int64_t pending = -writeIndex_;
  writeIndex_ = 0;
  return count - pending;
}

// useMostRecent trims the buffer down to one pending chunk, while fixed skip lets it fill to
// capacity.
std::int64_t AudioStream::shiftTarget() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : capacity();
}

void AudioStream::appendSamples(std::span<const float> samples) {
  const auto n = std::int64_t(samples.size());
  const std::int64_t added = makeRoom(n, capacity(), shiftTarget());
  if (added <= 0) return;
  // Only the newest `added` samples are copied; makeRoom has already accounted for the older ones.
  std::copy(samples.end() - added, samples.end(), buffer_.begin() + writeIndex_);
  writeIndex_ += added;
}

void AudioStream::appendZeros(std::int64_t zeros, std::int64_t before) {
  // `before` reserves room for the samples that follow the silence, so the cap and target both
  // shrink by it.
  const std::int64_t added = makeRoom(zeros, capacity() - before, shiftTarget() - before);
  if (added <= 0) return;
  std::fill_n(buffer_.begin() + writeIndex_, added, 0.0f);
  writeIndex_ += added;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  requireFiniteSamples(samples, sampleRate_);
  {
    std::unique_lock lock(mutex_);
    const auto n = std::int64_t(samples.size());
    if (atTime) {
      // Both times become whole-sample indices. For start 0, writeIndex 100, 50 new samples and an
      // atTime at sample 200, the gap is 200 - 150 = 50 zeros.
      const auto start = samplesFor(bufferStartTime_, sampleRate_);
      const auto target = samplesFor(*atTime, sampleRate_);
      // When either time cannot be converted, atTime is ignored and the samples are simply
      // appended.
      if (start && target) {
        const std::int64_t gap = *target - (*start + writeIndex_ + n);
        if (gap > 0) {
          appendZeros(gap, n);
        } else if (gap < 0) {
          // A negative gap moves the write position back so the new samples overwrite the newest
          // ones. Going below the buffer start moves the start time earlier instead.
          writeIndex_ += gap;
          if (writeIndex_ < 0) {
            bufferStartTime_ += double(writeIndex_) / sampleRate_;
            writeIndex_ = 0;
          }
        }
      }
    }
    appendSamples(samples);
  }
  // Delivery runs outside the lock, and the receiver is read again before each chunk. An unbind or
  // rebind made inside a receiver therefore applies to the very next chunk.
  Receiver receiver = currentReceiver();
  while (receiver) {
    auto next = readChunkIfAvailable();
    if (!next) return;
    receiver(std::move(next->chunk), next->chunkStartTime);
    receiver = currentReceiver();
  }
}

void AudioStream::write(const PcmBuffer& buffer, std::optional<double> atTime) {
  // converter_ is always set, because the constructor either throws or emplaces it.
  const std::vector<float> samples = converter_->resampleBuffer(buffer);
  write(std::span<const float>(samples), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  std::unique_lock lock(mutex_);
  return takeChunkLocked();
}

// With fixed skip, the oldest samples form the chunk, and a full chunk then drops one skip to
// leave the overlap. With useMostRecent, the newest samples form the chunk and only the overlap is
// kept. During a ramp nothing is dropped: for a chunk of 16000 and a skip of 4000, the sizes go
// 4000, 8000, 12000, 16000.
std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk out;
  const bool full = temporaryChunkSize_ == chunkSize_;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    out.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    out.chunkStartTime = bufferStartTime_;
    if (full) forgetOldest(skipSize_);
  } else {
    // Example: a writeIndex of 20000 and a size of 16000 give a chunk that starts 4000 samples
    // into the buffer.
    const std::int64_t s = writeIndex_ - temporaryChunkSize_;
    out.chunk.assign(buffer_.begin() + s, buffer_.begin() + writeIndex_);
    out.chunkStartTime = bufferStartTime_ + double(s) / sampleRate_;
    if (full) forgetOldest(writeIndex_ - overlapSize());
  }
  if (!full) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  return out;
}

}  // namespace sonalith
