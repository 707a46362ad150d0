#include "Platform/LanguageModel/FakeSystemLanguageModel.hpp"

#include <stdexcept>

namespace platform {

class FakeSystemSession final : public SystemLanguageModelSession {
 public:
  // `index` is the position of this session's instructions in sessions_, and it becomes
  // Request::session for every request this session makes.
  FakeSystemSession(FakeSystemLanguageModel& model, int index) : model_(model), index_(index) {}
  // Balances the increment in makeSession, so liveSessions() counts the sessions that have not yet
  // been destroyed.
  ~FakeSystemSession() override { model_.sessionEnded(); }

  CleanedDictation respond(const std::string& prompt, bool includeSchemaInPrompt,
                           const SystemGenerationOptions& options) override {
    return model_.answer({index_, prompt, includeSchemaInPrompt, options});
  }

 private:
  FakeSystemLanguageModel& model_;
  int index_;
};

void FakeSystemLanguageModel::setAvailability(Availability availability) {
  std::lock_guard lock(mutex_);
  availability_ = availability;
}

void FakeSystemLanguageModel::setContextSize(std::optional<int> size) {
  std::lock_guard lock(mutex_);
  contextSize_ = size;
}

void FakeSystemLanguageModel::setTokenCounter(std::function<int(const std::string&)> counter) {
  std::lock_guard lock(mutex_);
  counter_ = std::move(counter);
}

void FakeSystemLanguageModel::addAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<std::string> FakeSystemLanguageModel::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

int FakeSystemLanguageModel::liveSessions() const {
  std::lock_guard lock(mutex_);
  return liveSessions_;
}

std::vector<FakeSystemLanguageModel::Request> FakeSystemLanguageModel::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

SystemLanguageModel::Availability FakeSystemLanguageModel::availability() const {
  std::lock_guard lock(mutex_);
  return availability_;
}

std::optional<int> FakeSystemLanguageModel::contextSize() const {
  std::lock_guard lock(mutex_);
  return contextSize_;
}

// The counter is copied under the lock and called outside it, so a slow or throwing counter never
// holds the mutex. Its exception reaches the caller unchanged, and an empty counter gives nullopt.
std::optional<int> FakeSystemLanguageModel::tokenCount(const std::string& text) {
  std::function<int(const std::string&)> counter;
  {
    std::lock_guard lock(mutex_);
    counter = counter_;
  }
  if (!counter) return std::nullopt;
  return counter(text);
}

std::unique_ptr<SystemLanguageModelSession> FakeSystemLanguageModel::makeSession(const std::string& instructions) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(instructions);
  ++liveSessions_;
  // The index is the size after the push minus one, so the third session made gets index 2.
  return std::make_unique<FakeSystemSession>(*this, static_cast<int>(sessions_.size()) - 1);
}

CleanedDictation FakeSystemLanguageModel::answer(Request request) {
  Answer next;
  {
    std::lock_guard lock(mutex_);
    // The request is logged before the queue is checked, so a request that finds no answer left
    // still shows up in requests().
    requests_.push_back(std::move(request));
    if (answers_.empty()) throw std::logic_error("FakeSystemLanguageModel: no scripted answer left");
    next = std::move(answers_.front());
    // Answers leave from the front, so they are used in the order addAnswer received them.
    answers_.erase(answers_.begin());
  }
  // When an answer holds an error it is thrown outside the lock and its text is ignored.
  if (next.error) std::rethrow_exception(next.error);
  return {std::move(next.text)};
}

void FakeSystemLanguageModel::sessionEnded() {
  std::lock_guard lock(mutex_);
  --liveSessions_;
}

}  // namespace platform
