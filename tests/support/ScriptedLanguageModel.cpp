/*
 * Implements the scripted language-model runtime. loadModel logs the call, runs onLoad, then
 * throws a one-shot scripted error or a cancellation, or returns a ScriptedContainer bound to this
 * runtime. The container sends encode, prepare and generate back to the runtime to be logged, and
 * takes its tokens and answers from the runtime. All shared state (call log, answer queue, pending
 * load error) sits behind the runtime's mutex. Each generate takes the next queued answer, in the
 * order addAnswer added them.
 */
#include "tests/support/ScriptedLanguageModel.hpp"

#include <sstream>
#include <utility>

#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace parlune::testing {

using platform::LanguageModelError;

// Hands every request back to its owner and holds only a reference to it, so the runtime must
// outlive every container it returned.
class ScriptedContainer : public platform::ModelContainer {
 public:
  explicit ScriptedContainer(ScriptedLanguageModel& owner) : owner_(owner) {}

  std::vector<int> encode(const std::string& text) override {
    owner_.log({.kind = ScriptedLanguageModel::Call::Kind::encode, .text = text});
    return owner_.tokens(text);
  }

  std::vector<int> prepare(const platform::ChatInput& input) override {
    owner_.log({.kind = ScriptedLanguageModel::Call::Kind::prepare, .input = input});
    std::string all;
    // The prompt text is each message's role and content joined by spaces: messages {system, "be
    // brief"} and {user, "hi"} give "system be brief user hi ", five ids by default.
    for (const auto& m : input.messages) all += m.role + " " + m.content + " ";
    return owner_.tokens(all);
  }

  platform::GenerationStream generate(const std::vector<int>& prompt, const platform::GenerateParameters& parameters,
                                      std::stop_token stop) override {
    // Parameter and empty-prompt checks run before logging, so a rejected call leaves no generate
    // entry in the log and takes no answer.
    platform::checkGenerateParameters(parameters);
    if (prompt.empty()) throw LanguageModelError(LanguageModelError::Code::invalidInput, "the prompt is empty");
    owner_.log({.kind = ScriptedLanguageModel::Call::Kind::generate, .prompt = prompt, .parameters = parameters});
    // The hook runs before the answer is taken, so a hook that blocks until a stop is requested
    // makes this generation come out cancelled.
    if (owner_.onGenerate) owner_.onGenerate(stop);
    auto answer = owner_.nextAnswer();
    auto channel = std::make_shared<platform::GenerationChannel>();
    platform::GenerationInfo info;
    info.promptTokenCount = static_cast<int>(prompt.size());
    // A stop requested by now overrides the scripted stop reason, and then no pieces are streamed
    // and generationTokenCount is not set; the scripted answer is still used up.
    info.stopReason = stop.stop_requested() ? platform::GenerationStopReason::cancelled : answer.stopReason;
    if (!stop.stop_requested()) {
      for (auto& piece : answer.pieces) channel->send(std::move(piece));
      info.generationTokenCount = static_cast<int>(answer.pieces.size());
    }
    // An error takes the place of the final info and finish, so the stream ends with the failure
    // right after any pieces.
    if (answer.error) {
      channel->fail(answer.error);
    } else {
      channel->send(info);
      channel->finish();
    }
    return platform::GenerationStream(channel);
  }

 private:
  ScriptedLanguageModel& owner_;
};

void ScriptedLanguageModel::addAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void ScriptedLanguageModel::failNextLoad(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  loadError_ = std::move(error);
}

std::vector<ScriptedLanguageModel::Call> ScriptedLanguageModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Copies the log under the lock and then filters the copy, so the lock is not held while
// filtering.
std::vector<ScriptedLanguageModel::Call> ScriptedLanguageModel::calls(Call::Kind kind) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.kind == kind) out.push_back(c);
  return out;
}

std::shared_ptr<platform::ModelContainer> ScriptedLanguageModel::loadModel(const std::filesystem::path& folder,
                                                                           platform::LanguageModelTokenizerLoader&,
                                                                           std::stop_token stop) {
  log({.kind = Call::Kind::loadModel, .folder = folder});
  if (onLoad) onLoad();
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    // The exchange makes the scripted failure one-shot: the next load after this one succeeds
    // unless failNextLoad is called again.
    error = std::exchange(loadError_, nullptr);
  }
  if (error) std::rethrow_exception(error);
  // A scripted error wins over cancellation, and both are checked after onLoad, so a hook can
  // block the load while the test requests a stop.
  if (stop.stop_requested()) throw LanguageModelError(LanguageModelError::Code::cancelled, "");
  return std::make_shared<ScriptedContainer>(*this);
}

void ScriptedLanguageModel::setCacheLimit(std::size_t bytes) { log({.kind = Call::Kind::setCacheLimit, .cacheLimit = bytes}); }

void ScriptedLanguageModel::log(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<int> ScriptedLanguageModel::tokens(const std::string& text) const {
  if (tokenize) return tokenize(text);
  std::vector<int> ids;
  std::istringstream words(text);
  std::string w;
  while (words >> w) ids.push_back(static_cast<int>(ids.size()));
  return ids;
}

ScriptedLanguageModel::Answer ScriptedLanguageModel::nextAnswer() {
  std::lock_guard lock(mutex_);
  // With the queue empty the generation gets a default Answer: no pieces, stop reason stop and no
  // error.
  if (answers_.empty()) return {};
  Answer a = std::move(answers_.front());
  // Removing from the front hands out answers first in, first out.
  answers_.erase(answers_.begin());
  return a;
}

}  // namespace parlune::testing
