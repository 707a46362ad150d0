#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/Cleanup/CleanupBackend.hpp"
#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/Destination.hpp"
#include "Parlune/Cleanup/WritingStyle.hpp"

namespace parlune {

class Settings;
class VocabularyMatcher;

// The cleanup front end. No cleanup engine runs on this desktop yet, so every engine reports
// itself unavailable and `clean` hands the raw text back with that reason. Main thread.
class TextCleaner {
 public:
  enum class Engine { dictationModel, appleIntelligence };
  using Availability = CleanupAvailability;
  struct Result {
    std::string text;
    std::optional<std::string> fallbackReason;
    bool awaitingDownload = false;
  };
  static constexpr const char* unavailableReason = "No cleanup engine on this desktop yet";

  explicit TextCleaner(Settings& defaults);

  bool isEnabled() const { return isEnabled_; }
  void setIsEnabled(bool enabled);
  Engine engine() const { return engine_; }
  const Availability& availability() const { return availability_; }
  bool isAwaitingDownload() const { return isAwaitingDownload_; }
  CleanupBackend& backend() { return *backends_.at(engine_); }
  const CleanupBackend& backend() const { return *backends_.at(engine_); }

  void warmUp();
  void prepare();
  void shutdown();
  void clean(const std::string& text, const CleanupContext& context, const VocabularyMatcher& vocabulary,
             std::function<void(Result)> done);

  static std::string rawValue(Engine engine);
  static std::string displayName(Engine engine);

  std::function<void()> onDownloadStarted;
  std::function<void()> onDownloadedModelReady;
  std::function<void()> onChanged;

 private:
  void refreshAvailability();
  Settings& defaults_;
  bool isEnabled_ = true;
  Engine engine_ = Engine::dictationModel;
  Availability availability_ = Availability::unavailable("Checking…");
  bool isAwaitingDownload_ = false;
  std::map<Engine, std::unique_ptr<CleanupBackend>> backends_;
};

}  // namespace parlune
