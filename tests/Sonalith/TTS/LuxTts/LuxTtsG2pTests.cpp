// The converter over the generated lexicon and aux files (tools/make_luxtts_lexicon.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Base/Environment.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
namespace fs = std::filesystem;

// Test data lives under luxtts: resources holds the generated lexicon and aux files, and broken
// holds damaged copies of them.
fs::path data() { return parlune::testing::testDataDir() / "luxtts"; }
fs::path resources() { return data() / "resources"; }
fs::path goodLexicon() { return resources() / "luxtts_en_us_lexicon.tsv.zz"; }
fs::path goodAux() { return resources() / "luxtts_en_us_g2p_aux.json"; }
fs::path broken(const char* name) { return data() / "broken" / name; }

// One converter serves every test in this file and is built on the first call. The default
// constructor finds its files through SONALITH_RESOURCES_DIR, which is overridden only while that
// constructor runs.
const LuxTtsG2p& g2p() {
  static const auto converter = [] {
    Environment::ScopedOverride env({{"SONALITH_RESOURCES_DIR", resources().string()}});
    return std::make_unique<LuxTtsG2p>();
  }();
  return *converter;
}

struct Case {
  const char* in;
  const char* out;
};

TEST(LuxTtsLexiconTest, ReadsFieldsAndKeepsTheLastLine) {
  const auto& g = g2p();
  // mv has a mid form and a vowel form but no final or unstressed form, and each absent optional
  // form tests false.
  const auto* mv = g.lookup("mv");
  ASSERT_NE(mv, nullptr);
  EXPECT_EQ(mv->mid, "ˈɛm");
  EXPECT_FALSE(mv->final);
  EXPECT_FALSE(mv->unstr);
  EXPECT_EQ(mv->vowel, "vˈiː");
  const auto* hello = g.lookup("hello");
  ASSERT_NE(hello, nullptr);
  // hello carries only its mid form, so every other form and flag is unset.
  EXPECT_FALSE(hello->final || hello->unstr || hello->vowel || hello->pause || hello->start || hello->rvar);
  EXPECT_EQ(g.lookup("lonely"), nullptr);  // a line of one field
  // twice appears on two lines, and the later line's form is the one kept.
  EXPECT_EQ(g.lookup("twice")->mid, "twˈaɪs");
  EXPECT_EQ(g.lookup("Don’t")->mid, "dˈoʊnt");
  // Case matters: US has its own entry, while us, Us and even uS all resolve to the lowercase
  // word.
  EXPECT_EQ(g.lookup("US")->mid, "jˌuːˈɛs");
  for (const char* us : {"us", "Us"}) EXPECT_EQ(g.lookup(us)->mid, "ˈʌs") << us;
  EXPECT_EQ(g.lookup("uS")->mid, "ˈʌs");
  EXPECT_GT(g.entryCount(), 300u);
}

TEST(LuxTtsLexiconTest, ReadsPhrasesAndTheirFlags) {
  const auto& g = g2p();
  // The longest phrase in the lexicon has three words.
  EXPECT_EQ(g.maxPhraseLength(), 3u);
  ASSERT_NE(g.phrase("as well"), nullptr);
  EXPECT_TRUE(g.phrase("as well")->atEndOnly);
  // A phrase may carry only a final form, in which case its mid form and its atEndOnly flag stay
  // unset.
  const auto* badMid = g.phrase("bad mid");
  ASSERT_NE(badMid, nullptr);
  EXPECT_FALSE(badMid->mid);
  EXPECT_FALSE(badMid->atEndOnly);
  EXPECT_EQ(badMid->final, "bˈædmɪd");
}

