/*
 * Turns French text into phoneme strings. tokenize groups letters, inner apostrophes and hyphens
 * into word tokens and keeps other non-digit clusters as punctuation. phonemize resolves each word
 * through fixed phrases, spelled acronyms, elision prefixes and the caller's lookup; applyLiaison
 * then adds linking consonants before vowel-initial words, and join lays out the spacing. Lexicon
 * pronunciations keep or have replaced their own stress marks; general IPA answers pass through
 * mapToEspeak's spelling-driven rewrites before stress goes on the last full vowel. Word lists and
 * ICU patterns live in one lazily built Tables instance read by every call.
 */
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Base/StringUtils.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace sonalith {
namespace {

using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;

constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';
constexpr char32_t kLength = U'\u02D0';
constexpr char32_t kTilde = U'\u0303';

// One ICU pattern, compiled once; matchers are made per call (a pattern is safe to share).
class Pattern {
 public:
  // A pattern that fails to compile throws logic_error; since every pattern is a fixed Tables
  // member, that would surface on the first call to tables().
  explicit Pattern(const char* utf8) {
    UParseError parseError;
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(utf8), 0, parseError, status));
    if (U_FAILURE(status)) throw std::logic_error(std::string("bad pattern ") + utf8);
  }

  bool found(const icu::UnicodeString& text) const {
    auto m = matcher(text);
    UErrorCode status = U_ZERO_ERROR;
    // A matching error counts as no match.
    return m->find(status) && U_SUCCESS(status);
  }
  bool found(std::string_view utf8) const { return found(icu::UnicodeString::fromUTF8(utf8)); }

  icu::UnicodeString replaceAll(const icu::UnicodeString& text, const char* replacement) const {
    auto m = matcher(text);
    UErrorCode status = U_ZERO_ERROR;
    auto out = m->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
    // On a replacement error the input comes back unchanged, so a failing rewrite step is skipped
    // rather than losing the string.
    return U_SUCCESS(status) ? out : text;
  }
  icu::UnicodeString replaceFirst(const icu::UnicodeString& text, const char* replacement) const {
    auto m = matcher(text);
    UErrorCode status = U_ZERO_ERROR;
    auto out = m->replaceFirst(icu::UnicodeString::fromUTF8(replacement), status);
    return U_SUCCESS(status) ? out : text;
  }

  // Capture group 1 of every non-overlapping match, left to right; matches without it are left out.
  std::vector<std::string> allMatches(std::string_view utf8) const {
    const auto text = icu::UnicodeString::fromUTF8(utf8);
    auto m = matcher(text);
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find(status) && U_SUCCESS(status)) {
      // A start of -1 means group 1 took no part in this match.
      if (m->start(1, status) < 0 || U_FAILURE(status)) continue;
      std::string group;
      m->group(1, status).toUTF8String(group);
      out.push_back(std::move(group));
    }
    return out;
  }

 private:
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& text) const {
    UErrorCode status = U_ZERO_ERROR;
    // Each call gets a fresh matcher, so matcher state is never shared between concurrent callers.
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
    if (U_FAILURE(status)) throw std::runtime_error("regex matcher");
    return m;
  }
  std::unique_ptr<icu::RegexPattern> pattern_;
};

struct Tables {
  // These are vowel scalars as they stand after mapToEspeak's step 1, which has already turned g
  // into ɡ and ɥ into y. startsWithVowel also counts j and w as vowel-like.
  std::unordered_set<char32_t> vowels{U'a', U'e', U'i', U'o', U'u', U'y', U'ø', U'œ', U'ɛ', U'ɔ', U'ɑ', U'ə', U'ɜ'};
  std::unordered_set<char32_t> consonants{U'b', U'd', U'f', U'ɡ', U'k', U'l', U'm', U'n', U'p', U's',
                                          U't', U'v', U'z', U'ʃ', U'ʒ', U'ʁ', U'j', U'w', U'ɲ', U'ŋ'};
  // These are second members of onset clusters such as pʁ, pl or pj. A consonant followed by one
  // of them is not treated as a closing pair in steps 3 and 5.
  std::unordered_set<char32_t> onsetSeconds{U'ʁ', U'l', U'j'};

