#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Base/MappedFile.hpp"

namespace sonalith {

// A compiled MeCab-format dictionary read in place: "sys.dic", "unk.dic", "char.bin" and
// "matrix.bin" of one directory, each mapped read-only and checked once. Every lookup indexes the
// mapped bytes; nothing is parsed into tables. Immutable after construction.
class JapaneseMecabDictionary {
 public:
  struct Entry {
    int byteLength = 0;
    int leftID = 0;
    int rightID = 0;
    int cost = 0;
    int featureOffset = 0;
  };

  struct CharInfo {
    int typeMask = 0;
    int defaultType = 0;
    int length = 0;
    bool group = false;
    bool invoke = false;
  };

  // The first three comma-separated fields of a feature string; "*" or missing reads as empty.
  struct Feature {
    std::string leadField;
    std::string pron;
    std::string kana;
  };

  struct PrefixHit {
    std::int64_t value = 0;
    int length = 0;
  };

  // One lexicon file (system or unknown words): a double-array trie over UTF-8 keys, token
  // records and NUL-ended feature strings.
  class Lexicon {
   public:
    // Throws the file's read error or ZureriZizIduru::modelNotLoaded for a failed check.
    explicit Lexicon(const std::filesystem::path& url);

    std::vector<PrefixHit> commonPrefixSearch(std::span<const unsigned char> bytes, std::size_t from) const;
    std::vector<Entry> entries(std::span<const unsigned char> bytes, std::size_t from) const;
    std::vector<Entry> entries(std::string_view forExactKey) const;
    Feature feature(std::int64_t at) const;

    std::size_t dartsOffset = 0, dartsUnits = 0, tokensOffset = 0, tokenCount = 0, featuresOffset = 0,
                featuresLength = 0, leftSize = 0, rightSize = 0;

   private:
    MappedFile data_;
  };

  // Loads and checks the four files in order; the first failure propagates.
  explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

  CharInfo charInfo(char32_t scalar) const;
  std::string categoryName(int index) const;
  int connectionCost(int from, int to) const;

  const Lexicon& system() const { return *system_; }
  const Lexicon& unknown() const { return *unknown_; }
  const std::vector<std::string>& categoryNames() const { return categoryNames_; }
  std::size_t leftSize() const { return leftSize_; }
  std::size_t rightSize() const { return rightSize_; }

  // The checks the downloader runs on each Japanese asset; "sys.dic"/"unk.dic", "char.bin" and
  // "matrix.bin" by their format, any other asset only for being non-empty.
  static void validateAsset(std::string_view named, const std::filesystem::path& at);
  static void validateLexicon(std::span<const unsigned char> bytes, std::string_view name);
  static void validateCharCategories(std::span<const unsigned char> bytes);
  static void validateConnectionMatrix(std::span<const unsigned char> bytes);

 private:
  std::shared_ptr<const Lexicon> system_;
  std::shared_ptr<const Lexicon> unknown_;
  MappedFile charData_;
  std::vector<std::string> categoryNames_;
  std::size_t charMapOffset_ = 0;
  MappedFile matrix_;
  std::size_t leftSize_ = 0;
  std::size_t rightSize_ = 0;
};

}  // namespace sonalith
