#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Sonalith/Download/DownloadTypes.hpp"
#include "Sonalith/TTS/NeuTts/NeuTtsPrompt.hpp"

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
  // Each speaker's "samples/<speaker>.json", read with the models.
  std::map<std::string, NeuTtsPrompt::SpeakerReference, std::less<>> references;
  std::filesystem::path repoDir;

  // Finds the set in `directory` (defaultCacheRoot() when not given) + "neutts-2e" or downloads
  // it and any missing speaker reference, then loads the prefill (all compute units), the
  // decode (CPU and GPU) and the codec (CPU and neural engine), the tokenizer and the speaker
  // references. A cached file that fails to load is fetched once more (ModelHub::loadWithRecovery);
  // download errors pass through as the layers below raise them.
  static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                           const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
};

}  // namespace sonalith
