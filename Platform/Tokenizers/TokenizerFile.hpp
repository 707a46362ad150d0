#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Tokenizers/BpeModel.hpp"
#include "Platform/Tokenizers/SplitPattern.hpp"

namespace platform {

struct AddedToken {
  std::string content;
  int32_t id = 0;
  bool special = false;
  bool singleWord = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
};

enum class NormalForm { nfc, nfkc };

struct PreTokenizerStep {
  enum class Kind { split, byteLevel } kind = Kind::split;
  std::shared_ptr<const SplitPattern> pattern;  // the Split pattern, or the built-in one of ByteLevel with use_regex
  bool addPrefixSpace = false;
};

// A piece of TemplateProcessing's "single" template: the sequence itself, or fixed ids.
struct TemplatePiece {
  bool sequence = false;
  std::vector<int32_t> ids;
};

// What tokenizer.json describes, in the parts this library implements.
struct TokenizerFile {
  std::vector<AddedToken> addedTokens;
  std::vector<NormalForm> normalizers;
  std::vector<PreTokenizerStep> preTokenizers;
  std::optional<std::vector<TemplatePiece>> postTemplate;  // absent: nothing is added
  std::unique_ptr<BpeModel> model;
  std::optional<std::string> modelUnknownToken;
};

inline constexpr std::uintmax_t kTokenizerJsonLimit = 64ull << 20;
inline constexpr int32_t kIdLimit = 1 << 24;
// Real files hold a handful of each; the caps keep a file within the size cap from being built into
// gigabytes. Normalizers, pre-tokenizers and template pieces are counted through every nested
// Sequence, the template's special-token ids over all its special tokens.
inline constexpr std::size_t kAddedTokenLimit = 1'000'000;
inline constexpr std::size_t kTokenizerStepLimit = 1024;
inline constexpr std::size_t kTemplateIdLimit = 65536;
inline constexpr std::size_t kTokenizerMemberLimit = 256;  // keys of one object that is read

// Reads and checks tokenizer.json text. Throws TokenizerError: invalidFile, unsupported.
TokenizerFile parseTokenizerJson(std::string_view text, bool strict);

// The whole file, or nothing when it does not exist. Throws TokenizerError::invalidFile when it is
// larger than `limit`, not a regular file (a FIFO is refused without waiting on it) or cannot be read.
std::optional<std::string> readFileCapped(const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace platform
