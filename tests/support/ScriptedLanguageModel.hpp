#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/LanguageModel/LanguageModelRuntime.hpp"

namespace parlune::testing {

// A language-model runtime for tests of its callers: loads nothing, answers each generation with
// the next scripted answer and logs every call. The tokenizer loader is not called. Generation
// parameters are checked as the real runtime checks them. Must outlive its containers.
class ScriptedLanguageModel : public platform::LanguageModelRuntime {
 public:
  struct Answer {
    std::vector<std::string> pieces;
    platform::GenerationStopReason stopReason = platform::GenerationStopReason::stop;
    std::exception_ptr error = nullptr;  // streamed after the pieces
  };

  struct Call {
    enum class Kind { setCacheLimit, loadModel, encode, prepare, generate } kind;
    std::filesystem::path folder = {};
    std::size_t cacheLimit = 0;
    std::string text = {};
    platform::ChatInput input = {};
    std::vector<int> prompt = {};
    platform::GenerateParameters parameters = {};
  };

  // Answers in order; a generation without one left answers with no pieces.
  void addAnswer(Answer answer);
  // The next loadModel throws this.
  void failNextLoad(std::exception_ptr error);
  // Runs inside loadModel before it returns (for instance to block it).
  std::function<void()> onLoad;
  // Runs inside generate before it answers, with the caller's stop token (for instance to hold
  // a generation until it is stopped).
  std::function<void(std::stop_token)> onGenerate;
  // Token ids of a text for encode and prepare; one id per blank-separated word by default.
  std::function<std::vector<int>(const std::string&)> tokenize;

  std::vector<Call> calls() const;
  std::vector<Call> calls(Call::Kind kind) const;

  std::shared_ptr<platform::ModelContainer> loadModel(const std::filesystem::path& folder,
                                                      platform::LanguageModelTokenizerLoader& tokenizerLoader,
                                                      std::stop_token stop = {}) override;
  void setCacheLimit(std::size_t bytes) override;

 private:
  friend class ScriptedContainer;
  void log(Call call);
  std::vector<int> tokens(const std::string& text) const;
  Answer nextAnswer();

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<Answer> answers_;
  std::exception_ptr loadError_;
};

}  // namespace parlune::testing
