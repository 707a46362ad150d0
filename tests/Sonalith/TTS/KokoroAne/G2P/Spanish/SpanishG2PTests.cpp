// The Spanish rules on the worked examples (empty lexicon unless said), then the generated small
// lexicon: only the first phone of an entry adapts, function words reach it only when stressed.
#include <gtest/gtest.h>

#include "Sonalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Sonalith/TTS/KokoroAne/G2P/Spanish/SpanishG2P.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using sonalith::KokoroAneLexicon;
using sonalith::SpanishG2P;

// One Spanish input and the phoneme string expected for it.
struct Case {
  const char* text;
  const char* expected;
};

// Phonemizes every case with the given lexicon; the default empty lexicon leaves only the spelling
// rules.
void expectAll(std::initializer_list<Case> cases, const KokoroAneLexicon& lexicon = KokoroAneLexicon::empty()) {
  for (const auto& c : cases) EXPECT_EQ(SpanishG2P::phonemize(c.text, lexicon), c.expected) << c.text;
}

TEST(SpanishG2PTest, PunctuationAndSpacing) {
  // Guillemets become curly quotes. A lone h gives nothing, which leaves a double space, and the b
  // after it still reads as β. Digits and whitespace-only text give an empty string.
  expectAll({{"casa", "kˈasa"},
             {"¿Qué tal?", "¿kˈe tˈal?"},
             {"Hola, mundo.", "ˈola, mˈundo."},
             {"«Hola»", "“ˈola”"},
             {"(hola)", "(ˈola)"},
             {"sí — no", "sˈi — nˈo"},
             {"a h b", "a  β"},
             {"", ""},
             {"  \t ", ""},
             {"2024 12", ""},
             {"!", "!"}});
}

TEST(SpanishG2PTest, ContextAcrossWordsAndPauses) {
  // Context runs across words: b after a word becomes β unless a comma or other pause comes
  // between. n takes the place of a following b (m) or g (ŋ). A dropped digit is no pause, so the
  // g in gatos is ɣ.
  expectAll({{"sol beso", "sˈol βˈeso"},
             {"sol, beso", "sˈol, bˈeso"},
             {"sí ¿verdad?", "sˈi ¿βeɾðˈad?"},
             {"un beso", "ˈum bˈeso"},
             {"un gato", "ˈuŋ ɡˈato"},
             {"ciudad alta", "θjuðˈað ˈalta"},
             {"ciudad entra", "θjuðˈad ˈɛntɾa"},
             {"tengo 3 gatos", "tˈɛŋɡo ɣˈatos"},
             {"l'agua", "l ˈaɣwa"}});
}

TEST(SpanishG2PTest, FunctionWordsAndStressClasses) {
  // Function words stay unstressed unless a pause or the end follows them, as with ¿Para? and the
  // final de.
  expectAll({{"el gato", "el ɣˈato"},
             {"para ti", "pˌaɾa tˈi"},
             {"¿Para?", "¿pˈaɾa?"},
             {"es de", "ˈes ðˈe"},
             {"de Madrid", "de maðɾˈid"},
             {"pan y vino", "pˈan i βˈino"}});
}

TEST(SpanishG2PTest, WordsByRule) {
  expectAll({// inner allophones
             {"lobo", "lˈoβo"},
             {"club", "klˈuβ"},
             {"hombre", "ˈombɾe"},
             {"apto", "ˈapːto"},
             // stress
             {"ciudad", "θjuðˈad"},
             {"Zoë", "θoˈe"},
             {"jamón", "xamˈon"},
             {"universidad", "ˌuniβˌeɾsiðˈad"},
             {"Uruguay", "ˌuɾuɣwˈI"},
             // open e and the adverb ending
             {"cuento", "kwˈɛnto"},
             {"mente", "mˈɛnte"},
             {"bien", "bjˈen"},
             {"rápidamente", "rˈapiðamˈente"},
             {"demente", "dˈemˈente"},
             // glides and diphthongs
             {"hoy", "ˈoɪ"},
             {"muy", "mˈuj"},
             {"rey", "rˈA"},
             {"aire", "ˈIɾe"},
             {"causa", "kˈWsa"},
             {"siete", "sjˈete"},
             {"cliente", "kliˈɛnte"},
             {"riendo", "riˈɛndo"},
             // letters
             {"mayo", "mˈaʝo"},
             {"noche", "nˈoʧe"},
             {"calle", "kˈaʎe"},
             {"niño", "nˈiɲo"},
             {"queso", "kˈeso"},
             {"guerra", "ɡˈera"},
             {"guitarra", "ɡitˈara"},
             {"pingüino", "piŋɡwˈino"},
             {"taxi", "tˈaksi"},
             {"zapato", "θapˈato"},
             {"vaca", "bˈaka"},
             {"cielo", "θjˈelo"},
             {"ahora", "aˈoɾa"},
             {"honra", "ˈonra"},
             {"ring", "rˈiŋ"},
             // foreign letters
             {"façade", "fakˈaðe"},
             {"Straße", "stɾˈae"},
             {"pst", "pst"}});
}

