#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Base/Channel.hpp"

namespace sonalith {

namespace PocketTtsSynthesizer {

// 80 ms of 24 kHz mono audio as the codec decoder returned it, with where it belongs.
struct AudioFrame {
  std::vector<float> samples;
  int frameIndex = 0;                   // the step within its chunk
  int chunkIndex = 0;                   // within the utterance (sessions) or request (streaming)
  int chunkCount = 0;
  std::optional<int> utteranceIndex;    // sessions only
};

}  // namespace PocketTtsSynthesizer

// The consumer's end of a frame channel. next() blocks for the next frame, returns nothing once the
// producer is done and throws the error it ended with. cancel() or dropping the stream asks the
// producer to stop; what is still buffered is dropped.
class PocketTtsFrameStream {
 public:
  using Frame = PocketTtsSynthesizer::AudioFrame;

  PocketTtsFrameStream(std::shared_ptr<Channel<Frame>> channel, std::function<void()> onCancel,
                       std::shared_ptr<void> owner = nullptr)
      : channel_(std::move(channel)), onCancel_(std::move(onCancel)), owner_(std::move(owner)) {}
  PocketTtsFrameStream(PocketTtsFrameStream&&) noexcept = default;
  PocketTtsFrameStream& operator=(PocketTtsFrameStream&& other) noexcept {
    if (this != &other) {
      cancel();
      owner_.reset();
      channel_ = std::move(other.channel_);
      onCancel_ = std::move(other.onCancel_);
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  ~PocketTtsFrameStream() {
    cancel();
    owner_.reset();  // after the stop request, so an owning producer joins promptly
  }

  std::optional<Frame> next() { return channel_ ? channel_->pop() : std::nullopt; }

  // Lets go without cancelling: for an owner whose producer has finished and whose frames other
  // streams may still read.
  void release() {
    channel_.reset();
    onCancel_ = nullptr;
    owner_.reset();
  }

  void cancel() {
    if (!channel_) return;
    channel_->cancel();
    if (onCancel_) onCancel_();
  }

 private:
  std::shared_ptr<Channel<Frame>> channel_;
  std::function<void()> onCancel_;
  std::shared_ptr<void> owner_;
};

}  // namespace sonalith
