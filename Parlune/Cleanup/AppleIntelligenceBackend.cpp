/*
 * Adapts the system language model to the cleanup backend. availability() turns the system's
 * readiness into messages for the user. chunks() splits a transcript into pieces sized to half the
 * context window left after the instructions, and clean() rewrites one piece. prepare() opens a
 * session ahead of time, which the next clean() consumes. Counting, splitting and generation run
 * through runInBackground with receiver_ as the context, and generation failures come back as a
 * BackendError carrying a short reason.
 */
#include "Parlune/Cleanup/AppleIntelligenceBackend.hpp"

#include <QObject>

#include "Parlune/Cleanup/SentenceChunker.hpp"
#include "Parlune/Shared/Background.hpp"
#include "Platform/LanguageModel/SystemLanguageModel.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {

namespace {

using platform::SystemLanguageModel;
using GenerationError = platform::SystemLanguageModelSession::GenerationError;

// Systems that report no context window have this one.
constexpr int assumedContextSize = 4096;
// Tokens kept free beyond the counted instructions.
constexpr int instructionsMargin = 50;
// The assumed instruction cost when the instructions cannot be counted at all.
constexpr int uncountedInstructionsReserve = 800;
constexpr int smallestUsableRoom = 512;
constexpr int smallRoomBudget = 256;

// Systems that cannot count get an estimate; a failed count is no count.
std::optional<int> countTokens(SystemLanguageModel& model, const std::string& text) {
  // A count from the model is used as is. A model that answers with no count falls through to the
  // estimate below, while one that throws gives no count.
  try {
    if (auto count = model.tokenCount(text)) return count;
  } catch (...) {
    return std::nullopt;
  }
  // About three graphemes per token, plus one: 300 graphemes estimate to 101 tokens, and 0 to 1.
  return static_cast<int>(sonalith::graphemeCount(text) / 3) + 1;
}

// A chunk may use half of what the context window leaves after the instructions.
int chunkBudget(SystemLanguageModel& model, const std::string& instructions) {
  const auto instructionTokens = countTokens(model, instructions);
  // Example: 200 counted instruction tokens reserve 250; uncounted instructions reserve 800.
  const int reserve = instructionTokens ? *instructionTokens + instructionsMargin : uncountedInstructionsReserve;
  const int room = model.contextSize().value_or(assumedContextSize) - reserve;
  // With a 4096-token window and a reserve of 250, room is 3846 and a chunk gets 1923. A room of
  // 350 is under 512, so it gets the fixed 256.
  return room < smallestUsableRoom ? smallRoomBudget : room / 2;
}

std::string reasonFor(GenerationError::Code code) {
  switch (code) {
    case GenerationError::Code::exceededContextWindowSize: return "context window exceeded";
    case GenerationError::Code::assetsUnavailable: return "model assets unavailable";
    case GenerationError::Code::guardrailViolation: return "guardrail violation";
    case GenerationError::Code::unsupportedLanguageOrLocale: return "unsupported language";
    case GenerationError::Code::decodingFailure: return "decoding failure";
    case GenerationError::Code::rateLimited: return "rate limited";
    case GenerationError::Code::concurrentRequests: return "concurrent request";
    case GenerationError::Code::refusal: return "model refused";
    // This code has no reason of its own and takes the generic one below.
    case GenerationError::Code::unsupportedGuide: break;
  }
  return "generation error";
}

}  // namespace

AppleIntelligenceBackend::AppleIntelligenceBackend()
    : AppleIntelligenceBackend(platform::makeSystemLanguageModel(
          SystemLanguageModel::UseCase::general, SystemLanguageModel::Guardrails::permissiveContentTransformations)) {}

AppleIntelligenceBackend::AppleIntelligenceBackend(std::shared_ptr<SystemLanguageModel> model)
    : model_(std::move(model)), receiver_(std::make_unique<QObject>()) {}

AppleIntelligenceBackend::~AppleIntelligenceBackend() = default;

