#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith {

// The Paraformer Large (Mandarin) set: preprocessor, encoder and decoder of one precision, the
// CIF weight model and the id → piece vocabulary. Copies share the loaded models.
struct ParaformerModels {
  std::shared_ptr<platform::Model> preprocessor;
  std::shared_ptr<platform::Model> encoder;
  std::shared_ptr<platform::Model> cifAlphas;
  std::shared_ptr<platform::Model> decoder;
  TokenPieces vocabulary;

  // The precision's four compiled models and "vocab.json".
  static std::set<std::string> requiredFiles(ParaformerPrecision precision);
  static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

  // Each model from its compiled bundle, or compiled from its package first; the preprocessor
  // on the processor only, the others on processor and neural engine. ASRError::processingFailed
  // names a model found in neither form, and a vocabulary of any other shape.
  static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision,
                               std::stop_token stop = {});

  // "<models folder>/paraformer-large-zh" with both precisions, from the hub unless complete
  // (always with `force`, after removing the folder).
  static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Downloads what is missing and loads, repairing the folder once when a load fails.
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
};

}  // namespace sonalith
