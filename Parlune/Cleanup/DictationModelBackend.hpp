#pragma once

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "Parlune/Cleanup/CleanupBackend.hpp"
#include "Parlune/Cleanup/CleanupModelStore.hpp"
#include "Parlune/Shared/Log.hpp"

namespace platform {
class LanguageModelRuntime;
class ModelContainer;
}  // namespace platform

namespace parlune {

// The cleanup engine that runs the Tesselor model on this computer: the store downloads and
// verifies the folder, the language-model runtime loads it, and each chunk is rewritten by
// greedy generation. Main thread only. Downloading, loading, counting and generating run on pool
// threads; their results come back to the main thread, where every field lives.
class DictationModelBackend final : public QObject, public CleanupBackend {
  Q_OBJECT
 public:
  class BackendError : public std::runtime_error {
   public:
    enum class Kind { notReady, notPublished, cutOff };
    // The message itself (the engine's availability, or "Tesselor isn't loaded").
    static BackendError notReady(const std::string& message);
    // "Tesselor isn't available in this build yet"
    static BackendError notPublished();
    // The answer reached its token limit before the model ended it, so it is not trusted.
    static BackendError cutOff();
    Kind kind() const { return kind_; }

   private:
    BackendError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind_;
  };

  static constexpr int chunkBudget = 400;
  // Freed scratch memory kept beside the model, set before each load.
  static constexpr std::size_t cacheLimit = std::size_t{64} << 20;

  DictationModelBackend(std::shared_ptr<platform::LanguageModelRuntime> runtime,
                        std::shared_ptr<CleanupModelStore> store, QObject* parent = nullptr);
  ~DictationModelBackend() override;

  const LocalModelState& state() const { return state_; }

  // The store's copy (the one on disk, else a verified download) loaded through the shared
  // load road: a load that fails removes what fails its pin, fetches it once and loads again;
  // what still fails is the road's ModelLoadError. `loading` runs before each load. Blocks.
  static std::shared_ptr<platform::ModelContainer> loadModel(CleanupModelStore& store,
                                                             platform::LanguageModelRuntime& runtime,
                                                             const CleanupModelStore::Progress& progress,
                                                             const std::function<void()>& loading,
                                                             std::stop_token stop);

  std::optional<LocalModelState> modelState() const override { return state_; }
  std::optional<int64_t> downloadSize() const override;
  bool isDownloaded() const override;
  bool isModelObtainable() const override;
  CleanupAvailability availability() const override;
  void warmUp() override;
  void shutdown() override;
  void chunks(const std::string& text, const std::string& instructions, ChunksCompletion done) override;
  void clean(const std::string& chunk, const std::string& instructions, const CleanupContext& context,
             CleanCompletion done) override;

 signals:
  void stateChanged();

 private:
  struct LoadTask;

  // What a warm-up's reports and results do on the main thread; a stale one does nothing.
  bool isCurrent(uint64_t generation) const;
  void handleProgress(uint64_t generation, double fraction);
  void folderReady(uint64_t generation);
  void loaded(uint64_t generation, std::shared_ptr<platform::ModelContainer> container);
  void loadFailed(uint64_t generation, std::exception_ptr error);
  void setState(LocalModelState state);
  void notify();

  std::shared_ptr<platform::LanguageModelRuntime> runtime_;
  std::shared_ptr<CleanupModelStore> store_;
  LocalModelState state_;
  // Shared with running generations, which keep it alive after shutdown.
  std::shared_ptr<platform::ModelContainer> container_;
  std::shared_ptr<LoadTask> loadTask_;
  // Every warm-up takes the next number; a task whose number is not the current one is stale.
  uint64_t loadGeneration_ = 0;
  // Stops the generations of the model that is loaded now; replaced at every shutdown.
  std::stop_source generationStop_;
  Logger logger_{"DictationModel"};
};

}  // namespace parlune
