#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

enum class GenerationStopReason {
  stop,       // the model produced a stop token (not emitted)
  length,     // the token limit or the end of the model's context was reached
  cancelled,  // the caller's stop token was triggered, or the stream was dropped
};

// The last item of every finished generation.
struct GenerationInfo {
  int promptTokenCount = 0;
  int generationTokenCount = 0;  // tokens produced, the stop token not counted
  double promptTime = 0;         // seconds spent on the prompt (prefill)
  double generateTime = 0;       // seconds spent producing tokens after it
  GenerationStopReason stopReason = GenerationStopReason::stop;
};

// A piece of text (complete UTF-8 characters) or the final info.
using GenerationItem = std::variant<std::string, GenerationInfo>;

// The shared queue between a generation (producer) and its GenerationStream (consumer).
class GenerationChannel {
 public:
  // False when the consumer has gone: the producer should stop.
  bool send(GenerationItem item);
  void finish();
  void fail(std::exception_ptr error);
  bool consumerGone() const;

  // Consumer side.
  std::optional<GenerationItem> pop();
  void closeByConsumer();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<GenerationItem> items_;
  std::exception_ptr error_;
  bool finished_ = false;
  bool consumerGone_ = false;
};

// What generate() hands back: text pieces in order, then one GenerationInfo. Dropping the
// stream (or cancel()) stops the generation soon after.
class GenerationStream {
 public:
  explicit GenerationStream(std::shared_ptr<GenerationChannel> channel);
  GenerationStream(GenerationStream&&) noexcept = default;
  GenerationStream& operator=(GenerationStream&& other) noexcept;
  ~GenerationStream();

  // Blocks for the next item; empty once the generation has ended. A failure of the
  // generation is rethrown here, after the items sent before it.
  std::optional<GenerationItem> next();
  void cancel();

 private:
  std::shared_ptr<GenerationChannel> channel_;
};

}  // namespace platform
