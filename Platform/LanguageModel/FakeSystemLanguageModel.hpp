#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/LanguageModel/SystemLanguageModel.hpp"

namespace platform {

// A system model for tests of its callers: availability and context size as set, tokens counted by
// the given counter, each request answered with the next scripted answer. Logs every session and
// request. Must outlive its sessions.
class FakeSystemLanguageModel final : public SystemLanguageModel {
 public:
  struct Answer {
    std::string text;
    std::exception_ptr error = nullptr;  // thrown instead of answering
  };
  struct Request {
    int session = 0;  // index into sessions()
    std::string prompt;
    bool includeSchemaInPrompt = false;
    SystemGenerationOptions options;
  };

  void setAvailability(Availability availability);
  void setContextSize(std::optional<int> size);
  // Absent: the system cannot count. The counter may throw to fail a count.
  void setTokenCounter(std::function<int(const std::string&)> counter);
  // Answers in order; a request with none left throws std::logic_error.
  void addAnswer(Answer answer);

  // The instructions of every session made, in order.
  std::vector<std::string> sessions() const;
  int liveSessions() const;
  std::vector<Request> requests() const;

  Availability availability() const override;
  std::optional<int> contextSize() const override;
  std::optional<int> tokenCount(const std::string& text) override;
  std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string& instructions) override;

 private:
  friend class FakeSystemSession;
  CleanedDictation answer(Request request);
  void sessionEnded();

  mutable std::mutex mutex_;
  Availability availability_ = Availability::available;
  std::optional<int> contextSize_;
  std::function<int(const std::string&)> counter_;
  std::vector<Answer> answers_;
  std::vector<std::string> sessions_;
  std::vector<Request> requests_;
  int liveSessions_ = 0;
};

}  // namespace platform
