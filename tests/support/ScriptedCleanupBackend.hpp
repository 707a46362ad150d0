#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Parlune/Cleanup/CleanupBackend.hpp"
#include "Parlune/Cleanup/CleanupContext.hpp"

namespace parlune::testing {

// A cleanup engine whose answers a test writes, and which records how it was called. Chunks
// are the text split at "|" (an empty text gives none) unless `split` says otherwise; each
// chunk cleans to "<chunk>!" unless `answer` says otherwise. With `holdAnswers` the rewrites
// wait in `held` until the test releases them. Header-only: link parlune_cleanup.
class ScriptedCleanupBackend final : public CleanupBackend {
 public:
  struct CleanCall {
    std::string chunk;
    std::string instructions;
    CleanupContext context;
  };
  struct Held {
    std::string chunk;
    CleanCompletion done;
  };

  std::optional<LocalModelState> state;
  std::optional<int64_t> size;
  bool downloaded = true;
  bool obtainable = true;
  CleanupAvailability available = CleanupAvailability::available();
  std::function<std::vector<std::string>(const std::string&)> split;
  std::function<CleanAnswer(const std::string&)> answer;
  bool holdAnswers = false;

  int warmUps = 0;
  int discards = 0;
  int shutdowns = 0;
  std::vector<std::string> prepared;  // instructions of each prepare
  std::vector<std::string> chunkedInstructions;
  std::vector<CleanCall> cleaned;
  std::vector<Held> held;

  // Moves the model state and tells the cleaner, as a real engine does.
  void report(LocalModelState next) {
    state = std::move(next);
    if (onStateChange) onStateChange();
  }
  // Answers the oldest held rewrite as `answer` would.
  void releaseOne() {
    auto next = std::move(held.front());
    held.erase(held.begin());
    next.done(answerFor(next.chunk));
  }

  std::optional<LocalModelState> modelState() const override { return state; }
  std::optional<int64_t> downloadSize() const override { return size; }
  bool isDownloaded() const override { return downloaded; }
  bool isModelObtainable() const override { return obtainable; }
  CleanupAvailability availability() const override { return available; }
  void warmUp() override { ++warmUps; }
  void prepare(const std::string& instructions) override { prepared.push_back(instructions); }
  void discardPrepared() override { ++discards; }
  void shutdown() override { ++shutdowns; }

  void chunks(const std::string& text, const std::string& instructions, ChunksCompletion done) override {
    chunkedInstructions.push_back(instructions);
    done(split ? split(text) : splitAtBars(text));
  }
  void clean(const std::string& chunk, const std::string& instructions, const CleanupContext& context,
             CleanCompletion done) override {
    cleaned.push_back({chunk, instructions, context});
    if (holdAnswers) held.push_back({chunk, std::move(done)});
    else done(answerFor(chunk));
  }

 private:
  CleanAnswer answerFor(const std::string& chunk) const { return answer ? answer(chunk) : CleanAnswer(chunk + "!"); }

  static std::vector<std::string> splitAtBars(const std::string& text) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t start = 0;
    for (size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
      pieces.push_back(text.substr(start, bar - start));
    pieces.push_back(text.substr(start));
    return pieces;
  }
};

}  // namespace parlune::testing