TEST(SpanishG2PTest, AcronymsAndCapitals) {
  // All-capital words are spelled as letter names with stress on the last letter, but ONU and the
  // six-letter BCDFGH are read as words. isAcronym accepts Ñ and rejects Y, BY and mixed case.
  expectAll({{"PP", "pˌepˈe"},
             {"BBC", "bˌeβˌeθˈe"},
             {"PSC", "pˌeˌeseθˈe"},
             {"B", "bˈe"},
             {"A", "ˈa"},
             {"ONU", "ˈonu"},
             {"BCDFGH", "bkdfɡ"}});  // six letters: a word, and one without a nucleus
  EXPECT_TRUE(SpanishG2P::isAcronym("Ñ"));
  EXPECT_FALSE(SpanishG2P::isAcronym("Y"));
  EXPECT_FALSE(SpanishG2P::isAcronym("BY"));
  EXPECT_FALSE(SpanishG2P::isAcronym("Pp"));
}

TEST(SpanishG2PTest, PiecesOfTheRules) {
  // Diacritics outside the Spanish set are removed, and ß, ø and digits are dropped; the Spanish
  // letters pass as they are.
  EXPECT_EQ(SpanishG2P::foldForeign("çàëßø1"), "cae");
  EXPECT_EQ(SpanishG2P::foldForeign("áéíóúüñ"), "áéíóúüñ");
  // A silent letter alone gives an empty word.
  EXPECT_EQ(SpanishG2P::phonemizeWord("h", SpanishG2P::Stress::primary), "");
  EXPECT_EQ(SpanishG2P::phonemizeWord("ß", SpanishG2P::Stress::primary), "");
  EXPECT_EQ(SpanishG2P::applyAllophones("bˈebe", U'a', true), "βˈebe");
  EXPECT_EQ(SpanishG2P::applyAllophones("bt", U'a', false), "bt");
  // An n before p turns into m within the string, even with no previous character.
  EXPECT_EQ(SpanishG2P::applyAllophones("anpa", std::nullopt, false), "ampa");
  const std::vector<SpanishG2P::Token> tokens{{"hola", true}, {"¿", false}, {"qué", true}};
  // Words become letter tokens (true) and punctuation becomes its own token (false); the digit 7
  // is dropped.
  EXPECT_EQ(SpanishG2P::tokenize("hola 7¿qué"), tokens);
}

TEST(SpanishG2PTest, LexiconEntriesAdaptOnlyTheirFirstPhone) {
  KokoroAneLexicon lexicon;
  // lower holds lower-case keys; caseSensitive is looked up first with the word as written.
  lexicon.lower = {{"bebe", "bˈebe"}, {"de", "dˈeː"}, {"luz", "lˈuθ"}};
  lexicon.caseSensitive = {{"Casa", "kˈAsa"}, {"luz", "lˈuθː"}};
  // As the expectations show, only the first phone of an entry takes the context allophone: b in
  // bebe becomes β after la but stays b after un.
  expectAll({{"la bebe", "la βˈebe"},
             {"un bebe", "ˈum bˈebe"},
             {"es de", "ˈes ðˈeː"},        // stressed before the end: the entry
             {"de Madrid", "de maðɾˈid"},  // unstressed: the rules
             {"Casa", "kˈasa"},            // a capital key is never reached
             {"Luz", "lˈuθː"}},            // the case-sensitive map first
            lexicon);
}

}  // namespace
