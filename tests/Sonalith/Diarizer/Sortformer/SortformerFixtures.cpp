/*
 * Test helpers that find the generated model tree under the test-data directory and build loaded
 * models and diarizers from it, all pinned to CPU-only compute units. The path helpers nest: the
 * hub root sits under the root, and bundles sit in the hub's v3/fp16 folder. The model and
 * diarizer factories load through these paths, so the tests read local files.
 */
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"

namespace parlune::testing {

std::filesystem::path sortformerRoot() { return std::filesystem::path(PARLUNE_TESTDATA_DIR) / "sortformer"; }

std::filesystem::path sortformerHubRoot() { return sortformerRoot() / "diar-streaming-sortformer-coreml"; }

std::filesystem::path sortformerBundle(const std::string& name) {
  return sortformerHubRoot() / "v3" / "fp16" / (name + ".mlmodelc");
}

std::filesystem::path sortformerVariant(const std::string& name) { return sortformerRoot() / "variants" / name; }

sonalith::SortformerModels sortformerModels(const std::string& bundle, const sonalith::SortformerConfig& config) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  // A name without a slash is a bundle name looked up in the hub tree. A name with one, such as
  // "variants/PlainNames.mlmodelc", is taken relative to the root.
  auto path = bundle.find('/') == std::string::npos ? sortformerBundle(bundle) : sortformerRoot() / bundle;
  return sonalith::SortformerModels(config, platform::Model::load(path, configuration), 0);
}

std::unique_ptr<sonalith::SortformerDiarizer> sortformerDiarizer(const sonalith::SortformerConfig& config) {
  auto d = std::make_unique<sonalith::SortformerDiarizer>(config);
  using V = sonalith::ModelNames::Sortformer::Variant;
  // Both high-context variants share the high bundle. Every other variant, and an empty variant,
  // falls back to the default bundle.
  const bool high = config.modelVariant == V::highContextV2 || config.modelVariant == V::highContextV2_1;
  d->initialize(sortformerModels(high ? "SortformerNvidiaHigh_v2.1" : "Sortformer_v2.1", config));
  return d;
}

std::unique_ptr<sonalith::OfflineSortformerDiarizer> offlineDiarizer(const sonalith::OfflineSortformerConfig& config) {
  auto d = std::make_unique<sonalith::OfflineSortformerDiarizer>(config);
  d->initialize(sortformerBundle("SortformerOffline_v2.1"), platform::ComputeUnits::cpuOnly);
  return d;
}

}  // namespace parlune::testing
