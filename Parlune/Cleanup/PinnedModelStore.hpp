/*
 * Adapts a PinnedModel to the CleanupModelStore interface by forwarding each call, copying folder
 * and checkedBySize from PinnedModel::Copy into the store's own Copy. The model is held const, so
 * the revision and file table never change after construction.
 */
#pragma once

#include "Parlune/Cleanup/CleanupModelStore.hpp"
#include "Parlune/Cleanup/PinnedModel.hpp"

namespace parlune {

// The local cleanup engine's store in the application: a pinned model kept verified on disk.
class PinnedModelStore final : public CleanupModelStore {
 public:
  explicit PinnedModelStore(PinnedModel model) : model_(std::move(model)) {}

  // An empty revision reads as not published.
  bool isPublished() const override { return !model_.revision.empty(); }
  // Can throw std::overflow_error when the listed sizes do not fit.
  int64_t downloadSize() const override { return model_.totalSize(); }
  bool isDownloaded() const override { return model_.isDownloaded(); }
  Copy ensureDownloaded(const Progress& progress, std::stop_token stop) override {
    const auto copy = model_.ensureDownloaded(progress, std::move(stop));
    return {copy.folder, copy.checkedBySize};
  }
  // Throws filesystem_error when there is no data folder.
  std::filesystem::path modelFolder() const override { return model_.folderPath(); }
  std::string repository() const override { return model_.repository; }
  std::optional<Copy> copyOnDisk() const override {
    const auto copy = model_.copyOnDisk();
    if (!copy) return std::nullopt;
    return Copy{copy->folder, copy->checkedBySize};
  }
  std::vector<std::string> removeUnverified(std::stop_token stop) override { return model_.removeUnverified(stop); }

 private:
  const PinnedModel model_;
};

}  // namespace parlune
