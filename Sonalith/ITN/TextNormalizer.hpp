#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/TextNormalizer/LexicalTagger.hpp"
#include "Platform/TextNormalizer/TextNormalizerLibrary.hpp"
#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"

namespace sonalith {

// Spoken ⇄ written text through the text-normalizer library, with nine ambiguous English words
// ("period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent") kept as words
// where the tagger reads them as ordinary words ("a period of time"). Holds no mutable state;
// every operation may run on several threads at once. Nothing throws: a failed library call
// leaves the text as it was.
class TextNormalizer {
 public:
  // Our English library and the rule-based tagger.
  TextNormalizer();
  TextNormalizer(const PlatformTextNormalizerLibrary& library, std::shared_ptr<const platform::LexicalTagger> tagger);

  static TextNormalizer& shared();

  const bool isNativeAvailable = true;
  bool isTnAvailable() const { return true; }

  std::string normalize(std::string_view text) const;
  std::string normalizeSentence(std::string_view text) const;
  // 0 asks for the library's default span of 16 words.
  std::string normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const;
  std::string tnNormalize(std::string_view text) const;
  std::string tnNormalizeSentence(std::string_view text) const;
  // The result with its text normalized as a sentence; unchanged (metrics included) when the
  // library fails or changes nothing, else with no performance metrics.
  ASRResult normalize(const ASRResult& result) const;

  // The library's process-wide user rules, shared by every instance.
  void addRule(std::string_view spoken, std::string_view written) const;
  bool removeRule(std::string_view spoken) const;
  void clearRules() const;
  int64_t ruleCount() const;
  std::optional<std::string> version() const;

 private:
  struct Masked {
    std::string masked;
    std::map<char32_t, std::string> restore;
  };
  Masked maskAmbiguousWords(std::string_view text) const;
  std::optional<std::string> sentence(std::string_view text, std::optional<uint32_t> maxSpanTokens) const;
  std::optional<std::string> take(char* returned) const;

  const PlatformTextNormalizerLibrary* library_;
  std::shared_ptr<const platform::LexicalTagger> tagger_;
};

}  // namespace sonalith
