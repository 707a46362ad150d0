#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

namespace platform {
class Model;
}

namespace sonalith {

class ChatterboxNanoTokenizer;

// One loaded Nano set, bound to the capacity that chose its flow and vocoder. Copies share the
// models and the read-only tables.
struct ChatterboxNanoModels {
  std::shared_ptr<platform::Model> prefill;
  std::shared_ptr<platform::Model> decode;
  std::shared_ptr<platform::Model> flow;
  std::shared_ptr<platform::Model> vocoder;
  ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
  std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables::Nano> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
  std::filesystem::path repoDir;

  // Finds the capacity's four bundles and the five plain files in `directory`
  // (defaultCacheRoot() when not given) + "chatterbox-nano", or downloads them, loads the models
  // (compute units CPU and GPU) and reads and checks the plain files; when they fail to read,
  // they are fetched again once (never offline or after a cancellation).
  static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory,
                                   ChatterboxNanoOutputCapacity capacity,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

  // The Nano tables and voice checks ("tables dimensions mismatch", "voice dimensions mismatch").
  static void validate(const ChatterboxTables::Nano& tables, const ChatterboxTables::Voice& voice);
};

}  // namespace sonalith
