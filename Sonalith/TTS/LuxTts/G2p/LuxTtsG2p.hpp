#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonalith {

// The LuxTTS English grapheme-to-phoneme converter: lexicon and phrase lookup, homographs by
// word-class expectations, and spelling or splitting of unlisted words. Immutable once built;
// any number of threads may use it.
class LuxTtsG2p {
 public:
  // Inflated lexicons beyond this are refused (the real one is about a tenth of it).
  static constexpr size_t kMaxLexiconBytes = size_t(64) << 20;

  // Views into the inflated lexicon, which the converter keeps (copies share it).
  struct Row {
    std::string_view mid;
    std::optional<std::string_view> final, unstr, vowel, pause, start, rvar;
  };
  struct PhraseEntry {
    std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
    bool atEndOnly = false;
  };
  struct RawToken {
    std::string text;
    size_t start = 0, end = 0;  // in Unicode scalars
  };
  struct Item {
    enum class Kind { word, hyph, literal } kind = Kind::word;
    std::string text;                // word text, or the literal phoneme string
    std::vector<std::string> parts;  // hyph
  };

  // From the package's resources "luxtts_en_us_lexicon.tsv.zz" and "luxtts_en_us_g2p_aux.json".
  LuxTtsG2p();
  LuxTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

  const Row* lookup(std::string_view word) const;

  std::string phonemize(std::string_view text) const;
  std::string phonemizeNormalized(std::string_view text) const;
  static std::vector<RawToken> rawTokens(std::string_view text);

  std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                           const std::vector<bool>& breakBefore) const;

  std::string oovPron(std::string_view word) const;
  std::string spellLetters(std::string_view word) const;
  static std::string letterNameWithStress(std::string_view name, std::string_view mark);
  static std::string suffixS(std::string_view pron);
  static std::vector<std::string> camelParts(std::string_view word);

  size_t entryCount() const { return rows_.size(); }
  size_t maxPhraseLength() const { return maxPhraseLength_; }
  const PhraseEntry* phrase(const std::string& key) const;

 private:
  struct Chosen {
    std::string text;
    bool unstressed = false;
  };
  Chosen selectWord(const std::string& w, const std::optional<std::string>& flag, bool atEnd, bool atStart,
                    std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool stressedAfter) const;
  Chosen fromRow(const Row& row, bool atEnd, bool atStart, std::optional<char32_t> next, bool nextIsBreak,
                 bool stressedAfter, bool useStart) const;
  std::string selectHyph(const std::vector<std::string>& parts, bool atEnd, bool atStart,
                         std::optional<char32_t> nextFirstPhone, bool nextIsBreak, bool stressedAfter) const;
  bool spelledAsCapitals(const std::string& w) const;
  void loadLexicon(const std::filesystem::path& path);
  void loadAux(const std::filesystem::path& path);

  std::shared_ptr<const std::string> lexiconText_;
  // The lexicon: an open-addressing index (0 = empty, else row + 1) over parallel keys and rows,
  // so building it allocates a few arrays rather than one node per word.
  std::vector<std::string_view> keys_;
  std::vector<Row> rows_;
  std::vector<uint32_t> slots_;
  void insertEntry(std::string_view key, Row row);
  const Row* findEntry(std::string_view key) const;
  std::unordered_map<std::string, PhraseEntry> phrases_;
  size_t maxPhraseLength_ = 1;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> homographs_;
  std::unordered_set<std::string> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
  std::unordered_map<std::string, std::string> letters_;
};

}  // namespace sonalith