  // These function words get no stress unless a pause or the end of the text follows them. A
  // hyphenated word whose first part is listed here leaves that part unstressed.
  std::unordered_set<std::string> unstressedWords{
      "de",    "les",    "la",    "et",     "le",   "des",   "à",     "un",    "est",   "du",     "en",    "une",
      "que",   "qui",    "a",     "il",     "pour", "dans",  "plus",  "sur",   "au",    "ce",     "ou",    "se",
      "qu",    "leur",   "aux",   "par",    "comme", "mais", "autres", "vous", "ne",    "tout",   "y",     "ils",
      "on",    "leurs",  "peu",   "tous",   "son",  "elle",  "cette", "car",   "ces",   "sa",     "autre", "elles",
      "toute", "ses",    "chaque", "sans",  "sous", "nous",  "entre", "très",  "nos",   "dont",   "où",    "vos",
      "tel",   "quand",  "lors",  "vers",   "eu",   "toutes", "tels", "près",  "non",   "celles", "furent", "me",
      "ceux",  "notre",  "quel",  "cet",    "telle", "quelle", "je",  "ni",    "mes",   "chez",   "ça",    "quant",
      "dès",   "votre",  "faut",  "sommes", "l",    "d",     "j",     "m",     "n",     "s",      "t",     "c",
      "jusqu", "lorsqu", "puisqu", "te",    "tu",   "mon",   "ma",    "ton",   "ta",    "pas",    "contre"};
  std::unordered_set<std::string> secondaryWords{
      "avec",  "aussi",   "plusieurs", "cela",  "ainsi",  "beaucoup", "après",     "plupart", "quelques",
      "encore", "soit",   "assez",     "parmi", "toujours", "afin",   "presque",   "alors",   "avant",
      "mieux", "durant",  "tandis",    "rien",  "depuis", "comment",  "quelque",   "néanmoins", "jamais",
      "loin",  "autour",  "toutefois", "lorsque", "puisque", "lui"};
  // After a hyphen these parts stay unstressed, as in the second part of "dit-il".
  std::unordered_set<std::string> unstressedClitics{"il", "ils", "on", "vous", "nous", "tu", "le",
                                                    "la", "les", "en", "y",   "lui", "leur"};
  // After a hyphen these parts are replaced by reduced phonemes without any lookup.
  std::unordered_map<std::string, std::string> reducedClitics{{"je", "ʒ"}, {"ce", "s"}};
  std::unordered_set<std::string> nasalLiaisonWords{"en",  "on",  "un",  "bien", "son",     "mon",  "ton",
                                                    "aucun", "rien", "bon", "certain", "plein", "lun"};
  std::unordered_set<std::string> tLiaisonWords{"tout", "sont",  "ont",    "fait",   "peut",   "doit",
                                                "vont", "font",  "dont",   "quand",  "grand",  "petit",
                                                "avant", "pendant", "devant", "était", "est",  "soit",
                                                "furent", "sept", "huit",  "vingt",  "fort",   "trop"};
  std::unordered_set<std::string> sLiaisonWords{"plus", "nous",   "vous",  "sous",  "dans", "pas",   "mais",
                                                "très", "jamais", "trois", "moins", "puis", "depuis", "alors",
                                                "toujours", "après", "dès", "chez",  "assez"};
  std::unordered_set<std::string> voicedFinalS{"six", "dix"};
  // These are keyed by exact spelling and checked before the lexicon. They come back as general
  // IPA, so they go through mapToEspeak and get stress placed like fallback answers.
  std::unordered_map<std::string, std::string> citationOverrides{
      {"est", "ɛ"},  {"fils", "fis"}, {"as", "a"},  {"plus", "ply"}, {"y", "i"},   {"eu", "y"},
      {"tous", "tu"}, {"os", "ɔs"},  {"eus", "y"}, {"un", "œ̃"},    {"ai", "e"},  {"eut", "y"},
      {"six", "sis"}, {"es", "ɛ"},   {"août", "ut"}, {"dix", "dis"}, {"ces", "se"}, {"pays", "pɛi"}};

