/*
 * Turns Mandarin text into the Kokoro phoneme string in two passes. phonemize rewrites numbers,
 * normalizes punctuation and whitespace and splits the result into grapheme clusters. A Segmenter
 * then walks those clusters left to right, emitting, in priority order, ASCII literals or
 * punctuation, the custom lexicon's longest match, the longest dictionary phrase, and otherwise a
 * run of Han characters that flushHanziRun splits into words and reads. An optional polyphone
 * model may then replace single-character targets by their segment index, so segments must not be
 * reordered in between. Last, consecutive syllable-bearing segments are buffered in Pending and
 * flushed through erhua, tone sandhi and symbol encoding whenever a text segment or the end
 * arrives.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <unordered_map>

#include "Base/AppLogger.hpp"
#include "Base/ErrorDescription.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/Core/ZureriZizIduru.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace sonalith {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;
using Segment = MandarinG2P::Segment;

const AppLogger& logger() {
  static const AppLogger log("MandarinG2P");
  return log;
}

Segment literalSegment(std::string text) {
  Segment s;
  s.kind = Segment::Kind::literal;
  s.text = std::move(text);
  return s;
}

Segment pinyinSegment(std::vector<std::string> readings, int hanziCount, std::string characters) {
  Segment s;
  s.kind = Segment::Kind::pinyin;
  s.readings = std::move(readings);
  s.hanziCount = hanziCount;
  s.text = std::move(characters);
  return s;
}

// True only for a non-empty cluster whose every scalar is whitespace; the explicit empty check
// matters because all_of over an empty range is true.
bool isWhitespaceCharacter(std::string_view character) {
  const std::u32string s = scalars(character);
  return !s.empty() && std::all_of(s.begin(), s.end(), isWhiteSpaceScalar);
}

// Concatenates chars[from, from + length); the caller must keep that range inside chars, since
// indexing is unchecked.
std::string joined(const std::vector<std::string>& chars, size_t from, size_t length) {
  std::string text;
  for (size_t k = from; k < from + length; ++k) text += chars[k];
  return text;
}

// A run of syllables between two text segments, with the Han character of each ("" where a
// reading does not map one to one onto its characters).
struct Pending {
  // Kept parallel with characters: add appends the same number to both, and flushPending clears
  // both.
  std::vector<Syllable> syllables;
  std::vector<std::string> characters;

  // `fromLexicon`: the user's lexicon gave the syllables. Its neutral-tone er is the erhua suffix
  // whatever it is written under ("那 na4 er5" reads nàr), as the 儿 of the dictionary's phrases is.
  void add(const std::vector<Syllable>& more, std::string_view text, bool fromLexicon = false) {
    // When clusters and syllables don't pair one to one (e.g. two characters read as three
    // syllables), every character becomes "", so erhua and sandhi never see a misaligned
    // character.
    std::vector<std::string> chars = graphemeClusters(text);
    if (chars.size() != more.size()) chars.assign(more.size(), std::string());
    // Only for lexicon syllables does a neutral-tone er get 儿 as its character, whatever the text
    // had there.
    for (size_t k = 0; fromLexicon && k < more.size(); ++k) {
      if (more[k].base == "er" && more[k].tone == 5) chars[k] = "\u513F";
    }
    syllables.insert(syllables.end(), more.begin(), more.end());
    characters.insert(characters.end(), chars.begin(), chars.end());
  }
};

// Erhua, sandhi and symbols for one run of syllables.
void flushPending(Pending& run, std::string& out) {
  std::vector<Syllable>& pending = run.syllables;
  if (pending.empty()) return;
  // Erhua merges first, then sandhi runs over the whole buffered run, so syllables from
  // neighbouring pinyin segments affect each other's tones.
  MandarinErhua::merge(pending, run.characters);
  MandarinToneSandhi::apply(pending, run.characters);
  for (const Syllable& syllable : pending) {
    if (auto symbols = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
      out += *symbols;
    } else {
      // The tone only: the base is a piece of the user's text.
      logger().warning("Mandarin G2P dropped an untranslatable syllable (tone " + std::to_string(syllable.tone) + ")");
    }
  }
  // Both vectors are cleared together so the next run starts parallel again.
  pending.clear();
  run.characters.clear();
}

// Builds the segments of one text; the state of a segmentation pass.
class Segmenter {
 public:
  // Holds references only; dict, lexicon and chars must outlive the Segmenter, which segment()
  // ensures by using it as a temporary.
  Segmenter(const MandarinPinyinDict& dict, const MandarinJiebaHmm* jieba, const MandarinCustomLexicon& lexicon,
            const std::vector<std::string>& chars)
      : dict_(dict), jieba_(jieba), lexicon_(lexicon), chars_(chars) {}

  MandarinG2P::SegmentResult run() {
    // At least 2, so a dictionary that reports a smaller maximum still gets two-character lookups
    // tried.
    const size_t phraseLimit = std::max<size_t>(dict_.maxPhraseCharCount(), 2);
    size_t i = 0;
    while (i < chars_.size()) {
      const std::string& character = chars_[i];
      const std::u32string first = scalars(character);
      // An allowed punctuation mark is checked first, so ASCII punctuation in that set becomes a
      // punctuation segment rather than part of a literal; other clusters whose first scalar is
      // ASCII accumulate in literal_.
      if (MandarinBopomofoMap::isAllowedPunctuation(character) || (!first.empty() && first.front() < 0x80)) {
        // literal_ can only hold text that came before run_, and flushHanziRun flushes it first,
        // so source order is kept.
        flushHanziRun();
        if (MandarinBopomofoMap::isAllowedPunctuation(character)) {
          flushLiteral();
          Segment s;
          s.kind = Segment::Kind::punctuation;
          s.text = character;
          result_.segments.push_back(std::move(s));
        } else {
          literal_ += character;
        }
        ++i;
        continue;
      }
      // The lexicon is consulted before dictionary phrases, so any user word wins at its position,
      // even over a longer dictionary phrase.
      if (const auto hit = lexicon_.longestMatch(chars_, i)) {
        flushHanziRun();
        flushLiteral();
        emitLexiconHit(*hit->tokens, joined(chars_, i, hit->length));
        i += hit->length;
        continue;
      }
      const size_t remaining = chars_.size() - i;
      bool matched = false;
      if (remaining >= 2) {
        // Longest first and first hit wins; e.g. 5 clusters left with a limit of 4 tries lengths
        // 4, 3, 2. The loop condition stops at 2, so the unsigned counter never wraps.
        for (size_t length = std::min(remaining, phraseLimit); length >= 2; --length) {
          if (const auto* readings = dict_.phraseReadings(joined(chars_, i, length))) {
            flushHanziRun();
            flushLiteral();
            result_.segments.push_back(pinyinSegment(*readings, static_cast<int>(length), joined(chars_, i, length)));
            i += length;
            matched = true;
            break;
          }
        }
      }
      if (matched) continue;
      // Remembers where the run began in chars_, turning offsets inside the run into positions for
      // polyphone targets.
      if (run_.empty()) runStart_ = i;
      run_.push_back(character);
      ++i;
    }
    flushHanziRun();
    flushLiteral();
    return std::move(result_);
  }

 private:
  void flushLiteral() {
    if (literal_.empty()) return;
    result_.segments.push_back(literalSegment(std::move(literal_)));
    literal_.clear();
  }

  // Splits the run with the segmenter, or into single characters when there is none. A word of two
  // or more characters found in the dictionary becomes one phrase segment; otherwise each
  // character is read alone. A character without readings becomes a literal, and one with several
  // readings becomes a target holding its first reading.
  void flushHanziRun() {
    if (run_.empty()) return;
    flushLiteral();
    std::vector<std::string> words;
    if (jieba_ != nullptr) {
      words = jieba_->segment(joined(run_, 0, run_.size()));
    } else {
      words = run_;
    }
    // Counts clusters of the words already handled. With a run starting at index 3 split into
    // words of 2 and 1 characters, the lone character's position is 3 + 2 + 0 = 5.
    size_t offset = 0;
    for (const std::string& word : words) {
      const std::vector<std::string> characters = graphemeClusters(word);
      const std::vector<std::string>* phrase = characters.size() >= 2 ? dict_.phraseReadings(word) : nullptr;
      if (phrase != nullptr) {
        result_.segments.push_back(pinyinSegment(*phrase, static_cast<int>(characters.size()), word));
      } else {
        for (size_t j = 0; j < characters.size(); ++j) {
          const std::u32string s = scalars(characters[j]);
          const auto* readings = s.empty() ? nullptr : dict_.characterReadings(static_cast<uint32_t>(s.front()));
          if (readings == nullptr || readings->empty()) {
            result_.segments.push_back(literalSegment(characters[j]));
            continue;
          }
          if (readings->size() > 1) {
            // The index taken before push_back is that of the segment pushed next.
            result_.targets.push_back({result_.segments.size(), static_cast<int>(runStart_ + offset + j)});
          }
          result_.segments.push_back(pinyinSegment({readings->front()}, 1, characters[j]));
        }
      }
      offset += characters.size();
    }
    run_.clear();
  }

  // Consecutive syllable tokens form one syllables segment, and consecutive symbol tokens one
  // literal segment, alternating in token order. Because a literal flushes Pending in phonemize,
  // symbol tokens split the syllables around them into separate erhua and sandhi runs.
  void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, const std::string& word) {
    std::vector<Syllable> syllables;
    std::string symbols;
    // Characters are known for an entry with one syllable per character and no symbols.
    const bool oneToOne = graphemeClusters(word).size() == tokens.size();
    const auto flushSyllables = [&] {
      if (syllables.empty()) return;
      Segment s;
      s.kind = Segment::Kind::syllables;
      s.syllables = std::move(syllables);
      if (oneToOne) s.text = word;
      result_.segments.push_back(std::move(s));
      syllables.clear();
    };
    const auto flushSymbols = [&] {
      if (symbols.empty()) return;
      result_.segments.push_back(literalSegment(std::move(symbols)));
      symbols.clear();
    };
    for (const auto& token : tokens) {
      if (token.kind == MandarinCustomLexicon::Token::Kind::syllable) {
        flushSymbols();
        syllables.push_back(token.syllable);
      } else {
        flushSyllables();
        symbols += token.bopomofo;
      }
    }
    flushSyllables();
    flushSymbols();
  }

  const MandarinPinyinDict& dict_;
  const MandarinJiebaHmm* jieba_;
  const MandarinCustomLexicon& lexicon_;
  const std::vector<std::string>& chars_;
  MandarinG2P::SegmentResult result_;
  std::string literal_;
  // Non-phrase, non-ASCII clusters waiting for flushHanziRun; runStart_ is meaningful only while
  // this is non-empty.
  std::vector<std::string> run_;
  size_t runStart_ = 0;
};

}  // namespace

// No custom lexicon here; it stays empty until setCustomLexicon.
MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<const MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

// Leaves the segmenter and model null, so runs are read character by character and no
// disambiguation happens.
MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon)
    : dict_(std::move(dict)), customLexicon_(std::move(customLexicon)) {}

// One scalar in any listed range suffices; empty text returns false.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
  for (const char32_t c : scalars(text)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x2FA1F) || c == 0x3007 || (c >= 0x30000 && c <= 0x3134F)) {
      return true;
    }
  }
  return false;
}

// Works per grapheme cluster. Whitespace before any output is dropped, a run becomes one space,
// and the trailing space is trimmed; e.g. "  你好，\t世界 " becomes "你好, 世界".
std::string MandarinG2P::normalizeText(std::string_view text) {
  static const std::unordered_map<std::string_view, std::string_view> replaced{
      {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"},
      {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"}, {"\uFF0F", "/"},
      {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
  };
  std::string out;
  bool inWhitespace = false;
  for (const std::string& character : graphemeClusters(text)) {
    if (isWhitespaceCharacter(character)) {
      if (!inWhitespace && !out.empty()) out += ' ';
      inWhitespace = true;
      continue;
    }
    inWhitespace = false;
    const auto found = replaced.find(character);
    out += found != replaced.end() ? std::string(found->second) : character;
  }
  return trimWhitespace(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
  // Each call builds its own Segmenter, which lets this method stay const.
  return Segmenter(*dict_, jiebaHmm_.get(), customLexicon_, chars).run();
}

std::string MandarinG2P::phonemize(std::string_view text) const {
  // Numbers are rewritten before punctuation and whitespace are normalized.
  const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
  if (normalized.empty()) throw ZureriZizIduru::inputProcessingFailed("(empty input)");
  // The segmenter and the model see the same clusters, so a target's charPos indexes both.
  const std::vector<std::string> chars = graphemeClusters(normalized);
  SegmentResult segmented = segment(chars);

  // The model runs only when some single character has several readings.
  if (g2pw_ && !segmented.targets.empty()) {
    std::vector<int> positions;
    positions.reserve(segmented.targets.size());
    for (const auto& target : segmented.targets) positions.push_back(target.charPos);
    try {
      const auto labels = g2pw_->disambiguate(chars, positions);
      for (const auto& target : segmented.targets) {
        const auto found = labels.find(target.charPos);
        // A position without a label keeps the dictionary's first reading.
        if (found == labels.end()) continue;
        Segment& s = segmented.segments[target.segmentIdx];
        // The override is a text segment, so it flushes Pending and takes no part in erhua or
        // sandhi.
        s = Segment{};
        s.kind = Segment::Kind::bopomofoOverride;
        s.text = MandarinPolyphoneCatalog::toneDigitForm(found->second);
      }
    } catch (...) {
      logger().warning("g2pW disambiguation failed (" + describe(std::current_exception()) +
                       ") \u2014 falling back to dict pick");
    }
  }

  std::string out;
  Pending pending;
  for (const Segment& s : segmented.segments) {
    switch (s.kind) {
      case Segment::Kind::pinyin: {
        std::vector<Syllable> syllables;
        for (const auto& reading : s.readings) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
        pending.add(syllables, s.text);
        break;
      }
      case Segment::Kind::syllables:
        // true marks lexicon syllables, for the 儿 rule in Pending::add.
        pending.add(s.syllables, s.text, true);
        break;
      case Segment::Kind::punctuation:
      case Segment::Kind::literal:
      case Segment::Kind::bopomofoOverride:
        // Buffered syllables are encoded before the text is appended, keeping output order.
        flushPending(pending, out);
        out += s.text;
        break;
    }
  }
  flushPending(pending, out);
  // Input whose every syllable is dropped and which has no text segment ends here.
  if (out.empty()) {
    throw ZureriZizIduru::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
  }
  return out;
}

}  // namespace sonalith
