#pragma once

#include <QObject>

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

// The front of text cleanup: the two cleanup settings, one engine per engine kind, and what the
// application shows about cleanup (can the current engine clean, how far its model download
// is, whether a dictation waits for it). Main thread; each property's signal fires only when
// its value changes.
class TextCleaner : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
  Q_PROPERTY(bool isAwaitingDownload READ isAwaitingDownload NOTIFY isAwaitingDownloadChanged)

 public:
  enum class Engine { dictationModel, appleIntelligence };
  using Availability = CleanupAvailability;
  using Backends = std::map<Engine, std::unique_ptr<CleanupBackend>>;
  struct Result {
    std::string text;
    // Why some or all of the text is raw; nothing when cleanup ran and no chunk failed.
    std::optional<std::string> fallbackReason;
    // Cleanup was skipped while the model download is awaited.
    bool awaitingDownload = false;
  };

  // An engine gave nothing back for a chunk that has words in it; the chunk stays raw.
  static constexpr const char* emptyAnswerReason = "cleanup returned no text";

  // Reads the settings (migrating them once) and builds the engines.
  explicit TextCleaner(Settings& defaults, QObject* parent = nullptr);
  // The same with engines of the caller's: one for every kind.
  TextCleaner(Settings& defaults, Backends backends, QObject* parent = nullptr);
  // The application's engines: the downloaded model and, where the system has none, its stand-in.
  static Backends makeBackends();
  // `backends` holds an engine for every kind; the settings are only written, on assignments.
  TextCleaner(Settings& defaults, bool isEnabled, Engine engine, Backends backends, QObject* parent = nullptr);
  ~TextCleaner() override;

  bool isEnabled() const { return isEnabled_; }
  // Every assignment, also of the current value, stores it, shuts every engine down, refreshes
  // and warms the current engine up.
  void setIsEnabled(bool enabled);
  Engine engine() const { return engine_; }
  void setEngine(Engine engine);
  const Availability& availability() const { return availability_; }
  // While the current engine downloads: the fraction done, rounded down to hundredths.
  std::optional<double> downloadProgress() const { return downloadProgress_; }
  bool isAwaitingDownload() const { return isAwaitingDownload_; }

  // The current engine.
  CleanupBackend& backend() { return *backends_.at(engine_); }
  const CleanupBackend& backend() const { return *backends_.at(engine_); }

  // Recomputes availability, progress and the waiting flag from the current engine.
  void refreshAvailability();
  void warmUp();
  void prepare();
  // Every engine, whatever the settings.
  void shutdown();
  // Cleans a transcript chunk by chunk with the engine current at the start; `done` gets the
  // outcome on the main thread, with the raw text and a reason wherever cleanup could not run.
  void clean(const std::string& transcript, const CleanupContext& context, const VocabularyMatcher& vocabulary,
             std::function<void(Result)> done);

  // Cleaned pieces as one text, in the way the destination's format wants.
  static std::string join(const std::vector<std::string>& pieces, const CleanupContext& context);
  // The engines offered on this system, in order.
  static std::vector<Engine> supported();
  static std::string rawValue(Engine engine);
  static std::string displayName(Engine engine);

  // Set by the controller: a download starts to be awaited; the awaited model is ready.
  std::function<void()> onDownloadStarted;
  std::function<void()> onDownloadedModelReady;

 signals:
  void isEnabledChanged();
  void engineChanged();
  void availabilityChanged();
  void downloadProgressChanged();
  void isAwaitingDownloadChanged();

 private:
  struct Saved {
    bool isEnabled;
    Engine engine;
  };
  struct Run;

  TextCleaner(Settings& defaults, Saved saved, Backends backends, QObject* parent);
  static Saved readSettings(Settings& defaults);
  void settingChanged();
  void cleanNext(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run);

  Settings& defaults_;
  bool isEnabled_ = true;
  Engine engine_ = Engine::dictationModel;
  Availability availability_ = Availability::unavailable("Checking…");
  std::optional<double> downloadProgress_;
  bool isAwaitingDownload_ = false;
  Backends backends_;
};

}  // namespace parlune
