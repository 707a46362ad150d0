#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"

namespace sonalith {

// The Canary encoder-decoder set of one precision: preprocessor, encoder, decoder, projection
// and the id → piece vocabulary. Copies share the loaded models, which are only read.
struct CanaryModels {
  std::shared_ptr<platform::Model> preprocessor;
  std::shared_ptr<platform::Model> encoder;
  std::shared_ptr<platform::Model> decoder;
  std::shared_ptr<platform::Model> projection;
  std::shared_ptr<const Tokenizer> tokenizer;

  // The five files of the precision, as the catalogue lists them.
  static std::set<std::string> requiredFiles(CanaryPrecision precision);
  // Every required file is there and complete: a download cut off inside a model folder
  // counts as missing, so the next download resumes it.
  static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

  // "<models folder>/canary-1b-v2", from the hub unless complete (always with `force`, after
  // removing the folder). Only the package's models folder is used; without one this throws
  // ASRError::processingFailed.
  static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Each model from its compiled bundle, or compiled from its package first; the preprocessor
  // on the processor only, encoder and decoder on processor and neural engine (processor only
  // for int8), the projection on processor and neural engine. ASRError::processingFailed
  // "Canary model not found: <name>" for a model found in neither form; the tokenizer's errors
  // pass through.
  static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision, std::stop_token stop = {});
  // Downloads what is missing, then loads; a failed load is thrown unchanged.
  static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {},
                                      std::stop_token stop = {});
};

}  // namespace sonalith
