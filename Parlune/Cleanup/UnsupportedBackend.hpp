#pragma once

#include <string>

#include "Parlune/Cleanup/CleanupBackend.hpp"

namespace parlune {

// Holds the place of an engine this system cannot run: never available, and text passes through
// it unchanged. Main thread.
class UnsupportedBackend final : public CleanupBackend {
 public:
  explicit UnsupportedBackend(std::string reason);

  std::optional<LocalModelState> modelState() const override { return std::nullopt; }
  std::optional<int64_t> downloadSize() const override { return std::nullopt; }
  bool isDownloaded() const override { return true; }
  CleanupAvailability availability() const override { return CleanupAvailability::unavailable(reason_); }
  void warmUp() override {}
  void prepare(const std::string&) override {}
  void shutdown() override {}
  void chunks(const std::string& text, const std::string& instructions, ChunksCompletion done) override;
  void clean(const std::string& chunk, const std::string& instructions, const CleanupContext& context,
             CleanCompletion done) override;

  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace parlune