// These faults are all reported as tokenizerFailed with the cause in the message: a damaged
// deflate stream, an inflated lexicon over the size cap, text that is not UTF-8, and an aux file
// of the wrong shape.
TEST(LuxTtsLexiconTest, BrokenFilesFailWithTheirMessages) {
  struct Broken {
    fs::path lexicon, aux;
    const char* message;
  } cases[] = {
      {broken("not-deflate.zz"), goodAux(), "LuxTTS tokenizer failure: cannot decompress lexicon: invalid block type"},
      {broken("truncated.zz"), goodAux(), "LuxTTS tokenizer failure: cannot decompress lexicon: unexpected end of stream"},
      {broken("too-large.zz"), goodAux(),
       "LuxTTS tokenizer failure: cannot decompress lexicon: inflated lexicon exceeds 67108864 bytes"},
      {broken("not-utf8.zz"), goodAux(), "LuxTTS tokenizer failure: lexicon is not UTF-8"},
      {goodLexicon(), broken("no-letters.json"), "LuxTTS tokenizer failure: malformed G2P aux JSON"},
      {goodLexicon(), broken("not-object.json"), "LuxTTS tokenizer failure: malformed G2P aux JSON"},
  };
  for (const auto& c : cases) {
    try {
      // Construction alone must throw; reaching the next line fails the case and names the message
      // that was expected.
      LuxTtsG2p g(c.lexicon, c.aux);
      ADD_FAILURE() << c.message;
    } catch (const LuxTtsError& e) {
      EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Not every fault is wrapped. Unparsable JSON keeps the JSON reader's error, a missing lexicon
  // keeps the filesystem error, and an aux file without brk still loads.
  EXPECT_THROW(LuxTtsG2p(goodLexicon(), broken("not-json.json")), JsonFileError);
  EXPECT_THROW(LuxTtsG2p(data() / "absent.zz", goodAux()), fs::filesystem_error);
  EXPECT_NO_THROW(LuxTtsG2p(goodLexicon(), broken("no-brk.json")));
}

TEST(LuxTtsLexiconTest, BundledResourcesAreFoundThroughOneLookup) {
  // A directory with some of the files and one with none fail alike, with the same message.
  for (const fs::path& dir : {data() / "half", data() / "nowhere"}) {
    Environment::ScopedOverride env({{"SONALITH_RESOURCES_DIR", dir.string()}});
    try {
      LuxTtsG2p g;
      ADD_FAILURE() << dir;
    } catch (const LuxTtsError& e) {
      EXPECT_STREQ(e.what(), "LuxTTS tokenizer failure: bundled G2P resources missing");
    }
  }
}

TEST(LuxTtsPhonemizeTest, TokensClausesAndOutput) {
  // Whitespace alone gives nothing, and a newline reads as a space. Sentence marks stay, and the
  // next clause follows with no space. A mark with no space after it is either read out
  // (example.com, example!com) or dropped (a,b and what?no). Quotes vanish and hyphens join words.
  // A spaced hyphen vanishes, while an em or en dash becomes a semicolon.
  const Case cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"Hello, world. Good night!", "həlˈoʊ, wˈɜːld.ɡˈʊd nˈaɪt!"},
      {"hello\nworld", "həlˈoʊ wˈɜːld"},
      {"Wait... what", "wˈeɪtwˈʌt"},
      {"example.com", "ɛɡzˈæmpəl dˈɑːt kˈɑːm"},
      {"example!com", "ɛɡzˈæmpəl ˈɛkskləmˌeɪʃən kˈɑːm"},
      {"a,b", "ˈeɪ bˈiː"},
      {"what?no", "wˈʌtnˈoʊ"},
      {"what? no", "wˈʌt?nˈoʊ"},
      {"hello: world; no", "həlˈoʊ: wˈɜːld; nˈoʊ"},
      {"world (no)", "wˈɜːldʔ nˈoʊ"},
      {"\"world no", "wˈɜːld nˈoʊ"},
      {"He said (quietly) no", "hˈiː sˈɛd kwˈaɪətli nˈoʊ"},
      {"rock-n-roll", "ɹˈɑːkˈɛnɹˈoʊl"},
      {"well-known", "wˌɛlnˈoʊn"},
      {"COVID-19", "sˌiːˌoʊvˌiːˌaɪdˈiː nˌaɪntˈiːn"},
      {"hello - world", "həlˈoʊ wˈɜːld"},
      {"hello — world", "həlˈoʊ; wˈɜːld"},
      {"hello – world", "həlˈoʊ; wˈɜːld"},
      {"naïve", "nˈɑː ˈ vˈiː"},
      {"Mr. and Mrs.", "mˈɪstɚ.ˈænd mˈɪsɪz."},
      {"$5", "fˈaɪv dˈɑːlɚz"},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p().phonemize(c.in), c.out) << c.in;
  // é becomes a token of its own, and start counts bytes: "can't " is six bytes and caf three, so
  // é starts at 9.
  const auto tokens = LuxTtsG2p::rawTokens("can't café 42");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].text, "can't");
  EXPECT_EQ(tokens[2].text, "é");
  EXPECT_EQ(tokens[2].start, 9u);
  EXPECT_EQ(tokens[3].text, "42");
}

