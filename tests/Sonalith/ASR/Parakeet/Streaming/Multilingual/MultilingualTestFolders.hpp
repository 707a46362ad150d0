#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace sonalith::testing {

// The generated multilingual networks (tools/make_multilingual_models.py), one bundle and one
// package per network, from which tests put model folders together.
inline std::filesystem::path multilingualDir() { return parlune::testing::testDataDir() / "multilingual"; }
inline std::filesystem::path multilingualAssets() { return multilingualDir() / "assets"; }

// Copies an asset ("decoder.mlmodelc", "encoder_stateful.mlpackage", "tokenizer.json") into
// `folder`, under `as` when given.
inline void addAsset(const std::filesystem::path& folder, const std::string& asset, const std::string& as = "") {
  std::filesystem::create_directories(folder);
  std::filesystem::copy(multilingualAssets() / asset, folder / (as.empty() ? asset : as),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// A model folder with the 1120 ms metadata, the vocabulary and the given assets.
inline std::filesystem::path modelFolder(const std::filesystem::path& folder, const std::vector<std::string>& assets) {
  addAsset(folder, "metadata.json");
  addAsset(folder, "tokenizer.json");
  for (const auto& a : assets) {
    // "encoder_stateful.mlmodelc" goes in as the encoder.
    if (a.starts_with("encoder_stateful"))
      addAsset(folder, a, "encoder" + std::filesystem::path(a).extension().string());
    else
      addAsset(folder, a);
  }
  return folder;
}

// The same with the compiled encoder added, unless an encoder is named.
inline std::filesystem::path encoderFolder(const std::filesystem::path& folder, std::vector<std::string> assets) {
  bool named = false;
  for (const auto& a : assets) named = named || a.starts_with("encoder");
  if (!named) assets.insert(assets.begin(), "encoder.mlmodelc");
  return modelFolder(folder, assets);
}

}  // namespace sonalith::testing
