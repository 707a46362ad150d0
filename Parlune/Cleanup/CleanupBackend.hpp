#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Parlune/Cleanup/CleanupAvailability.hpp"
#include "Parlune/Cleanup/LocalModelState.hpp"

namespace parlune {

struct CleanupContext;

// One cleanup engine, as the text cleaner, the controller and the model rows see it. Engines
// live on the main thread and are called there; long work (downloads, loading, generation) goes
// through runInBackground (Parlune/Shared/Background.hpp) and comes back to the main thread.
// The completion of an asynchronous operation is called exactly once, on the main thread, and
// may be called before the operation returns. While one waits, other calls into the same engine
// can arrive (a settings change shuts every engine down in the middle of a rewrite).
class CleanupBackend {
 public:
  // The rewritten chunk, trimmed; or why the rewrite failed.
  using CleanAnswer = std::variant<std::string, std::exception_ptr>;
  using ChunksCompletion = std::function<void(std::vector<std::string> chunks)>;
  using CleanCompletion = std::function<void(CleanAnswer answer)>;

  CleanupBackend() = default;
  CleanupBackend(const CleanupBackend&) = delete;
  CleanupBackend& operator=(const CleanupBackend&) = delete;
  virtual ~CleanupBackend() = default;

  // The state of the engine's own model; nothing for an engine without one to download.
  virtual std::optional<LocalModelState> modelState() const = 0;
  // Bytes to download for the model; nothing when there is nothing to download.
  virtual std::optional<int64_t> downloadSize() const = 0;
  // The model is on disk (true when the engine needs none).
  virtual bool isDownloaded() const = 0;
  // False when this build has no way to get the engine's model: then the engine stays
  // unavailable, and there is nothing to download or wait for.
  virtual bool isModelObtainable() const { return true; }
  // Set by the text cleaner; the engine calls it after its modelState changed.
  std::function<void()> onStateChange;
  // Whether the engine can clean now.
  virtual CleanupAvailability availability() const = 0;
  // Starts getting ready (download, load) without waiting.
  virtual void warmUp() = 0;
  // Gets ready for one dictation about to be cleaned with these instructions. By default the
  // instructions are ignored and the engine warms up.
  virtual void prepare(const std::string& instructions);
  // Drops what prepare made; by default there is nothing to drop.
  virtual void discardPrepared() {}
  // Releases the model and stops any work.
  virtual void shutdown() = 0;
  // Splits a transcript into pieces that each fit the engine's input budget. Cannot fail.
  virtual void chunks(const std::string& text, const std::string& instructions, ChunksCompletion done) = 0;
  // Rewrites one piece.
  virtual void clean(const std::string& chunk, const std::string& instructions, const CleanupContext& context,
                     CleanCompletion done) = 0;
};

inline void CleanupBackend::prepare(const std::string&) { warmUp(); }

}  // namespace parlune
