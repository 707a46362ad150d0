#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonalith {

class MandarinG2pwModel;

// Mandarin text to the Kokoro Mandarin phoneme string: numbers rewritten, then per position the
// custom lexicon, dictionary phrases, segmented runs read character by character (a polyphonic
// character alone resolved by the polyphone model), with erhua and tone sandhi inside each run of
// syllables. The segmenter, the polyphone model and the lexicon are optional. A value: copies
// share the read-only dictionary, segmenter and model.
class MandarinG2P {
 public:
  struct Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind = Kind::literal;
    std::vector<std::string> readings;  // pinyin: tone-mark syllables
    int hanziCount = 0;                 // pinyin: the Han characters they cover
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables
    std::string text;                   // punctuation, literal, bopomofoOverride; pinyin, syllables: the characters

    bool operator==(const Segment&) const = default;
  };
  struct PolyphoneTarget {
    size_t segmentIdx = 0;  // the one-character pinyin segment holding its dictionary reading
    int charPos = 0;        // its index in the normalized text's characters
    bool operator==(const PolyphoneTarget&) const = default;
  };
  struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
  };

  MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
              std::shared_ptr<const MandarinG2pwModel> g2pw);
  MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon);

  const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
  void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

  // Throws ZureriZizIduru::inputProcessingFailed for text that is empty once normalized, or
  // that gives no phonemes. A failing polyphone model only costs its choices (one warning).
  std::string phonemize(std::string_view text) const;

  // Whether some scalar is a Han ideograph (the CJK blocks and U+3007).
  static bool looksLikeHanzi(std::string_view text);

  SegmentResult segment(const std::vector<std::string>& chars) const;
  // Full-width punctuation to ASCII, corner brackets to curly quotes, whitespace runs to one
  // space, trimmed.
  static std::string normalizeText(std::string_view text);

 private:
  std::shared_ptr<const MandarinPinyinDict> dict_;
  std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
  std::shared_ptr<const MandarinG2pwModel> g2pw_;
  MandarinCustomLexicon customLexicon_;
};

}  // namespace sonalith
