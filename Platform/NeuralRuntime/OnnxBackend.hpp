#pragma once

#include <filesystem>
#include <memory>

#include "Platform/NeuralRuntime/ModelBackend.hpp"

namespace platform {

// Runs one function of a bundle with ONNX Runtime on the CPU, on `intraOpThreads` threads
// per prediction. The network is checked against the manifest when made:
// ModelError::corruptBundle on any disagreement.
std::unique_ptr<ModelBackend> makeOnnxBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
                                              const BundleManifest::Function& function, int intraOpThreads);

// Ready-made session options of the layer (also used by the benchmark's direct calls).
struct OrtSessionSettings {
  static int intraOpThreads();
};

}  // namespace platform
