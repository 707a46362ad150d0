#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonalith {

// The engine's phoneme vocabulary from "tokens.txt": one "token<TAB>id" per line. Immutable
// once read; any thread may use it.
class LuxTtsTokenizer {
 public:
  // Throws LuxTtsError::tokenizerFailed for an unreadable file, a malformed line (an identifier
  // outside the 32-bit range counts as malformed: the text encoder takes 32-bit tokens), a
  // duplicate token or a missing pad token "_".
  explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);

  // One identifier per Unicode scalar found in the vocabulary; the others are left out with
  // one warning listing them.
  std::vector<int32_t> tokenIds(std::string_view phonemes) const;
  // The identifiers of the tokens found, in order; the others are left out silently.
  std::vector<int32_t> tokenIds(const std::vector<std::string>& tokens) const;

  const std::unordered_map<std::string, int32_t>& tokenToId() const { return tokenToId_; }
  int32_t padId() const { return padId_; }
  size_t vocabSize() const { return tokenToId_.size(); }

 private:
  std::unordered_map<std::string, int32_t> tokenToId_;
  int32_t padId_ = 0;
};

}  // namespace sonalith
