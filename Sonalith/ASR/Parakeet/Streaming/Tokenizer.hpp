#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace sonalith {

// Token ids to text for the streaming recognizers, from a vocabulary file: a JSON object whose
// member names are token ids in decimal and whose values are pieces ("▁" marks a word start).
// Immutable once made, so one instance may be shared between threads.
class Tokenizer {
 public:
  // Throws JsonFileError when the file cannot be read or is not JSON, and std::runtime_error
  // when the top level is not an object of strings.
  explicit Tokenizer(const std::filesystem::path& vocabPath);
  // From an already parsed table (tests, callers that hold the pieces).
  explicit Tokenizer(std::map<int64_t, std::string> idToToken);

  // Known pieces joined, every "▁" made a space, horizontal white space trimmed at both ends.
  std::string decode(std::span<const int64_t> ids) const;
  // The same in two steps, for a text that grows token by token: appends the pieces with their
  // marks made spaces, untrimmed; `trimmed` of the whole equals decode of all ids.
  void appendDecoded(std::string& spaced, std::span<const int64_t> ids) const;
  static std::string trimmed(std::string_view spaced);
  std::optional<std::string> piece(int64_t id) const;
  std::optional<std::string> rawToken(int64_t id) const { return piece(id); }
  const std::map<int64_t, std::string>& vocabulary() const { return idToToken_; }

  // A member name as a token id: an optional sign and decimal digits that fit 64 bits.
  static std::optional<int64_t> parseId(std::string_view name);

 private:
  std::map<int64_t, std::string> idToToken_;
};

}  // namespace sonalith
