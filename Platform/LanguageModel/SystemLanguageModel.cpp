/*
 * Gives each GenerationError code its message, which becomes the runtime_error text. It also
 * builds this system's model, which can never serve: it reports the device not eligible, no
 * context size and no token count, and makeSession always throws assetsUnavailable.
 */
#include "Platform/LanguageModel/SystemLanguageModel.hpp"

namespace platform {

const char* SystemLanguageModelSession::GenerationError::message(Code code) {
  switch (code) {
    case Code::exceededContextWindowSize: return "The prompt exceeds the model's context window";
    case Code::assetsUnavailable: return "The system language model's assets are unavailable";
    case Code::guardrailViolation: return "The request was blocked by the model's guardrails";
    case Code::unsupportedLanguageOrLocale: return "The language or locale is not supported";
    case Code::decodingFailure: return "The model's answer could not be decoded";
    case Code::rateLimited: return "Too many requests to the system language model";
    case Code::concurrentRequests: return "The session is already answering a request";
    case Code::refusal: return "The model refused to answer";
    case Code::unsupportedGuide: return "The answer's structure is not supported";
  }
  // Reached only for a value outside the listed codes, such as one cast from an integer.
  return "The system language model failed";
}

SystemLanguageModelSession::GenerationError::GenerationError(Code code)
    : std::runtime_error(message(code)), code_(code) {}

namespace {

class IneligibleSystemLanguageModel final : public SystemLanguageModel {
 public:
  Availability availability() const override { return Availability::deviceNotEligible; }
  std::optional<int> contextSize() const override { return std::nullopt; }
  std::optional<int> tokenCount(const std::string&) override { return std::nullopt; }
  // Sessions are refused by throwing, as the interface's makeSession allows, rather than by
  // returning null.
  std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string&) override {
    using GenerationError = SystemLanguageModelSession::GenerationError;
    throw GenerationError(GenerationError::Code::assetsUnavailable);
  }
};

}  // namespace

// Both arguments are ignored; each call returns a new ineligible model.
std::unique_ptr<SystemLanguageModel> makeSystemLanguageModel(SystemLanguageModel::UseCase,
                                                             SystemLanguageModel::Guardrails) {
  return std::make_unique<IneligibleSystemLanguageModel>();
}

}  // namespace platform
