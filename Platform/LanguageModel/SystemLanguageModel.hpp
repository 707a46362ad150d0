#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// The answer a cleanup session must give: one field, the transcript rewritten exactly as the
// speaker intended it to be written.
struct CleanedDictation {
  std::string text;
};

struct SystemGenerationOptions {
  enum class Sampling { automatic, greedy };
  Sampling sampling = Sampling::automatic;
};

// One conversation with the system model, opened with its instructions. Not for two requests at
// once.
class SystemLanguageModelSession {
 public:
  // The framework's own generation failures; anything else (cancellation, I/O) is another type.
  class GenerationError : public std::runtime_error {
   public:
    enum class Code {
      exceededContextWindowSize,
      assetsUnavailable,
      guardrailViolation,
      unsupportedLanguageOrLocale,
      decodingFailure,
      rateLimited,
      concurrentRequests,
      refusal,
      unsupportedGuide,
    };
    explicit GenerationError(Code code);
    Code code() const { return code_; }
    static const char* message(Code code);

   private:
    Code code_;
  };

  virtual ~SystemLanguageModelSession() = default;
  // Answers the prompt with a CleanedDictation by guided generation; with `includeSchemaInPrompt`
  // the structure's schema is shown to the model as well. Blocks until the answer is complete.
  virtual CleanedDictation respond(const std::string& prompt, bool includeSchemaInPrompt,
                                   const SystemGenerationOptions& options) = 0;
};

// The operating system's on-device language model. Safe to call from any thread.
class SystemLanguageModel {
 public:
  enum class UseCase { general };
  enum class Guardrails { standard, permissiveContentTransformations };
  enum class Availability {
    available,
    deviceNotEligible,
    notEnabled,     // the user has not switched the system's model on
    modelNotReady,  // its assets are still being fetched
    unavailable,    // any other reason
  };

  virtual ~SystemLanguageModel() = default;
  virtual Availability availability() const = 0;
  // The context window in tokens; absent on systems that do not report it.
  virtual std::optional<int> contextSize() const = 0;
  // The tokens of `text`; absent on systems that cannot count. Throws when counting fails.
  virtual std::optional<int> tokenCount(const std::string& text) = 0;
  // A session without tools. Throws GenerationError when the model cannot serve one.
  virtual std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string& instructions) = 0;
};

// This system's model. The Linux desktop has none: it reports the device not eligible, reports no
// context size, counts nothing and refuses sessions with assetsUnavailable.
std::unique_ptr<SystemLanguageModel> makeSystemLanguageModel(SystemLanguageModel::UseCase useCase,
                                                             SystemLanguageModel::Guardrails guardrails);

}  // namespace platform
