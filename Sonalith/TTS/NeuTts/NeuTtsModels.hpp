#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "Sonalith/Download/DownloadTypes.hpp"

namespace platform {
class Model;
}

namespace sonalith {

class NeuTtsBpeTokenizer;

// The loaded NeuTTS set. Copies share the models and the tokenizer.
struct NeuTtsModels {
  std::shared_ptr<platform::Model> prefill;
  std::shared_ptr<platform::Model> decode;
  std::shared_ptr<platform::Model> codec;
  std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
  std::filesystem::path repoDir;

  // Finds the set in `directory` (defaultCacheRoot() when not given) + "neutts-2e" or downloads
  // it and any missing speaker reference, then loads the prefill (all compute units), the
  // decode (CPU and GPU) and the codec (CPU and neural engine) and the tokenizer. Errors pass
  // through as the layers below raise them.
  static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                           const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
};

}  // namespace sonalith
