/*
 * Loads the cleanup model from a pinned store built over source with the registry's hub address,
 * on a single-threaded CPU runtime, leaving every other load argument defaulted.
 */
#include <filesystem>

#include "Parlune/Cleanup/DictationModelBackend.hpp"
#include "Parlune/Cleanup/PinnedModelStore.hpp"
#include "Platform/LanguageModel/CpuLanguageModelRuntime.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "tests/support/PinnedModelFiles.hpp"

namespace sonalith {
void loadCleanupEngine(const std::filesystem::path& source) {
  parlune::PinnedModelStore store(parlune::testing::pinnedModelOf(source, ModelRegistry::baseURL()));
  platform::CpuLanguageModelRuntime runtime({.threads = 1});
  parlune::DictationModelBackend::loadModel(store, runtime, {}, {}, {});
}

}  // namespace sonalith