// Queried from the model on each call. Every state other than available yields a message for the
// user.
CleanupAvailability AppleIntelligenceBackend::availability() const {
  switch (model_->availability()) {
    case SystemLanguageModel::Availability::available: return CleanupAvailability::available();
    case SystemLanguageModel::Availability::deviceNotEligible:
      return CleanupAvailability::unavailable("This Mac doesn't support Apple Intelligence");
    case SystemLanguageModel::Availability::notEnabled:
      return CleanupAvailability::unavailable("Turn on Apple Intelligence in System Settings");
    case SystemLanguageModel::Availability::modelNotReady:
      return CleanupAvailability::unavailable("Apple Intelligence model is still downloading");
    case SystemLanguageModel::Availability::unavailable: break;
  }
  return CleanupAvailability::unavailable("Apple Intelligence is unavailable");
}

void AppleIntelligenceBackend::prepare(const std::string& instructions) {
  // Only an available model gets a prepared session. Otherwise, or when opening fails, the next
  // clean opens its own.
  if (model_->availability() != SystemLanguageModel::Availability::available) return;
  try {
    preparedSession_ = model_->makeSession(instructions);
  } catch (...) {
    // The rewrite opens its own session and reports what goes wrong then.
    preparedSession_.reset();
  }
}

// Dropping the prepared session makes the next clean open a fresh one.
void AppleIntelligenceBackend::discardPrepared() { preparedSession_.reset(); }

void AppleIntelligenceBackend::shutdown() { preparedSession_.reset(); }

void AppleIntelligenceBackend::chunks(const std::string& text, const std::string& instructions,
                                      ChunksCompletion done) {
  // The work holds the model by shared_ptr plus copies of the strings, so it touches no backend
  // member. Its results reach done only while receiver_ exists.
  runInBackground(
      receiver_.get(),
      [model = model_, text, instructions] {
        // The chunker measures each piece with the same counting as the budget, so estimates and
        // failed counts behave alike there.
        return SentenceChunker::chunks(text, chunkBudget(*model, instructions),
                                       [&model](const std::string& piece) { return countTokens(*model, piece); });
      },
      [done](std::vector<std::string> chunks) { done(std::move(chunks)); },
      // Splitting has no failure of its own; should anything throw, the text goes whole.
      [done, text](std::exception_ptr) { done({text}); });
}

void AppleIntelligenceBackend::clean(const std::string& chunk, const std::string& instructions,
                                     const CleanupContext&, CleanCompletion done) {
  // The prepared session is consumed here: only the first clean after prepare uses it, and each
  // later clean opens a session with the given instructions.
  std::shared_ptr<platform::SystemLanguageModelSession> prepared = std::move(preparedSession_);
  preparedSession_.reset();
  runInBackground(
      receiver_.get(),
      [model = model_, prepared, instructions, prompt = "<transcript>" + chunk + "</transcript>"]() mutable {
        // Held here only, so the session is gone once this answer is delivered.
        std::shared_ptr<platform::SystemLanguageModelSession> session = std::move(prepared);
        // Opened on the pool thread; a failure to open reaches done through the error path.
        if (!session) session = model->makeSession(instructions);
        // Greedy sampling takes the likeliest token at each step, so repeated runs do not vary
        // through sampling.
        auto answer = session->respond(prompt, true, {platform::SystemGenerationOptions::Sampling::greedy});
        // Whitespace at either end of the answer is dropped before it reaches done.
        return sonalith::trimWhitespace(answer.text);
      },
      [done](std::string text) { done(std::move(text)); },
      [this, done](std::exception_ptr error) { done(described(error)); });
}

// A system generation error is logged and becomes a BackendError whose message is the short
// reason. Any other exception is handed back unchanged.
std::exception_ptr AppleIntelligenceBackend::described(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const GenerationError& failure) {
    const auto reason = reasonFor(failure.code());
    logger_.error("Apple Intelligence cleanup failed: " + reason);
    return std::make_exception_ptr(BackendError(reason));
  } catch (...) {
    return error;
  }
}

}  // namespace parlune
