#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/Chatterbox/Assets/ChatterboxTables.hpp"

namespace platform {
class Model;
}

namespace sonalith {

class ChatterboxTokenizer;

// One loaded multilingual model set. Copies share the models and the read-only tables.
struct ChatterboxModels {
  std::shared_ptr<platform::Model> prefill;
  std::shared_ptr<platform::Model> decode;
  std::shared_ptr<platform::Model> flow;
  std::shared_ptr<platform::Model> vocoder;
  std::shared_ptr<const ChatterboxTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
  std::filesystem::path repoDir;

  // Finds the set in `directory` (defaultCacheRoot() when not given) + "chatterbox-multilingual"
  // or downloads it, loads the four models (compute units CPU and GPU) and reads and checks the
  // three plain files; when they fail to read, they are fetched again once (never offline or
  // after a cancellation). Errors pass through as the layers below raise them.
  static ChatterboxModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
};

}  // namespace sonalith
