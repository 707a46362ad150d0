#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "Base/CancellationError.hpp"

namespace sonalith {

// The CTC model's tokenizer: the BPE encoding of its "tokenizer.json", with and without a
// leading word-boundary mark. Immutable; share it freely.
class CtcTokenizer {
 public:
  class Error : public std::runtime_error, public ErrorLink {
   public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    static Error initializationFailed(std::exception_ptr underlying);
    static Error applicationSupportNotFound();
    Kind kind() const { return kind_; }
    std::exception_ptr underlying() const override { return underlying_; }

   private:
    Error(Kind kind, const std::string& message, std::exception_ptr underlying = nullptr)
        : std::runtime_error(message), kind_(kind), underlying_(std::move(underlying)) {}
    Kind kind_;
    std::exception_ptr underlying_;
  };

  // The 110M model's default folder.
  static CtcTokenizer load();
  static CtcTokenizer load(const std::filesystem::path& folder);

  std::vector<int64_t> encode(std::string_view text) const;
  std::vector<int64_t> encodeWithoutBoundary(std::string_view text) const;
  // Both encodings, the marked one first; one list when they agree.
  std::vector<std::vector<int64_t>> encodeVariants(std::string_view text) const;

  const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

 private:
  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpe) : bpeTokenizer_(std::move(bpe)) {}
  static std::filesystem::path getCtcModelDirectory();

  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonalith
