// The French rules: the word rules step by step, then the text pass over the generated small
// lexicon (phrases, elision, acronyms, stress before pauses, hyphenated words and clitics, liaison
// and what blocks it).
#include <gtest/gtest.h>

#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"
#include "tests/Sonalith/TTS/KokoroAne/G2P/French/FrenchTestSupport.hpp"

namespace {

using sonalith::FrenchPhonology;
using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;

// Runs the whole text pass over the small lexicon. The first lambda says whether a word is known:
// an exact case-sensitive key, or its lower-cased form in the lower map. The second returns its
// pronunciation.
std::string say(const std::string& text) {
  const auto& lexicon = sonalith::testing::smallFrenchLexicon();
  return FrenchPhonology::phonemize(
      text,
      [&](const std::string& w) {
        return lexicon.caseSensitive.count(w) > 0 || lexicon.lower.count(sonalith::lowercased(w)) > 0;
      },
      [&](const std::string& w) { return FrenchPhonology::lookup(w, lexicon); });
}

// Indices count Unicode scalars. "pətit" gives 3, its "i". A final ə is passed over when an
// earlier vowel exists, so "dəvə" gives 1, while "ʒə" with one vowel also gives 1. No vowel, or
// empty input, gives -1.
TEST(FrenchPhonologyTest, StressMarksGoBeforeTheStressedVowel) {
  struct Case {
    const char* phonemes;
    int index;
  } cases[] = {{"pətit", 3}, {"ʒə", 1}, {"lə", 1}, {"st", -1}, {"dəvə", 1}, {"", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(sonalith::scalars(c.phonemes)), c.index) << c.phonemes;
  }
  // The mark goes before the vowel lastVowelIndex picks, here "u" after the two-scalar "ɔ̃".
  // Without a vowel, "st" is returned unchanged.
  EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::primary), "bɔ̃ʒˈuʁ");
  EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::secondary), "bɔ̃ʒˌuʁ");
  EXPECT_EQ(FrenchPhonology::addStress("bɔ̃ʒuʁ", Stress::none), "bɔ̃ʒuʁ");
  EXPECT_EQ(FrenchPhonology::addStress("st", Stress::primary), "st");
  EXPECT_EQ(FrenchPhonology::stripStress("ˌabˈa"), "aba");
  // A leading stress mark is skipped and "w" counts as a vowel start. A lone mark is not one.
  EXPECT_TRUE(FrenchPhonology::startsWithVowel("ˈɔm"));
  EXPECT_TRUE(FrenchPhonology::startsWithVowel("wazo"));
  EXPECT_FALSE(FrenchPhonology::startsWithVowel("ˈ"));
  EXPECT_FALSE(FrenchPhonology::startsWithVowel("ʃa"));
}

