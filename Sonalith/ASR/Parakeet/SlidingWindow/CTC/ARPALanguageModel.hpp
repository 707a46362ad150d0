#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>

namespace sonalith {

// A file that could not be opened for reading.
class ARPAError : public std::runtime_error {
 public:
  explicit ARPAError(const std::filesystem::path& path);  // "Cannot open ARPA file: <path>"
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Word unigrams and bigrams of an ARPA back-off file, in natural logarithms. Words are
// case-sensitive keys exactly as the file spells them; higher orders are not kept.
class ARPALanguageModel {
 public:
  struct Entry {
    float logProb = 0;
    float backoff = 0;
    bool operator==(const Entry&) const = default;
  };

  static constexpr float log10ToNat = 2.3025851f;
  // Already natural-log: never scaled by log10ToNat.
  static constexpr float unkLogProb = -23.026f;
  // Longer lines are skipped as malformed without being held whole.
  static constexpr size_t maxLineBytes = size_t(1) << 20;

  ARPALanguageModel() = default;

  // Streams the file in 64 KiB blocks up to "\end\" or its end. Malformed lines (a first field
  // that is no number, bytes that are not UTF-8, lines over maxLineBytes) are skipped with a
  // warning and reading goes on. Throws ARPAError when the file cannot be opened.
  static ARPALanguageModel load(const std::filesystem::path& path);

  // The bigram's log-probability when the pair is known; otherwise the previous word's
  // back-off plus the word's unigram (unkLogProb for an unknown word).
  float score(std::string_view word, std::optional<std::string_view> prev) const;

  // Looked up by string_view without building a key.
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
  };
  using Unigrams = std::unordered_map<std::string, Entry, WordHash, std::equal_to<>>;
  using Bigrams = std::unordered_map<std::string, Unigrams, WordHash, std::equal_to<>>;
  const Unigrams& unigrams() const { return unigrams_; }
  const Bigrams& bigrams() const { return bigrams_; }
  // Bytes of the longest word the model holds, in either place of a bigram or as a unigram: any
  // longer word is unknown to it and scores as every unknown word does.
  size_t longestWordBytes() const { return longestWordBytes_; }

 private:
  Unigrams unigrams_;
  Bigrams bigrams_;
  size_t longestWordBytes_ = 0;
};

}  // namespace sonalith
