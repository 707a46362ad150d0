#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith {

// The SenseVoice Small set: feature preprocessor, CTC encoder of one precision and the
// id → piece vocabulary. Copies share the loaded models.
struct SenseVoiceModels {
  std::shared_ptr<platform::Model> preprocessor;
  std::shared_ptr<platform::Model> encoder;
  TokenPieces vocabulary;

  // The preprocessor, the precision's compiled encoder and "vocab.json".
  static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
  static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

  // Each model from its compiled bundle, or compiled from its package first; the preprocessor
  // on the processor only, the encoder on processor and neural engine (all units for fp32).
  // ASRError::processingFailed names a model found in neither form.
  static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                               std::stop_token stop = {});
  // "vocab.json" as an array of pieces (id = position) or an object of decimal ids; any other
  // content is ASRError::processingFailed.
  static TokenPieces loadVocabulary(const std::filesystem::path& folder);

  // "<models folder>/sensevoice-small", from the hub unless complete (always with `force`,
  // after removing the folder). Only the package's models folder is used; without one this
  // throws ASRError::processingFailed.
  static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Downloads what is missing and loads, repairing the folder once when a load fails.
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                          const DownloadProgressHandler& progressHandler = {},
                                          std::stop_token stop = {});
};

}  // namespace sonalith
