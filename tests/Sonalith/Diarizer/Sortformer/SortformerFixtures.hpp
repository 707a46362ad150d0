/*
 * Declares the Sortformer test fixtures. The path helpers point into the generated test-data tree.
 * The factories return loaded models, a streaming diarizer or an offline diarizer, each with a
 * default configuration, so most tests call them without arguments.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace parlune::testing {

// The generated models of tools/make_sortformer_models.py.
std::filesystem::path sortformerRoot();
std::filesystem::path sortformerHubRoot();  // the "diar-streaming-sortformer-coreml" tree
std::filesystem::path sortformerBundle(const std::string& name);  // in the hub tree's v3/fp16
std::filesystem::path sortformerVariant(const std::string& name);

// The bundle is either a bundle name in the hub tree or a path containing a slash, taken relative
// to the root.
sonalith::SortformerModels sortformerModels(const std::string& bundle = "Sortformer_v2.1",
                                            const sonalith::SortformerConfig& config = sonalith::SortformerConfig::defaults());
// Chooses its bundle from the configuration's variant.
std::unique_ptr<sonalith::SortformerDiarizer> sortformerDiarizer(
    const sonalith::SortformerConfig& config = sonalith::SortformerConfig::defaults());
// Loads the offline bundle from the hub tree with CPU-only units.
std::unique_ptr<sonalith::OfflineSortformerDiarizer> offlineDiarizer(
    const sonalith::OfflineSortformerConfig& config = sonalith::OfflineSortformerConfig::offlineV2_1());

}  // namespace parlune::testing