// A phrase form is chosen by the phrase's place in the clause. record takes second-syllable stress
// after will, will not and I, takes first-syllable stress after it, i and this, and takes its -ed
// form after has. A glottal stop follows the word before but or because only when at least two
// words of the same clause precede it.
TEST(LuxTtsPhonemizeTest, ClauseChoices) {
  const Case cases[] = {
      {"what", "wˈʌt"},                          // one word: its final form
      {"at last", "ətlˈæst"},                    // final-only phrase at the end
      {"at last it", "ˈæt lˈæst ɪt"},            // ... and nowhere else
      {"so long", "sˌoʊlˈɔŋ"},                   // start-only phrase at the start
      {"it so long", "ɪt sˈoʊ lˈɔŋ"},
      {"it of course it", "ɪt əvkˈɔːɹs ɪt"},     // mid phrase anywhere
      {"of course not it", "əvkˌɔːɹsnˈɑːt ɪt"},  // the longest phrase first
      {"of course not", "ʌv kˈɔːɹs nˈɑːt"},      // a mid-only phrase at the end: word by word
      {"of course it", "əvkˈɔːɹs ɪt"},
      {"of \"course it", "ʌv kˈɔːɹs ɪt"},        // a break inside keeps the phrase from forming
      {"as well", "æzwˈɛl"},
      {"as well it", "æz wˈɛl ɪt"},              // at-end-only without midcap, vowel or r
      {"New York it", "nˌuːjˈɔːɹk ɪt"},          // at-end-only with midcap
      {"new york it", "nˈuː jˈɔːɹk ɪt"},         // accepted, but no form fits: word by word
      {"will record", "wˈɪl ɹɪkˈɔːɹd"},
      {"will not record", "wˈɪl nˈɑːt ɹɪkˈɔːɹd"},
      {"will it record", "wˈɪl ɪt ɹˈɛkɚd"},
      {"I record", "ˈaɪ ɹɪkˈɔːɹd"},
      {"i record", "ˈaɪ ɹˈɛkɚd"},
      {"has record it", "hˈæz ɹɪkˈɔːɹdᵻd ɪt"},
      {"this record it", "ðˈɪs ɹˈɛkɚd ɪt"},
      {"hello world but night", "həlˈoʊ wˈɜːldʔ bˈʌt nˈaɪt"},
      {"hello world because night", "həlˈoʊ wˈɜːldʔ bɪkˈʌz nˈaɪt"},
      {"world but night", "wˈɜːld bˈʌt nˈaɪt"},        // only one word before
      {"hello \"world but night", "həlˈoʊ wˈɜːld bˈʌt nˈaɪt"},  // counted from the break
      {"hello (world) but night", "həlˈoʊ wˈɜːldʔ bˈʌt nˈaɪt"},  // the break before "but" 
      {"hello world but", "həlˈoʊ wˈɜːld bˈʌt"},      // the last word never pauses
      {"THE", "tˌiːˌeɪtʃˈiː"},
      {"A", "ˈeɪ"},
      {"NASA", "nˈæsə"},
      {"FBI", "ˌɛfbˌiːˈaɪ"},
      {"for it", "fəːɹ ɪt"},                     // vowel = mid + ɹ
      {"at it", "əɾ ɪt"},                        // vowel = mid with ɾ for its last phone
      {"to it", "tə ɪt"},                        // any other vowel form
      {"a it", "ɐ ɪt"},
      {"for hello", "fˈɔː həlˈoʊ"},              // stress follows: no unstressed form
      {"the it", "ði ɪt"},
      {"go ray", "ɡˈoʊw ɹˈeɪ"},
      {"well hello", "wˌɛl həlˈoʊ"},
      {"hello well hello", "həlˈoʊ wˈɛl həlˈoʊ"},
      {"rock-n-roll it", "ɹˈɑːkˈɛnɹˈoʊl ɪt"},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p().phonemize(c.in), c.out) << c.in;
}

