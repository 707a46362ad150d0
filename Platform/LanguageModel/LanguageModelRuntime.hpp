#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "Platform/LanguageModel/LanguageModelTokenizer.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"

namespace platform {

// Loads decoder language models from a local folder (config.json, safetensors weights) and
// keeps the scratch memory of their generations.
class LanguageModelRuntime {
 public:
  virtual ~LanguageModelRuntime() = default;

  // Reads config.json to choose the architecture, loads and checks the weights and asks
  // `tokenizerLoader` for the tokenizer of the folder. Throws LanguageModelError (cancelled when
  // `stop` is triggered); the loader's failures pass through unchanged.
  virtual std::shared_ptr<ModelContainer> loadModel(const std::filesystem::path& folder,
                                                    LanguageModelTokenizerLoader& tokenizerLoader,
                                                    std::stop_token stop = {}) = 0;

  // Upper bound on freed scratch memory kept for reuse; more is returned to the system.
  virtual void setCacheLimit(std::size_t bytes) = 0;
};

}  // namespace platform
