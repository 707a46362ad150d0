/*
 * Turns Spanish text into the phoneme string of the Kokoro Spanish voices. `phonemize` normalizes
 * and tokenizes the text, then sorts each token into word, acronym or punctuation and gives each
 * word a stress class. Each word then comes from the lexicon or from `phonemizeWord`, which runs
 * `foldForeign`, `segment`, `syllabify`, `stressedSyllable` and `nucleus` in that order.
 * `applyAllophones` then rewrites the result, given the last phone of the word before it. That
 * context is carried from word to word, is reset at pause marks, and can also rewrite the final
 * phone of the previous word. All lookup sets live in one `Tables` instance that is built on first
 * use and only read afterwards.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"

#include <unordered_map>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace sonalith {
namespace {

using Stress = SpanishG2P::Stress;
using Kind = SpanishG2P::SegmentKind;
using Segment = SpanishG2P::Segment;
using Syllable = SpanishG2P::Syllable;

// The IPA primary and secondary stress marks: `stripStress` removes them, and `applyAllophones`
// copies them through and skips them when it looks for a neighbouring phone.
constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';

// Splits the text into grapheme clusters, so that a precomposed letter such as "á" is one entry
// and matches what `graphemeClusters` yields elsewhere.
std::unordered_set<std::string> characterSet(std::string_view text) {
  std::unordered_set<std::string> set;
  for (auto& c : graphemeClusters(text)) set.insert(std::move(c));
  return set;
}

// `unstressedWords` get Stress::none and `secondaryWords` get Stress::secondary in `phonemize`,
// unless a pause mark follows them.
struct Tables {
  std::unordered_set<std::string> unstressedWords{"de",  "la",  "el",  "en",    "que", "y",   "los", "a",  "las",
                                                  "se",  "del", "con", "su",    "por", "o",   "al",  "sus", "si",
                                                  "lo",  "le",  "sin", "tras",  "e",   "quien", "u", "nos", "mis",
                                                  "me",  "te",  "mi",  "tu",    "tus", "les", "os"};
  std::unordered_set<std::string> secondaryWords{"para",    "como",    "entre",  "pero",     "cuando",   "sobre",
                                                 "desde",   "hacia",   "hasta",  "quienes",  "bajo",     "aunque",
                                                 "donde",   "mientras", "porque", "nuestros", "nuestra", "nuestro",
                                                 "nuestras", "ante",   "cuanto"};
  // Besides giving the names that `spell` speaks, these keys are the only letters `isAcronym`
  // accepts.
  std::unordered_map<std::string, std::string> letterNames{
      {"a", "a"},   {"b", "be"},   {"c", "ce"},  {"d", "de"},  {"e", "e"},    {"f", "efe"}, {"g", "ge"},
      {"h", "ache"}, {"i", "i"},   {"j", "jota"}, {"k", "ka"}, {"l", "ele"},  {"m", "eme"}, {"n", "ene"},
      {"ñ", "eñe"}, {"o", "o"},    {"p", "pe"},  {"q", "cu"},  {"r", "ere"},  {"s", "ese"}, {"t", "te"},
      {"u", "u"},   {"v", "uve"},  {"w", "uvedoble"}, {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
  // Keys are a vowel phone followed by a glide phone as `segment` stores them (plain "i"/"u");
  // each value replaces both segments after the stress mark in `nucleus`.
  std::unordered_map<std::string, std::string> fallingDiphthongs{{"ai", "I"},  {"au", "W"},  {"ei", "A"}, {"oi", "oɪ"},
                                                                 {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
  // Two consonant phones that can begin the next syllable together; any other pair is split
  // between coda and onset by `syllabify`.
  std::unordered_set<std::string> onsetClusters{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                "pl", "bl", "kl", "ɡl", "fl", "tl"};
  // A pause mark resets the cross-word context and raises a weak word just before it to primary
  // stress.
  std::unordered_set<std::string> pauseMarks{",", ".", "!", "?", ";", ":", "—", "…",
                                             "(", ")", "«", "»", "\"", "“", "”"};
  // `join` removes the spaces before `attachLeft` marks and writes no space after `attachRight`
  // marks.
  std::unordered_set<std::string> attachLeft{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
  std::unordered_set<std::string> attachRight{"¿", "¡", "(", "«", "“"};
  std::unordered_set<std::string> vowelLetters = characterSet("aeiouáéíóúü");
  std::unordered_set<std::string> spanishLetters = characterSet("abcdefghijklmnopqrstuvwxyzáéíóúüñ");
  // After one of these phones, or with no previous phone at all, b, d and g stay stops in
  // `applyAllophones`.
  std::unordered_set<char32_t> nasals{U'm', U'n', U'ɲ', U'ŋ'};
  // Includes the single-letter diphthong values of `fallingDiphthongs`, so a d or g before them
  // still softens.
  std::unordered_set<char32_t> vocalicPhones{U'a', U'e', U'i', U'o', U'u', U'ɛ', U'I', U'A', U'W', U'O', U'ɪ', U'ʊ'};
};

// A function-local static, so the tables are built once, on the first call.
const Tables& tables() {
  static const Tables t;
  return t;
}

// The ICU NFD normalizer is fetched once; `foldForeign` uses it to split letters into a base and
// marks.
const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  static const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  return *n;
}

bool isStressMark(char32_t c) { return c == kPrimary || c == kSecondary; }

// Maps an accented vowel or ü to its plain vowel; any other cluster, ñ included, comes back
// unchanged.
std::string stripAccent(const std::string& c) {
  static const std::unordered_map<std::string, std::string> plain{{"á", "a"}, {"é", "e"}, {"í", "i"},
                                                                  {"ó", "o"}, {"ú", "u"}, {"ü", "u"}};
  const auto it = plain.find(c);
  return it == plain.end() ? c : it->second;
}

std::string stripStress(std::string_view text) {
  auto u = scalars(text);
  std::erase_if(u, isStressMark);
  return fromScalars(u);
}

using StringUtils::replaceAll;


}  // namespace

// Consecutive letter clusters form one word token. Whitespace, number characters and "_" end a
// word and are dropped; any other cluster becomes a token of its own. Example: "¿Sí?" gives "¿",
// the word "Sí", then "?".
std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) tokens.push_back({std::move(word), true});
    word.clear();
  };
  for (auto& c : graphemeClusters(text)) {
    if (isLetterCharacter(c)) {
      word += c;
      continue;
    }
    endWord();
    // `scalars(c).front()` relies on every grapheme cluster holding at least one scalar.
    if (isWhiteSpaceScalar(scalars(c).front()) || isNumberCharacter(c) || c == "_") continue;
    tokens.push_back({std::move(c), false});
  }
  endWord();
  return tokens;
}

// Accepts an all-capital word with at least one cased letter, every letter of which has a name.
// "B" qualifies; "A" and "Y" do not. A word of 2 to 5 letters qualifies only without vowels or y:
// "TV" does, "ONU" does not.
bool SpanishG2P::isAcronym(std::string_view word) {
  if (uppercased(word) != word) return false;
  const std::string lower = lowercased(word);
  if (lower == word) return false;
  const Tables& t = tables();
  const auto chars = graphemeClusters(lower);
  for (const auto& c : chars) {
    if (!t.letterNames.count(c)) return false;
  }
  if (chars.size() == 1) return std::string_view("aeiouy").find(chars[0]) == std::string_view::npos;
  if (chars.size() < 2 || chars.size() > 5) return false;
  for (const auto& c : chars) {
    if (t.vowelLetters.count(c) || c == "y") return false;
  }
  return true;
}

// Every name except the last has its primary marks turned secondary, so the main stress falls on
// the final letter. Example: "TV" gives "tˈe" and "ˈube", joined as "tˌeˈube". Clusters without a
// name are dropped.
std::string SpanishG2P::spell(std::string_view word) {
  std::vector<std::string> said;
  for (const auto& c : graphemeClusters(lowercased(word))) {
    if (const auto it = tables().letterNames.find(c); it != tables().letterNames.end()) {
      said.push_back(phonemizeWord(it->second, Stress::primary));
    }
  }
  std::string out;
  for (size_t i = 0; i < said.size(); ++i) {
    if (i + 1 < said.size()) replaceAll(said[i], "ˈ", "ˌ");
    out += said[i];
  }
  return out;
}

// A Spanish letter is kept as it is. Any other cluster is NFD-decomposed, loses its diacritic
// scalars, and is kept only if what remains is all Spanish letters ("à" to "a", "ç" to "c").
// Otherwise it vanishes, as it also does when normalization fails.
std::string SpanishG2P::foldForeign(std::string_view lowerWord) {
  const Tables& t = tables();
  std::string out;
  for (const auto& c : graphemeClusters(lowerWord)) {
    if (t.spanishLetters.count(c)) {
      out += c;
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto decomposed = nfd().normalize(icu::UnicodeString::fromUTF8(c), status);
    if (U_FAILURE(status)) continue;
    std::u32string kept;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
      const UChar32 s = decomposed.char32At(i);
      if (!u_hasBinaryProperty(s, UCHAR_DIACRITIC)) kept += static_cast<char32_t>(s);
    }
    if (kept.empty()) continue;
    const std::string rest = fromScalars(kept);
    bool allSpanish = true;
    for (const auto& r : graphemeClusters(rest)) allSpanish = allSpanish && t.spanishLetters.count(r);
    if (allSpanish) out += rest;
  }
  return out;
}

std::vector<Segment> SpanishG2P::segment(const std::vector<std::string>& letters) {
  const Tables& t = tables();
  std::vector<Segment> out;
  auto consonant = [&](std::string phone) { out.push_back({std::move(phone), Kind::consonant, false}); };
  auto frontVowel = [](const std::string& c) { return c == "e" || c == "i" || c == "é" || c == "í"; };
  const size_t n = letters.size();
  size_t i = 0;
  while (i < n) {
    const std::string& c = letters[i];
    const std::string* next = i + 1 < n ? &letters[i + 1] : nullptr;
    const std::string* afterNext = i + 2 < n ? &letters[i + 2] : nullptr;
    const bool last = i + 1 == n;
    size_t consumed = 1;
    // a, e and o are always vowels; an accented one marks its syllable as stressed for
    // `stressedSyllable`.
    if (c == "a" || c == "e" || c == "o" || c == "á" || c == "é" || c == "ó") {
      out.push_back({stripAccent(c), Kind::vowel, c == "á" || c == "é" || c == "ó"});
    } else if (c == "í" || c == "ú") {
      out.push_back({stripAccent(c), Kind::vowel, true});
    } else if (c == "i" || c == "u" || c == "ü") {
      out.push_back({stripAccent(c), Kind::glide, false});
    } else if (c == "y") {
      // Before a vowel, y is the consonant ʝ. Word-finally after u, as in "muy", the u becomes the
      // vowel and y becomes j. Anywhere else, as in "rey", y is an i glide.
      if (next && t.vowelLetters.count(*next)) {
        consonant("ʝ");
      } else if (last && !out.empty() && out.back().phone == "u") {
        out.back().kind = Kind::vowel;
        consonant("j");
      } else {
        out.push_back({"i", Kind::glide, false});
      }
    } else if (c == "c") {
      // "ch" is one phone and consumes both letters; a lone c is θ before e/i and k elsewhere.
      if (next && *next == "h") {
        consonant("ʧ");
        consumed = 2;
      } else {
        consonant(next && frontVowel(*next) ? "θ" : "k");
      }
    } else if (c == "q") {
      consonant("k");
      // The u of "qu" is silent and consumed.
      if (next && *next == "u") consumed = 2;
    } else if (c == "g") {
      // A final g after n merges into ŋ and adds no segment. "gu" before e/i yields ɡ with the u
      // consumed; g before e/i is x.
      if (last && !out.empty() && out.back().phone == "n") {
        out.back().phone = "ŋ";
      } else if (next && frontVowel(*next)) {
        consonant("x");
      } else if (next && *next == "u" && afterNext && frontVowel(*afterNext)) {
        consonant("ɡ");
        consumed = 2;
      } else {
        consonant("ɡ");
      }
    } else if (c == "j") {
      consonant("x");
    } else if (c == "h") {
      // An initial or final h yields nothing; an inner h yields an empty consonant, which keeps
      // the vowels around it in separate nuclei.
      if (i != 0 && !last) consonant("");
    } else if (c == "l") {
      if (next && *next == "l") {
        consonant("ʎ");
        consumed = 2;
      } else {
        consonant("l");
      }
    } else if (c == "r") {
      // The trill r comes from "rr", a word-initial r, or an r after n, l or s; every other r is
      // the tap ɾ.
      if (next && *next == "r") {
        consonant("r");
        consumed = 2;
      } else if (i == 0) {
        consonant("r");
      } else if (!out.empty() && (out.back().phone == "n" || out.back().phone == "l" || out.back().phone == "s")) {
        consonant("r");
      } else {
        consonant("ɾ");
      }
    } else if (c == "ñ") {
      consonant("ɲ");
    } else if (c == "v") {
      consonant("b");
    } else if (c == "z") {
      consonant("θ");
    } else if (c == "x") {
      // x becomes two consonant segments, k and s.
      consonant("k");
      consonant("s");
    } else {
      // Every remaining letter is passed through as its own phone.
      consonant(c);  // b d f k m n p s t w
    }
    i += consumed;
  }
  return out;
}

std::optional<std::vector<Syllable>> SpanishG2P::syllabify(std::vector<Segment>& s) {
  const size_t n = s.size();
  auto is = [&](size_t k, Kind kind) { return s[k].kind == kind; };
  if (n == 0) return std::nullopt;
  // An initial glide standing alone or before a consonant is a vowel, as the u of "uve".
  if (is(0, Kind::glide) && (n == 1 || is(1, Kind::consonant))) s[0].kind = Kind::vowel;
  for (size_t k = 1; k < n; ++k) {
    if (!is(k, Kind::glide)) continue;
    // A glide between two consonants, or a final glide after a consonant, is a vowel, as the i of
    // "si".
    if ((k < n - 1 && is(k - 1, Kind::consonant) && is(k + 1, Kind::consonant)) ||
        (k == n - 1 && is(k - 1, Kind::consonant))) {
      s[k].kind = Kind::vowel;
    }
  }
  // A glide after l, r or ɾ and before a vowel becomes a vowel (hiatus) when the liquid begins the
  // word, follows a consonant, or is the trill. Example: "cliente" splits as cli-en-te.
  for (size_t k = 1; k + 1 < n; ++k) {
    if (!is(k, Kind::glide) || !is(k + 1, Kind::vowel)) continue;
    const std::string& before = s[k - 1].phone;
    if (before != "l" && before != "r" && before != "ɾ") continue;
    if (k == 1 || is(k - 2, Kind::consonant) || before == "r") s[k].kind = Kind::vowel;
  }
  // Of two adjacent glides, the second becomes the vowel, as in "cuido" (u glide, i vowel).
  for (size_t k = 1; k < n; ++k) {
    if (is(k - 1, Kind::glide) && is(k, Kind::glide)) s[k].kind = Kind::vowel;
  }

  // Each nucleus is a maximal run of non-consonants holding at most one vowel; a second vowel
  // starts a new nucleus, so "ea" is two syllables.
  std::vector<std::vector<size_t>> nuclei;
  for (size_t k = 0; k < n;) {
    if (is(k, Kind::consonant)) {
      ++k;
      continue;
    }
    std::vector<size_t> current;
    bool hasVowel = false;
    while (k < n && !is(k, Kind::consonant)) {
      if (is(k, Kind::vowel)) {
        if (hasVowel) break;
        hasVowel = true;
      }
      current.push_back(k++);
    }
    nuclei.push_back(std::move(current));
  }
  if (nuclei.empty()) return std::nullopt;

  std::vector<Syllable> syllables(nuclei.size());
  // Consonants before the first nucleus form the first onset.
  for (size_t k = 0; k < nuclei.front().front(); ++k) syllables[0].onset.push_back(k);
  for (size_t j = 0; j < nuclei.size(); ++j) {
    syllables[j].nucleus = nuclei[j];
    const size_t from = nuclei[j].back() + 1;
    // The last nucleus takes every trailing consonant as its coda.
    if (j + 1 == nuclei.size()) {
      for (size_t k = from; k < n; ++k) syllables[j].coda.push_back(k);
      break;
    }
    const size_t to = nuclei[j + 1].front();
    const size_t m = to - from;
    size_t onsetStart = from;
    // With 0 or 1 consonants between nuclei, all of them go to the next onset. With more, the last
    // two go there if they form a cluster, else only the last one does. Examples: "hombre" gives m
    // | bɾ; "perspectiva" gives ɾs | p.
    if (m >= 2) onsetStart = tables().onsetClusters.count(s[to - 2].phone + s[to - 1].phone) ? to - 2 : to - 1;
    for (size_t k = from; k < onsetStart; ++k) syllables[j].coda.push_back(k);
    for (size_t k = onsetStart; k < to; ++k) syllables[j + 1].onset.push_back(k);
  }
  return syllables;
}

size_t SpanishG2P::stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                    const std::vector<Syllable>& syllables) {
  // The first syllable whose nucleus holds an accented vowel wins.
  if (syllables.empty()) return 0;
  for (size_t i = 0; i < syllables.size(); ++i) {
    for (size_t k : syllables[i].nucleus) {
      if (segments[k].accented) return i;
    }
  }
  if (syllables.size() == 1) return 0;
  // Without a written accent, a word ending in a vowel, n or s is stressed on the penultimate
  // syllable ("casa"), and any other word on the last ("papel"). Only a one-byte final cluster is
  // tested, so an accented final letter counts as neither.
  if (word.empty()) return syllables.size() - 1;
  const auto chars = graphemeClusters(word);
  const bool vowelNs = chars.back().size() == 1 && std::string_view("aeiouns").find(chars.back()[0]) != std::string_view::npos;
  return vowelNs ? syllables.size() - 2 : syllables.size() - 1;
}

// Glides are written j or w. A falling diphthong at the end of the nucleus is replaced by its
// table value, placed entirely after the mark. Otherwise the mark goes before the first vowel: for
// "ie" the result is "j" and "e". With no vowel present, the last segment follows the mark.
std::pair<std::string, std::string> SpanishG2P::nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
  const auto& idx = syllable.nucleus;
  auto written = [&](size_t k) {
    const Segment& s = segments[idx[k]];
    if (s.kind != Kind::glide) return s.phone;
    return std::string(s.phone == "i" ? "j" : "w");
  };
  auto concat = [&](size_t from, size_t to) {
    std::string out;
    for (size_t k = from; k < to; ++k) out += written(k);
    return out;
  };
  const size_t n = idx.size();
  if (n >= 2 && segments[idx[n - 1]].kind == Kind::glide && segments[idx[n - 2]].kind == Kind::vowel) {
    const auto& table = tables().fallingDiphthongs;
    if (const auto it = table.find(segments[idx[n - 2]].phone + segments[idx[n - 1]].phone); it != table.end()) {
      return {concat(0, n - 2), it->second};
    }
  }
  size_t v = n - 1;
  for (size_t k = 0; k < n; ++k) {
    if (segments[idx[k]].kind == Kind::vowel) {
      v = k;
      break;
    }
  }
  return {concat(0, v), concat(v, n)};
}

std::string SpanishG2P::phonemizeWord(std::string_view word, Stress stress) {
  const std::string w = lowercased(nfc(word));
  const auto chars = graphemeClusters(w);
  // Adverbs of at least 7 letters in "-mente", under primary stress, have the stem phonemized on
  // its own and "mˈente" appended, so they carry two primary marks ("rápidamente": stem "rápida").
  if (stress == Stress::primary && chars.size() >= 7 && w.ends_with("mente")) {
    std::string stem;
    for (size_t i = 0; i + 5 < chars.size(); ++i) stem += chars[i];
    return phonemizeWord(stem, Stress::primary) + "mˈente";
  }
  // Letters are folded only for segmentation; `stressedSyllable` still reads the unfolded word.
  auto segments = segment(graphemeClusters(foldForeign(w)));
  const auto syllables = syllabify(segments);
  // With no nucleus, the segment phones are concatenated without any stress mark.
  if (!syllables) {
    std::string bare;
    for (const auto& s : segments) bare += s.phone;
    return bare;
  }
  const size_t stressed = stressedSyllable(w, segments, *syllables);
  std::string out;
  for (size_t i = 0; i < syllables->size(); ++i) {
    const Syllable& syl = (*syllables)[i];
    auto [before, after] = nucleus(syl, segments);
    std::string mark;
    if (stress == Stress::primary) {
      // A stressed e closed by n and followed by another consonant opens to ɛ. Example: "tengo"
      // gives "tˈɛnɡo".
      if (i == stressed) {
        mark = "ˈ";
        const bool closedByN = !syl.coda.empty() && segments[syl.coda.front()].phone == "n";
        const bool followed = syl.coda.size() >= 2 || (i + 1 < syllables->size() && !(*syllables)[i + 1].onset.empty());
        if (after == "e" && closedByN && followed) after = "ɛ";
      } else if (i % 2 == 0 && i + 1 < stressed) {
        mark = "ˌ";
      }
    } else if (stress == Stress::secondary && i == stressed) {
      mark = "ˌ";
    }
    for (size_t k : syl.onset) out += segments[k].phone;
    out += before + mark + after;
    for (size_t k : syl.coda) out += segments[k].phone;
  }
  return out;
}

// Walks the scalars, copying stress marks and skipping them when finding the next phone. With
// `firstPhoneOnly`, only the first phone is rewritten and the rest of a lexicon entry is copied as
// it is.
std::string SpanishG2P::applyAllophones(std::string_view phones, std::optional<char32_t> previous, bool firstPhoneOnly) {
  const Tables& t = tables();
  const auto u = scalars(phones);
  std::u32string out;
  out.reserve(u.size() + 2);
  std::optional<char32_t> prev = previous;
  bool processed = false;
  for (size_t i = 0; i < u.size(); ++i) {
    const char32_t c = u[i];
    if (isStressMark(c) || (firstPhoneOnly && processed)) {
      out += c;
      continue;
    }
    std::optional<char32_t> next;
    for (size_t j = i + 1; j < u.size(); ++j) {
      if (!isStressMark(u[j])) {
        next = u[j];
        break;
      }
    }
    // With no previous phone (after a pause) or after a nasal, b, d and g stay stops.
    const bool soft = !prev || t.nasals.count(*prev);
    const bool beforeVocalic =
        next && (t.vocalicPhones.count(*next) || std::u32string_view(U"ɾlwjr").find(*next) != std::u32string_view::npos);
    std::u32string replacement(1, c);
    // b becomes β everywhere else except before t; d and g soften only before a vocalic phone or ɾ
    // l w j r. Example: "ˈboka" after "a" becomes "ˈβoka".
    if (c == U'b' && !soft && next != U't') {
      replacement = U"β";
    } else if (c == U'd' && !soft && beforeVocalic) {
      replacement = U"ð";
    } else if (c == U'ɡ' && !soft && beforeVocalic) {
      replacement = U"ɣ";
    } else if (c == U'n' && next && std::u32string_view(U"bpf").find(*next) != std::u32string_view::npos) {
      replacement = U"m";
    } else if (c == U'n' && (next == U'ɡ' || next == U'x')) {
      replacement = U"ŋ";
    } else if (c == U'p' && next == U't') {
      replacement = U"pː";
    }
    out += replacement;
    // The last scalar of the replacement becomes the previous phone, so after "pː" it is ː.
    prev = replacement.back();
    processed = true;
  }
  return fromScalars(out);
}

namespace {

struct Part {
  bool isWord;
  std::string text;
};

// Words and other marks are followed by a space; left-attaching marks first remove the spaces
// before them; right-attaching marks get none. Example: "¿", "kˈe", "?" give "¿kˈe?" after the
// final trim.
std::string join(const std::vector<Part>& parts) {
  const Tables& t = tables();
  std::string out;
  for (const auto& part : parts) {
    if (part.isWord) {
      out += part.text + " ";
    } else if (t.attachLeft.count(part.text)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += part.text + " ";
    } else if (t.attachRight.count(part.text)) {
      out += part.text;
    } else {
      out += part.text + " ";
    }
  }
  return std::string(trimScalars(out, isSpaceOrTab));
}

}  // namespace

std::string SpanishG2P::phonemize(std::string_view input, const KokoroAneLexicon& lexicon) {
  const Tables& t = tables();
  std::string text = nfc(input);
  // Guillemets become curly quotes, so both quote styles attach and pause in the same way.
  replaceAll(text, "«", "“");
  replaceAll(text, "»", "”");
  // An apostrophe splits the word around it.
  replaceAll(text, "'", " ");
  const auto tokens = tokenize(text);

  enum class ItemKind { word, acronym, punctuation };
  struct Item {
    ItemKind kind;
    std::string text;
    Stress stress = Stress::none;
  };
  std::vector<Item> items;
  items.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (!token.isWord) {
      items.push_back({ItemKind::punctuation, token.text});
      continue;
    }
    // The acronym check sees the original case; everything after it uses the lowercased text.
    Item item{isAcronym(token.text) ? ItemKind::acronym : ItemKind::word, lowercased(token.text)};
    item.stress = t.unstressedWords.count(item.text) ? Stress::none
                  : t.secondaryWords.count(item.text) ? Stress::secondary
                                                      : Stress::primary;
    // Past the last token, a "." is assumed, so a weak word at the end of the text is also raised
    // to primary.
    const std::string& nextText = i + 1 < tokens.size() ? tokens[i + 1].text : std::string(".");
    if (item.stress != Stress::primary && t.pauseMarks.count(nextText)) item.stress = Stress::primary;
    items.push_back(std::move(item));
  }

  std::vector<Part> parts;
  std::optional<char32_t> context;
  for (const Item& item : items) {
    if (item.kind == ItemKind::punctuation) {
      parts.push_back({false, item.text});
      // After a pause, the next word starts with no context, so its first b, d or g stays a stop.
      if (t.pauseMarks.count(item.text)) context.reset();
      continue;
    }
    std::string phones;
    bool firstPhoneOnly = false;
    if (item.kind == ItemKind::acronym) {
      phones = spell(item.text);
    } else {
      const std::string* entry = nullptr;
      // Only primary words are looked up, with the lowercased text, first in `caseSensitive` and
      // then in `lower`.
      if (item.stress == Stress::primary) {
        if (const auto it = lexicon.caseSensitive.find(item.text); it != lexicon.caseSensitive.end()) {
          entry = &it->second;
        } else if (const auto it2 = lexicon.lower.find(item.text); it2 != lexicon.lower.end()) {
          entry = &it2->second;
        }
      }
      if (entry) {
        phones = *entry;
        firstPhoneOnly = true;
      } else {
        // The lone conjunction "y" is the vowel "i".
        phones = item.text == "y" ? std::string("i") : phonemizeWord(item.text, item.stress);
      }
    }
    const std::string out = applyAllophones(phones, context, firstPhoneOnly);
    const auto bare = scalars(stripStress(out));
    // The previous word's last consonant assimilates to this word's first phone.
    if (context && !bare.empty() && !parts.empty() && parts.back().isWord) {
      auto last = scalars(parts.back().text);
      const char32_t f = bare.front();
      if (!last.empty()) {
        if (last.back() == U'n' && (f == U'p' || f == U'b')) {
          last.back() = U'm';
        } else if (last.back() == U'n' && (f == U'ɡ' || f == U'x')) {
          last.back() = U'ŋ';
        } else if (last.back() == U'd' && std::u32string_view(U"aeiou").find(f) != std::u32string_view::npos) {
          last.back() = U'ð';
        }
        parts.back().text = fromScalars(last);
      }
    }
    parts.push_back({true, out});
    // The context is taken from the output without stress marks; an empty output leaves the
    // previous context in place.
    if (!bare.empty()) context = bare.back();
  }
  return join(parts);
}

}  // namespace sonalith