  struct Phrase {
    std::vector<std::string> tokens;
    std::string phonemes;
  };
  // Each phrase matches consecutive word tokens compared lower-cased; the first phrase in this
  // order that fits wins, and its phonemes are used as they are.
  std::vector<Phrase> phrases{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                              {{"parce", "que"}, "paʁskˌə"},
                              {{"est-ce", "que"}, "ɛs kə"},
                              {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                              {{"etc"}, "ɛtseteʁˈa"}};
  // These map an elided word before an apostrophe to the phonemes put in front of the rest of the
  // word.
  std::unordered_map<std::string, std::string> elisionPrefixes{
      {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
      {"l", "l"},        {"d", "d"},          {"j", "ʒ"},          {"m", "m"},         {"n", "n"},
      {"s", "s"},        {"t", "t"},          {"c", "s"}};
  std::unordered_map<std::string, std::string> letterNames{
      {"a", "a"},  {"b", "be"}, {"c", "se"}, {"d", "de"}, {"e", "ə"},  {"f", "ɛf"}, {"g", "ʒe"},
      {"h", "aʃ"}, {"i", "i"},  {"j", "ʒi"}, {"k", "ka"}, {"l", "ɛl"}, {"m", "ɛm"}, {"n", "ɛn"},
      {"o", "o"},  {"p", "pe"}, {"q", "ky"}, {"r", "ɛʁ"}, {"s", "ɛs"}, {"t", "te"}, {"u", "y"},
      {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"}};
  // A non-primary word followed by a token whose text is listed here, or by the end of the text,
  // is raised to primary stress.
  std::unordered_set<std::string> pauseMarks{",", ".", "!", "?", ";", ":", "—", "…",
                                             "(", ")", "«", "»", "\"", "“", "”"};

  // bBeforeTsc, doubledAfterE, doubledAfterO, longLastSyllable, quietFinalS and verbFinalT test
  // the written word; the other patterns rewrite phoneme strings.
  Pattern bBeforeTsc{"b[tsc]"};
  Pattern pBeforeTsk{"p(?=[tsk])"};
  Pattern doubledAfterE{"e(ll|ss|tt|nn|mm|rr)"};
  Pattern doubledAfterO{"o(mm|nn|pp|ll|tt|rr|ff|cc)"};
  Pattern innerPalatalNasal{"ɲ(?!$)"};
  Pattern finalPalatalNasal{"(?<=[aeɛ])ɲ$"};
  Pattern glideAfterCluster{"(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])"};
  Pattern longLastSyllable{"[ôû][^aeiouyéèêàâîôû]*e?s?$"};
  Pattern quietFinalS{"(is|us|és)$"};
  Pattern verbFinalT{"(ait|aient|eut|ont)$"};
};

const Tables& tables() {
  // A function-local static is initialized once, even when first reached from several threads.
  static const Tables t;
  return t;
}

bool isStressMark(char32_t c) { return c == kPrimary || c == kSecondary; }

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}


// Splits on any of the single-byte separators and drops empty pieces, so "a--b" and "-a-b-" both
// give "a", "b".
std::vector<std::string> splitAtAny(const std::string& text, std::string_view separators) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// The last scalar of a string replaced by `by`.
std::string replaceLastScalar(std::string_view phonemes, char32_t by) {
  // An empty string stays empty.
  auto u = scalars(phonemes);
  if (!u.empty()) u.back() = by;
  return fromScalars(u);
}

using StringUtils::replaceAll;

}  // namespace

// Returns the index of the last vowel scalar, except that a final schwa yields to the vowel before
// it. For t,a,b,l,ə the last vowel ə is at 4, so the earlier a at 1 is returned. A lone schwa, as
// in l,ə, still gives 1, and a string without vowels gives -1.
int FrenchPhonology::lastVowelIndex(std::u32string_view u) {
  const auto& vowels = tables().vowels;
  int last = -1;
  for (int i = static_cast<int>(u.size()) - 1; i >= 0; --i) {
    if (vowels.count(u[i])) {
      last = i;
      break;
    }
  }
  if (last < 0 || u[last] != U'ə') return last;
  for (int i = last - 1; i >= 0; --i) {
    if (vowels.count(u[i])) return i;
  }
  return last;
}

// The mark goes directly before the vowel, not before its onset: tablə with primary stress becomes
// tˈablə. A string without vowels is returned unmarked.
std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
  if (stress == Stress::none) return std::string(phonemes);
  auto u = scalars(phonemes);
  const int k = lastVowelIndex(u);
  if (k < 0) return std::string(phonemes);
  u.insert(u.begin() + k, stress == Stress::primary ? kPrimary : kSecondary);
  return fromScalars(u);
}

std::string FrenchPhonology::stripStress(std::string_view phonemes) {
  auto u = scalars(phonemes);
  std::erase_if(u, isStressMark);
  return fromScalars(u);
}

// Stress marks are skipped, j and w count as vowels, and an empty or mark-only string gives false.
bool FrenchPhonology::startsWithVowel(std::string_view phonemes) {
  for (char32_t c : scalars(phonemes)) {
    if (isStressMark(c)) continue;
    return tables().vowels.count(c) || c == U'j' || c == U'w';
  }
  return false;
}

std::string FrenchPhonology::mapToEspeak(std::string_view input, std::string_view word) {
  const Tables& t = tables();
  // 1. Plain g, the glide ɥ, and the ligature and h-aspiré marks.
  std::u32string u;
  for (char32_t c : scalars(input)) {
    if (c == U'ʼ' || c == U'‿') continue;
    u += c == U'g' ? U'ɡ' : c == U'ɥ' ? U'y' : c;
  }
  // 2. A written b before t, s or c is heard as p: put it back.
  if (!word.empty() && t.bBeforeTsc.found(word)) {
    // Only the first p followed by t, s or k is turned back into b, so an obtenir read as ɔptəniʁ
    // becomes ɔbtəniʁ.
    u = scalars(toUtf8(t.pBeforeTsk.replaceFirst(icu::UnicodeString::fromUTF8(fromScalars(u)), "b")));
  }
  // 3. Lost schwa of a first syllable spelled consonant + e (petit read as pti).
  const auto letters = graphemeClusters(word);
  auto isVowelLetter = [](const std::string& c, std::string_view set) { return c.size() == 1 && set.find(c[0]) != std::string_view::npos; };
  // Applies only to the first syllable, and only when the spelling is a plain unaccented e. For
  // petit read as pti, the letters are p,e,t,i,t: p is a consonant letter, t is not in aeiouysxz
  // and differs from the next letter i, and p and t are consonant phonemes with t not an onset
  // second. So ə is inserted after p, giving pəti. A doubled letter, as in belle, blocks the step.
  if (u.size() >= 2 && letters.size() >= 3 && letters[1] == "e" && !isVowelLetter(letters[0], "aeiouy") &&
      !isVowelLetter(letters[2], "aeiouysxz") && (letters.size() == 3 || letters[2] != letters[3]) &&
      t.consonants.count(u[0]) && t.consonants.count(u[1]) && !t.onsetSeconds.count(u[1])) {
    u.insert(u.begin() + 1, U'ə');
  }
  // 4. Open e before a doubled consonant.
  if (!word.empty()) {
    std::string s = fromScalars(u);
    for (const auto& m : t.doubledAfterE.allMatches(word)) {
      // rr maps to the phoneme ʁ, and any other doubled letter to its own letter. Each match turns
      // the first remaining e+consonant into ɛ, so repeated matches move along the string.
      const std::string c = m == "rr" ? "ʁ" : m.substr(0, 1);
      const auto at = s.find("e" + c);
      if (at != std::string::npos) s.replace(at, 1, "ɛ");
    }
    u = scalars(s);
  }
  // 5.-6. Mid vowels against the stressed position.
  const int v = lastVowelIndex(u);
  const bool wordHasOe = word.find("œ") != std::string_view::npos;
  const bool oBeforeDoubled = !word.empty() && t.doubledAfterO.found(word);
  for (size_t i = 0; i < u.size(); ++i) {
    // A vowel followed by the combining tilde is nasal and is left alone.
    const bool nasal = i + 1 < u.size() && u[i + 1] == kTilde;
    if (nasal) continue;
    const int at = static_cast<int>(i);
    // An œ before the stressed vowel becomes ø. At or after it, œ becomes ø only before v, p, t or
    // b, and only when the word is not itself spelled with œ.
    if (u[i] == U'œ') {
      if (at < v) {
        u[i] = U'ø';
      } else if (i + 1 < u.size() && std::u32string_view(U"vptb").find(u[i + 1]) != std::u32string_view::npos &&
                 !wordHasOe) {
        u[i] = U'ø';
      }
    } else if (u[i] == U'ɔ' && at < v) {
      // An ɔ before the stressed vowel closes to o unless two consonants follow that do not form
      // an onset, or the spelling has o before a doubled consonant.
      const bool closed = i + 2 < u.size() && t.consonants.count(u[i + 1]) && t.consonants.count(u[i + 2]) &&
                          !t.onsetSeconds.count(u[i + 2]);
      if (!oBeforeDoubled && !closed) u[i] = U'o';
    }
  }
  // 7. Medial schwa between vowel-consonant and consonant-vowel (samədi as samdi).
  if (u.size() >= 5) {
    // The bound keeps i+2 inside the string. For s,a,m,ə,d,i at i=3, ə sits between consonants m
    // and d with vowels a and i beyond them, so it is erased, giving samdi. i is not stepped back
    // after an erase, so the scalar that moved into i is not rechecked.
    for (size_t i = 2; i + 3 <= u.size(); ++i) {
      if (u[i] == U'ə' && t.consonants.count(u[i - 1]) && t.consonants.count(u[i + 1]) && t.vowels.count(u[i - 2]) &&
          t.vowels.count(u[i + 2])) {
        u.erase(u.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // 8.-10. Palatal nasal and the glide after a cluster, through the patterns.
  auto s = icu::UnicodeString::fromUTF8(fromScalars(u));
  // A ɲ anywhere but the end becomes nj, and a final ɲ after a, e or ɛ does too; any other final ɲ
  // stays. ij after a consonant plus l or ʁ and before a vowel becomes i, as in pʁijɛʁ to pʁiɛʁ.
  s = t.innerPalatalNasal.replaceAll(s, "nj");
  s = t.finalPalatalNasal.replaceAll(s, "nj");
  s = t.glideAfterCluster.replaceAll(s, "i");
  std::string out = toUtf8(s);
  // 11. Long o and y under a written ô or û in the last syllable.
  if (!word.empty() && t.longLastSyllable.found(word)) {
    auto r = scalars(out);
    const int k = lastVowelIndex(r);
    if (k >= 0 && (r[k] == U'o' || r[k] == U'y')) {
      r.insert(r.begin() + k + 1, kLength);
      out = fromScalars(r);
    }
  }
  return out;
}

// Adds the linking sound before a vowel-initial next word. The choice rests on the last written
// letter L, with apostrophes removed, and the last non-stress phoneme l. An empty word or a
// phoneme string holding only marks comes back unchanged.
std::string FrenchPhonology::applyLiaison(std::string_view word, std::string_view phonemes) {
  const Tables& t = tables();
  std::string w(word);
  std::erase(w, '\'');
  if (w.empty()) return std::string(phonemes);
  const auto letters = graphemeClusters(w);
  const std::string& L = letters.back();
  char32_t l = 0;
  {
    const auto u = scalars(phonemes);
    for (auto it = u.rbegin(); it != u.rend(); ++it) {
      if (!isStressMark(*it)) {
        l = *it;
        break;
      }
    }
  }
  if (l == 0) return std::string(phonemes);
  std::string out(phonemes);
  // When the s is already sounded, six and dix voice it to z, words ending in es add z, and others
  // stay as they are. Otherwise, listed words add z, endings is, us and és stay silent, and the
  // rest add z, so les read as le becomes lez.
  if (L == "s" || L == "x" || L == "z") {
    if (l == U'z' || l == U's') {
      if (t.voicedFinalS.count(w)) return replaceLastScalar(phonemes, U'z');
      if (w.ends_with("es")) return out + "z";
      return out;
    }
    if (t.sLiaisonWords.count(w)) return out + "z";
    if (t.quietFinalS.found(w)) return out;
    return out + "z";
  }
  // A nasal vowel ends in the combining tilde, so for listed words l is kTilde: on read as ɔ̃
  // becomes ɔ̃n.
  if (L == "n") return t.nasalLiaisonWords.count(w) && l == kTilde ? out + "n" : out;
  if (L == "t" || L == "d") {
    // Words ending in ent that finish on a consonant phoneme add t. Words whose t or d is already
    // heard add nothing. Listed words and ait, aient, eut or ont endings add t.
    if (w.ends_with("ent") && t.consonants.count(l)) return out + "t";
    if (l == U't' || l == U'd') return out;
    if (t.tLiaisonWords.count(w)) return out + "t";
    if (t.verbFinalT.found(w)) return out + "t";
    return out;
  }
  if (L == "f") return w == "neuf" && l == U'f' ? replaceLastScalar(phonemes, U'v') : out;
  if (L == "p") return (w == "trop" || w == "beaucoup") && l != U'p' ? out + "p" : out;
  return out;
}

// On a miss, a word without a hyphen or apostrophe gives empty phonemes. A word with one has its
// pieces joined unstressed and is stressed once as a whole, with hAspire false.
FrenchPhonology::WordPhonemes FrenchPhonology::wordPhonemes(const std::string& word, Stress stress,
                                                           const Lookup& lookup) {
  const auto found = lookup(word);
  if (!found) {
    if (word.find_first_of("-'") == std::string::npos) return {};
    std::string joined;
    for (const auto& part : splitAtAny(word, "-'")) joined += wordPhonemes(part, Stress::none, lookup).phonemes;
    return {addStress(joined, stress), false};
  }
  if (found->kind == Pronunciation::Kind::ipa) {
    // A leading ʼ in the IPA marks h aspiré; mapToEspeak then drops that mark.
    const bool hAspire = found->phonemes.rfind("ʼ", 0) == 0;
    return {addStress(mapToEspeak(found->phonemes, word), stress), hAspire};
  }
  // A lexicon entry that already carries primary stress is kept as written when primary is asked.
  // Otherwise its marks are stripped and the requested level is reapplied, so none yields an
  // unmarked string.
  if (stress == Stress::primary && found->phonemes.find("ˈ") != std::string::npos) {
    return {found->phonemes, found->hAspire};
  }
  return {addStress(stripStress(found->phonemes), stress), found->hAspire};
}

// The overrides match the word as given, case included. The lexicon is tried case-sensitively
// first, then lower-cased, and h aspiré is always read from the lower-cased word.
std::optional<Pronunciation> FrenchPhonology::lookup(const std::string& word, const KokoroAneLexicon& lexicon) {
  if (const auto it = tables().citationOverrides.find(word); it != tables().citationOverrides.end()) {
    return Pronunciation::ipa(it->second);
  }
  const auto lower = lowercased(word);
  const bool hAspire = lexicon.hAspireWords.count(lower) > 0;
  if (const auto it = lexicon.caseSensitive.find(word); it != lexicon.caseSensitive.end()) {
    return Pronunciation::lexicon(it->second, hAspire);
  }
  if (const auto it = lexicon.lower.find(lower); it != lexicon.lower.end()) {
    return Pronunciation::lexicon(it->second, hAspire);
  }
  return std::nullopt;
}

// A word token is a run of letters, extended by each apostrophe or hyphen that is followed by a
// letter, plus one trailing apostrophe. So "l'homme" and "c'est-à-dire" are single tokens and
// "qu'" keeps its mark. Digits and underscores vanish without setting a space, and every other
// cluster becomes its own non-word token.
std::vector<FrenchPhonology::Token> FrenchPhonology::tokenize(std::string_view text) {
  const auto chars = graphemeClusters(text);
  auto isWhite = [](const std::string& c) { return isWhiteSpaceScalar(scalars(c).front()); };
  std::vector<Token> tokens;
  bool pendingSpace = false;
  size_t i = 0;
  while (i < chars.size()) {
    const std::string& c = chars[i];
    if (isWhite(c)) {
      pendingSpace = true;
      ++i;
    } else if (isLetterCharacter(c)) {
      std::string word;
      while (i < chars.size() && isLetterCharacter(chars[i])) word += chars[i++];
      while (i + 1 < chars.size() && (chars[i] == "'" || chars[i] == "-") && isLetterCharacter(chars[i + 1])) {
        word += chars[i++];
        while (i < chars.size() && isLetterCharacter(chars[i])) word += chars[i++];
      }
      if (i < chars.size() && chars[i] == "'") word += chars[i++];
      tokens.push_back({std::move(word), true, pendingSpace});
      pendingSpace = false;
    } else if (isNumberCharacter(c) || c == "_") {
      ++i;
    } else {
      tokens.push_back({c, false, pendingSpace});
      pendingSpace = false;
      ++i;
    }
  }
  return tokens;
}

// Every token in the span must be a word, compared lower-cased. The result gives the number of
// tokens consumed and the phrase's phonemes; "est-ce que" spans the tokens "est-ce" and "que".
std::optional<std::pair<size_t, std::string>> FrenchPhonology::matchPhrase(const std::vector<Token>& tokens, size_t at) {
  for (const auto& phrase : tables().phrases) {
    const size_t n = phrase.tokens.size();
    if (tokens.size() - at < n) continue;
    bool matches = true;
    for (size_t j = 0; j < n && matches; ++j) matches = tokens[at + j].isWord;
    for (size_t j = 0; j < n && matches; ++j) matches = lowercased(tokens[at + j].text) == phrase.tokens[j];
    if (matches) return std::pair{n, phrase.phonemes};
  }
  return std::nullopt;
}

bool FrenchPhonology::isSpelledAcronym(std::string_view text) {
  // The text must be unchanged by upper-casing and changed by lower-casing, so caseless text is
  // rejected. A single letter is spelled when it has a letter name, except A and Y. Two to five
  // clusters are spelled when none is a vowel letter: "SNCF" is, "ONU" and "ABCDEFG" are not.
  if (uppercased(text) != text || lowercased(text) == text) return false;
  const auto chars = graphemeClusters(text);
  if (chars.size() == 1) return tables().letterNames.count(lowercased(text)) && text != "A" && text != "Y";
  if (chars.size() > 5) return false;
  static const std::unordered_set<std::string> vowels = [] {
    std::unordered_set<std::string> set;
    for (auto& c : graphemeClusters("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ")) set.insert(c);
    return set;
  }();
  for (const auto& c : chars) {
    if (vowels.count(c)) return false;
  }
  return true;
}

// Clusters without a letter name are skipped. Each name gets secondary stress and the last gets
// primary, so sncf gives ˌɛsˌɛnsˌeˈɛf.
std::string FrenchPhonology::spell(std::string_view lowerWord) {
  std::vector<const std::string*> names;
  for (const auto& c : graphemeClusters(lowerWord)) {
    if (const auto it = tables().letterNames.find(c); it != tables().letterNames.end()) names.push_back(&it->second);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += addStress(*names[i], i + 1 == names.size() ? Stress::primary : Stress::secondary);
  }
  return out;
}

namespace {

// word is the lower-case key applyLiaison reads, and empty phonemes make join drop the item.
struct Item {
  bool isWord = false;
  std::string phonemes;
  std::string word;
  bool hAspire = false;
  bool spaceBefore = false;
};

// A dropped item passes its preceding space on to the next printed item. A space goes in when
// whitespace came before, or when two words meet, so punctuation without whitespace is glued to
// the word before it: "word, word".
std::string join(const std::vector<Item>& items) {
  std::string out;
  bool previousIsWord = false;
  bool pendingSpace = false;
  for (const auto& item : items) {
    if (item.phonemes.empty()) {
      pendingSpace = pendingSpace || item.spaceBefore;
      continue;
    }
    if (!out.empty() && (item.spaceBefore || pendingSpace || (item.isWord && previousIsWord))) out += ' ';
    out += item.phonemes;
    previousIsWord = item.isWord;
    pendingSpace = false;
  }
  return out;
}

Stress stressOf(const std::string& key) {
  if (tables().unstressedWords.count(key)) return Stress::none;
  if (tables().secondaryWords.count(key)) return Stress::secondary;
  return Stress::primary;
}

// The first part is unstressed if it is a listed function word, and primary otherwise. A lone t
// part is just t, reduced clitics take their short form, listed clitics stay unstressed, moi and
// toi get secondary stress, and other parts get primary.
FrenchPhonology::WordPhonemes hyphenated(const std::string& w, const FrenchPhonology::Lookup& lookup) {
  using FP = FrenchPhonology;
  const Tables& t = tables();
  const auto parts = splitAtAny(w, "-");
  std::vector<FP::WordPhonemes> said;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (i == 0) {
      said.push_back(FP::wordPhonemes(part, t.unstressedWords.count(part) ? Stress::none : Stress::primary, lookup));
    } else if (part == "t") {
      said.push_back({"t", false});
    } else if (const auto it = t.reducedClitics.find(part); it != t.reducedClitics.end()) {
      said.push_back({it->second, false});
    } else if (t.unstressedClitics.count(part)) {
      said.push_back(FP::wordPhonemes(part, Stress::none, lookup));
    } else if (part == "moi" || part == "toi") {
      said.push_back(FP::wordPhonemes(part, Stress::secondary, lookup));
    } else {
      said.push_back(FP::wordPhonemes(part, Stress::primary, lookup));
    }
  }
  std::string joined;
  for (size_t i = 0; i < said.size(); ++i) {
    // Parts link when the next one starts with a vowel and is not h aspiré: in "vont-ils", vont is
    // a listed t word, so t is added before ils. The whole takes its h aspiré from the first part.
    const bool linked = i + 1 < said.size() && !said[i + 1].hAspire && FP::startsWithVowel(said[i + 1].phonemes);
    joined += linked ? FP::applyLiaison(parts[i], said[i].phonemes) : said[i].phonemes;
  }
  return {joined, said.empty() ? false : said.front().hAspire};
}

}  // namespace

std::string FrenchPhonology::phonemize(std::string_view input, const IsLexiconEntry& isLexiconEntry,
                                       const Lookup& lookup) {
  const Tables& t = tables();
  // NFC makes accented letters single clusters so they match the tables. The quote swaps mean
  // later steps see only ' and curly quotes.
  std::string text = nfc(input);
  replaceAll(text, "’", "'");
  replaceAll(text, "«", "“");
  replaceAll(text, "»", "”");
  const auto tokens = tokenize(text);
  // An empty word skips the caller's lookup and counts as a miss.
  const Lookup guarded = [&](const std::string& word) -> std::optional<Pronunciation> {
    if (word.empty()) return std::nullopt;
    return lookup(word);
  };

  std::vector<Item> items;
  items.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    Item item;
    item.spaceBefore = token.spaceBefore;
    if (!token.isWord) {
      item.phonemes = token.text;
      items.push_back(std::move(item));
      continue;
    }
    item.isWord = true;
    if (const auto phrase = matchPhrase(tokens, i)) {
      item.phonemes = phrase->second;
      // Liaison after a phrase is judged by its last token, and i skips the phrase's remaining
      // tokens.
      item.word = lowercased(tokens[i + phrase->first - 1].text);
      items.push_back(std::move(item));
      i += phrase->first - 1;
      continue;
    }
    std::string w = lowercased(token.text);
    const bool endedWithApostrophe = w.ends_with("'");
    while (w.ends_with("'")) w.pop_back();
    // The test uses the original casing, since w is already lower-cased.
    if (isSpelledAcronym(token.text)) {
      item.phonemes = spell(w);
      item.word = w;
      items.push_back(std::move(item));
      continue;
    }
    // Elision: the elided word's phonemes go in front of the rest.
    std::string prefix;
    // A token still ending in an apostrophe had no letter after it, as in "l' homme". It yields
    // only the prefix phonemes and no word.
    if (endedWithApostrophe && t.elisionPrefixes.count(w)) {
      prefix = t.elisionPrefixes.at(w);
      w.clear();
    } else if (const auto apostrophe = w.find('\''); apostrophe != std::string::npos && !isLexiconEntry(w)) {
      if (const auto it = t.elisionPrefixes.find(w.substr(0, apostrophe)); it != t.elisionPrefixes.end()) {
        prefix = it->second;
        w = w.substr(apostrophe + 1);
      }
    }
    // When w keeps a listed prefix because the lexicon knew it whole, stress and liaison follow
    // the part after the apostrophe.
    std::string key = w;
    if (const auto apostrophe = w.find('\''); apostrophe != std::string::npos &&
                                              t.elisionPrefixes.count(w.substr(0, apostrophe))) {
      key = w.substr(apostrophe + 1);
    }
    Stress level = stressOf(key);
    // The end of the text counts as a full stop, so the last word always keeps primary stress.
    const std::string nextText = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
    if (level != Stress::primary && t.pauseMarks.count(nextText)) level = Stress::primary;

    WordPhonemes said;
    // Only primary-stressed hyphenated words take the per-part route; the rest go whole through
    // wordPhonemes.
    if (w.find('-') != std::string::npos && level == Stress::primary) {
      said = hyphenated(w, guarded);
    } else if (!w.empty()) {
      said = wordPhonemes(w, level, guarded);
    }
    // The prefix is mapped with an empty spelling, so every step that reads the written word is
    // skipped.
    item.phonemes = prefix.empty() ? said.phonemes : mapToEspeak(prefix, "") + said.phonemes;
    item.word = key;
    item.hAspire = said.hAspire;
    items.push_back(std::move(item));
  }

  // This runs after every word is resolved, so the next item's phonemes and h aspiré are known. A
  // punctuation token between two words blocks liaison, since both neighbours must be words.
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const Item& next = items[i + 1];
    if (items[i].isWord && next.isWord && !next.hAspire && startsWithVowel(next.phonemes)) {
      items[i].phonemes = applyLiaison(items[i].word, items[i].phonemes);
    }
  }
  return join(items);
}

}  // namespace sonalith
