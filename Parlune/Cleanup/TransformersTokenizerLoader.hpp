#pragma once

#include <filesystem>
#include <memory>

#include "Platform/LanguageModel/LanguageModelTokenizer.hpp"

namespace parlune {

// The tokenizer the language-model runtime asks for: built by the tokenizer library from the
// model folder and adapted to the runtime's interface. Immutable; usable from any thread.
class TransformersTokenizerLoader final : public platform::LanguageModelTokenizerLoader {
 public:
  explicit TransformersTokenizerLoader(bool strict = false) : strict(strict) {}

  // The library's failures pass on unchanged.
  std::shared_ptr<platform::LanguageModelTokenizer> load(const std::filesystem::path& folder) override;

  const bool strict;
};

}  // namespace parlune
