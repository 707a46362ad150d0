#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonalith {

struct KokoroAneLexicon;

// Spanish text (numbers already spoken) to the phoneme string of the Kokoro Spanish voices: the
// lexicon first (primary-stressed words only), then letter-to-sound rules: foreign letters
// folded, letters to segments, syllables, stress from a written accent or the last letter,
// diphthongs, and allophones of b, d, g, n and p within and across words. Short all-capital words
// are spelled by their letter names. Pure and never failing; tables are built once.
struct SpanishG2P {
  enum class Stress { primary, secondary, none };
  enum class SegmentKind { consonant, vowel, glide };

  struct Token {
    std::string text;
    bool isWord = false;
    bool operator==(const Token&) const = default;
  };

  struct Segment {
    std::string phone;  // may be empty (an inner h)
    SegmentKind kind = SegmentKind::consonant;
    bool accented = false;
    bool operator==(const Segment&) const = default;
  };

  // Indices into the word's segments, ascending.
  struct Syllable {
    std::vector<size_t> onset, nucleus, coda;
  };

  static std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon);
  static std::vector<Token> tokenize(std::string_view text);
  static bool isAcronym(std::string_view word);
  static std::string spell(std::string_view word);
  static std::string phonemizeWord(std::string_view word, Stress stress);
  static std::string foldForeign(std::string_view lowerWord);
  // `letters` are user-perceived characters.
  static std::vector<Segment> segment(const std::vector<std::string>& letters);
  // Turns glides into vowels where they stand alone; nothing when the word has no nucleus.
  static std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
  static size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                 const std::vector<Syllable>& syllables);
  // The part written before the stress mark and the part after it.
  static std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);
  // `previous`: the last phone of the word before, none after a pause.
  static std::string applyAllophones(std::string_view phones, std::optional<char32_t> previous, bool firstPhoneOnly);
};

}  // namespace sonalith
