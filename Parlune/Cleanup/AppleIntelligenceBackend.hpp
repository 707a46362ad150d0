#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "Parlune/Cleanup/CleanupBackend.hpp"
#include "Parlune/Shared/Log.hpp"

class QObject;

namespace platform {
class SystemLanguageModel;
class SystemLanguageModelSession;
}  // namespace platform

namespace parlune {

// Cleans with the operating system's on-device language model: nothing to download, readiness read
// from the system on every availability() call. The first chunk after a hotkey press uses the session
// opened then; every later chunk gets a fresh session, so no chunk sees another's history. Counting
// and generation run off the main thread. Main thread.
class AppleIntelligenceBackend final : public CleanupBackend {
 public:
  // A generation failure of the system model; the description is the reason alone.
  class BackendError : public std::runtime_error {
   public:
    enum class Code { generation };
    explicit BackendError(const std::string& reason) : std::runtime_error(reason) {}
    Code code() const { return Code::generation; }
  };

  // Over this system's model (general use, permissive content transformations).
  AppleIntelligenceBackend();
  explicit AppleIntelligenceBackend(std::shared_ptr<platform::SystemLanguageModel> model);
  ~AppleIntelligenceBackend() override;

  std::optional<LocalModelState> modelState() const override { return std::nullopt; }
  std::optional<int64_t> downloadSize() const override { return std::nullopt; }
  bool isDownloaded() const override { return true; }
  CleanupAvailability availability() const override;
  void warmUp() override {}
  void prepare(const std::string& instructions) override;
  void discardPrepared() override;
  void shutdown() override;
  void chunks(const std::string& text, const std::string& instructions, ChunksCompletion done) override;
  // The context is not used: format, tone and vocabulary do not reach this model.
  void clean(const std::string& chunk, const std::string& instructions, const CleanupContext& context,
             CleanCompletion done) override;

 private:
  std::exception_ptr described(std::exception_ptr error) const;

  std::shared_ptr<platform::SystemLanguageModel> model_;
  std::unique_ptr<platform::SystemLanguageModelSession> preparedSession_;
  Logger logger_{"Cleanup"};
  // Receives the background results; they are dropped once the engine is gone.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace parlune