// Unknown words are handled in one of three ways. Some are inflected from known stems (dog's,
// boss's, cats'). Some are split at case changes and read part by part. The rest are spelled
// letter by letter, with secondary stress on each letter name and primary stress on the last; AB'C
// reads as three separate letters.
TEST(LuxTtsOovTest, InflectsSplitsAndSpells) {
  const Case cases[] = {
      {"dog's", "dˈɔɡz"},
      {"boss's", "bˈɔsɪz"},
      {"cats'", "kˈæts"},
      {"cats", "kˈæts"},
      {"dogs", "dˈɔɡz"},
      {"ABCD", "ˌeɪbˌiːsˌiːdˈiː"},
      {"AB'C", "ˈeɪ bˈiː sˈiː"},
      {"blorft", "bˌiːˌɛlˌoʊˌɑːɹˌɛftˈiː"},
      {"xRay", "ˈɛks ɹˈeɪ"},
      {"JSONFileReader", "dʒˌeɪˌɛsˌoʊˈɛn fˈaɪl ɹˈiːdɚ"},
      {"eBook", "ˈiː bˈʊk"},
      {"HELLO", "ˌeɪtʃˌiːˌɛlˌɛlˈoʊ"},
      {"3dModel", "dˈiː mˈɑːdəl"},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p().oovPron(c.in), c.out) << c.in;
  // Characters without letter names contribute nothing. q has no name, so only its stress mark
  // remains, and in qa that mark is secondary, placed before a's primary one.
  EXPECT_EQ(g2p().spellLetters("%%"), "");
  EXPECT_EQ(g2p().spellLetters("q"), "ˈ");  // no name: the mark alone
  EXPECT_EQ(g2p().spellLetters("qa"), "ˌˈeɪ");
  // The given mark replaces the name's own stress mark, or is put in front when the name has none.
  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("dˈʌbəljuː", "ˌ"), "dˌʌbəljuː");
  EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ŋ", "ˈ"), "ˈŋ");
  EXPECT_EQ(LuxTtsG2p::suffixS(""), "");

  struct Split {
    const char* word;
    std::vector<std::string> parts;
  } splits[] = {
      {"xRay", {"x", "Ray"}},
      {"JSONFileReader", {"JSON", "File", "Reader"}},
      {"eBook", {"e", "Book"}},
      {"HELLO", {"HELLO"}},
      {"3dModel", {"3d", "Model"}},
  };
  // Splits fall where a lowercase letter meets a capital, and before the last capital of a run of
  // capitals. An all-capital word stays whole, and a digit stays with the letters after it.
  for (const auto& s : splits) EXPECT_EQ(LuxTtsG2p::camelParts(s.word), s.parts) << s.word;
}

}  // namespace