// The second argument is the spelling, which some rules check (e.g. "absent" for b before s,
// "belle" for ɛ). Cases with an empty spelling exercise rules that need none.
TEST(FrenchPhonologyTest, MapToEspeakStepByStep) {
  struct Case {
    const char* step;
    const char* phonemes;
    const char* word;
    const char* expected;
  } cases[] = {
      {"plain g, ɥ, marks", "gɥʼa‿", "", "ɡya"},
      {"b before t, s, c", "apsɑ̃", "absent", "absɑ̃"},
      {"lost schwa", "pti", "petit", "pəti"},
      {"no lost schwa after an onset", "pti", "prendre", "pti"},
      {"no lost schwa before s", "dsy", "dessus", "dsy"},
      {"open e before ll", "bel", "belle", "bɛl"},
      {"open e before rr", "teʁ", "terre", "tɛʁ"},
      {"œ before the stress", "œʁœ", "heureux", "øʁœ"},
      {"œ stressed before t", "mœt", "meute", "møt"},
      {"œ spelled œ stays", "vœt", "vœte", "vœt"},
      {"ɔ in an open syllable", "kɔte", "côté", "kote"},
      {"ɔ before a doubled consonant", "sɔmɛ", "sommet", "sɔmɛ"},
      {"ɔ in a closed syllable", "pɔʁte", "porter", "pɔʁte"},
      {"ɔ̃ untouched", "bɔ̃te", "bonté", "bɔ̃te"},
      {"medial schwa", "samədi", "samedi", "samdi"},
      {"inner ɲ", "aɲo", "agneau", "anjo"},
      {"final ɲ after a", "mɔ̃taɲ", "", "mɔ̃tanj"},
      {"final ɲ after i", "liɲ", "ligne", "liɲ"},
      {"final ɲ after o", "moɲ", "", "moɲ"},
      {"glide after a cluster", "plije", "plier", "plie"},
      {"long o", "kot", "côte", "koːt"},
      {"long y", "flyt", "flûte", "flyːt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FrenchPhonology::mapToEspeak(c.phonemes, c.word), c.expected) << c.step;
}

// The consonant added follows the spelling: six and dix add z, neuf adds v, grand adds t, bon adds
// n. Amis, main, chat and sept get none, and phonemes of only a mark, or an apostrophe as the
// word, stay unchanged.
TEST(FrenchPhonologyTest, LiaisonConsonants) {
  struct Case {
    const char* word;
    const char* phonemes;
    const char* expected;
  } cases[] = {
      {"six", "sis", "siz"},         {"les", "le", "lez"},           {"amis", "ami", "ami"},
      {"bon", "bɔ̃", "bɔ̃n"},          {"neuf", "nœf", "nœv"},         {"trop", "tʁo", "tʁop"},
      {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},      {"dix", "dˈis", "dˈiz"},        {"vous", "vu", "vuz"},
      {"parlent", "paʁl", "paʁlt"},  {"était", "etɛ", "etɛt"},       {"sept", "sɛt", "sɛt"},
      {"rien", "ʁjɛ̃", "ʁjɛ̃n"},        {"main", "mɛ̃", "mɛ̃"},           {"l'un", "lœ̃", "lœ̃n"},
      {"beaucoup", "bokˈu", "bokˈup"}, {"avait", "avɛ", "avɛt"},     {"chat", "ʃa", "ʃa"},
      {"'", "l", "l"},               {"les", "ˈ", "ˈ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrenchPhonology::applyLiaison(c.word, c.phonemes), c.expected) << c.word << " " << c.phonemes;
  }
}

// The lexicon's flag, and a leading ʼ on an IPA answer, both set the second field of the result;
// the ʼ itself is removed. For "arc-en-ciel" each part is looked up, any stress on "en" is dropped
// and only the last part is marked. An unknown word gives ("", false).
TEST(FrenchPhonologyTest, WordPhonemesByKindOfPronunciation) {
  const auto lookup = [](const std::string& w) -> std::optional<Pronunciation> {
    if (w == "marqué") return Pronunciation::lexicon("maʁkˈe", false);
    if (w == "hache") return Pronunciation::lexicon("aʃ", true);
    if (w == "hibou") return Pronunciation::ipa("ʼibu");
    if (w == "arc") return Pronunciation::lexicon("aʁk", false);
    if (w == "en") return Pronunciation::lexicon("ˈɑ̃", false);
    if (w == "ciel") return Pronunciation::ipa("sjɛl");
    return std::nullopt;
  };
  using WP = FrenchPhonology::WordPhonemes;
  EXPECT_EQ(FrenchPhonology::wordPhonemes("marqué", Stress::primary, lookup), (WP{"maʁkˈe", false}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("marqué", Stress::secondary, lookup), (WP{"maʁkˌe", false}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("marqué", Stress::none, lookup), (WP{"maʁke", false}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("hache", Stress::primary, lookup), (WP{"ˈaʃ", true}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("hibou", Stress::primary, lookup), (WP{"ibˈu", true}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("arc-en-ciel", Stress::primary, lookup), (WP{"aʁkɑ̃sjˈɛl", false}));
  EXPECT_EQ(FrenchPhonology::wordPhonemes("inconnu", Stress::primary, lookup), (WP{"", false}));
}

TEST(FrenchPhonologyTest, TextPass) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // punctuation and stress before a pause
      {"Bonjour, le monde !", "bɔ̃ʒˈuʁ, lə mˈɔ̃d !"},
      {"je pense à lui", "ʒə pˈɑ̃s a lɥˈi"},
      {"le, monde", "lˈə, mˈɔ̃d"},
      {"", ""},
      {"2024", ""},
      {"le 2024 monde", "lə mˈɔ̃d"},
      {"bon_ami", "bˈɔ̃n amˈi"},
      // phrases
      {"tout le monde", "tulmˈɔ̃d"},
      {"Tout le monde", "tulmˈɔ̃d"},
      {"parce que", "paʁskˌə"},
      {"est-ce que", "ɛs kə"},
      {"c'est-à-dire", "sɛtadˈiʁ"},
      {"etc.", "ɛtseteʁˈa."},
      // elision
      {"l'homme", "lˈɔm"},
      {"l’homme", "lˈɔm"},
      {"l' homme", "l ˈɔm"},
      {"aujourd'hui", "oʒuʁdɥˈi"},
      // acronyms and capitals
      {"SNCF", "ˌɛsˌɛnsˌeˈɛf"},
      {"PDG", "pˌedˌeʒˈe"},
      {"X", "ˈiks"},
      {"A", "ˈa"},
      {"Y", "ˈi"},
      {"ONU va", "vˈa"},
      // lookups: overrides, case-sensitive keys only in lower case
      {"il est grand", "il ɛ ɡʁˈɑ̃"},
      {"zut", "zˈyt"},
      {"Paris", ""},
      {"noel", "noˈɛl"},
      // hyphenated words and clitics
      {"suis-je", "sɥˈiʒ"},
      {"a-t-il", "atil"},
      {"dis-moi", "dˈimwˌa"},
      {"allons-y", "alˈɔ̃zi"},
      {"arc-en-ciel", "ˈaʁkɑ̃sjˈɛl"},
      // liaison, and what blocks it
      {"les amis", "lez amˈi"},
      {"les « amis »", "lˈe “ amˈi ”"},
      {"les héros", "le eʁˈo"},
      {"grand homme", "ɡʁˈɑ̃t ˈɔm"},
      {"grand haricot", "ɡʁˈɑ̃ aʁikˈo"},
      {"vous avez", "vuz avˈe"},
      {"vous, avez", "vˈu, avˈe"},
      {"six amis", "sˈiz amˈi"},
  };
  // Each case runs through say(), so it depends only on the small lexicon; digits contribute
  // nothing, as "2024" shows.
  for (const auto& c : cases) EXPECT_EQ(say(c.text), c.expected) << c.text;
}

TEST(FrenchPhonologyTest, TokensPhrasesAndAcronyms) {
  using T = FrenchPhonology::Token;
  // "3_x-" yields just "x" and "-": the digit and underscore are dropped.
  EXPECT_EQ(FrenchPhonology::tokenize("l' a-t-il 3_x- !"),
            (std::vector<T>{{"l'", true, false}, {"a-t-il", true, true}, {"x", true, true}, {"-", false, false},
                            {"!", false, true}}));
  const auto tokens = FrenchPhonology::tokenize("tout , le monde");
  EXPECT_EQ(FrenchPhonology::matchPhrase(tokens, 0), std::nullopt);  // punctuation inside
  // "parce" is the last token, so no phrase can start there.
  EXPECT_EQ(FrenchPhonology::matchPhrase(FrenchPhonology::tokenize("x parce"), 1), std::nullopt);
  struct Case {
    const char* text;
    bool spelled;
  } cases[] = {{"SNCF", true}, {"PDG", true},    {"X", true},  {"A", false},     {"Y", false},
               {"ONU", false}, {"ABCDEF", false}, {"Sncf", false}, {"BCDFGH", false}, {"É", false}};
  // Only some all-capital forms are spelled. Single vowel letters, "ONU", six-letter strings,
  // mixed case and "É" are not.
  for (const auto& c : cases) EXPECT_EQ(FrenchPhonology::isSpelledAcronym(c.text), c.spelled) << c.text;
  // spell() takes lower-case letters: each letter gets secondary stress except the last, which
  // gets primary. A digit gives "".
  EXPECT_EQ(FrenchPhonology::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
  EXPECT_EQ(FrenchPhonology::spell("3"), "");
}

}  // namespace
