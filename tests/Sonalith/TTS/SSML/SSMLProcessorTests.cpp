// SSML read in one pass: the understood elements, markup kept byte for byte, entities, quotes and
// '>' inside values, nesting, comments and CDATA, text that is not well-formed, and word indexes
// checked against the returned text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonalith/TTS/SSML/SSMLProcessor.hpp"
#include "Sonalith/TTS/SSML/SSMLTagParser.hpp"

namespace {

using namespace sonalith;

// Each input goes through process in one pass and only the text is compared. Elements without
// their required attribute, self-closing ones, and ones with a '<' in a value, an unclosed value
// or a mismatched closing tag stay byte for byte; when elements nest, only the innermost is
// replaced and the outer markup stays around its result. Entities are decoded inside alias values
// and element content but copied as written in plain text, and unknown or invalid references such
// as a surrogate code point are kept.
TEST(SSMLProcessorTest, ElementsAreReplacedAndOtherTextKept) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"no markup", "plain text", "plain text"},
      {"lone less-than", "a < b", "a < b"},
      {"other markup kept", "<speak>Hi <break time='1s'/> there</speak>", "<speak>Hi <break time='1s'/> there</speak>"},
      {"sub in any case", "<SUB ALIAS='World Health Organization'>WHO</SUB>", "World Health Organization"},
      {"sub without attributes", "<sub>WHO</sub>", "<sub>WHO</sub>"},
      {"self-closing sub", "<sub alias='x'/>WHO</sub>", "<sub alias='x'/>WHO</sub>"},
      {"empty sub content", "a <sub alias='b'></sub> c", "a b c"},
      {"say-as", "call <say-as interpret-as=\"cardinal\">42</say-as> now", "call forty-two now"},
      {"say-as with format", "<say-as interpret-as='date' format='dmy'>25.12.2024</say-as>",
       "twenty-fifth December twenty twenty-four"},
      {"say-as without interpret-as", "<say-as format='y'>1999</say-as>", "<say-as format='y'>1999</say-as>"},
      {"nesting: the inner one is read",
       "<say-as interpret-as='characters'><sub alias='x'>y</sub></say-as>",
       "<say-as interpret-as='characters'>x</say-as>"},
      {"entities in alias and content", "<sub alias='AT&amp;T'>ATT</sub> &amp; <say-as interpret-as='characters'>a&lt;b</say-as>",
       "AT&T &amp; a < b"},
      {"character references", "<sub alias='it&#x2019;s &#38; &#39;'>x</sub>", "it\u2019s & '"},
      {"unknown references kept", "<sub alias='&nope; &#xD800; &#;'>x</sub>", "&nope; &#xD800; &#;"},
      {"apostrophe inside double quotes", "<sub alias=\"rock 'n' roll\">x</sub>", "rock 'n' roll"},
      {"'>' inside a value", "<sub alias='a > b'>x</sub>", "a > b"},
      {"'<' inside a value is no element", "<sub alias='a < b'>x</sub>", "<sub alias='a < b'>x</sub>"},
      {"unclosed value", "<sub alias='abc>x</sub>", "<sub alias='abc>x</sub>"},
      {"unclosed element", "<sub alias='a'>x", "<sub alias='a'>x"},
      {"wrong closing tag", "<sub alias='a'>x</say-as>", "<sub alias='a'>x</say-as>"},
      {"comment passed over", "<!-- <sub alias='a'>x</sub> --><sub alias='b'>y</sub>", "<!-- <sub alias='a'>x</sub> -->b"},
      {"CDATA passed over", "<![CDATA[<sub alias='a'>x</sub>]]>", "<![CDATA[<sub alias='a'>x</sub>]]>"},
      {"unclosed comment", "<!-- <sub alias='a'>x</sub>", "<!-- <sub alias='a'>x</sub>"},
      {"name needs a space", "<subs alias='a'>x</subs>", "<subs alias='a'>x</subs>"},
      {"first attribute counts", "<sub alias='one' alias='two'>x</sub>", "one"},
      {"stray tokens before the attribute", "<sub \" junk=x alias='ok'>x</sub>", "ok"},
      {"invalid UTF-8 copied", "\xff<sub alias='a'>x</sub>\xfe", "\xff" "a\xfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(SSMLProcessor::process(c.input).text, c.expected) << c.name;
}

TEST(SSMLProcessorTest, PhonemeOverrides) {
  // A phoneme element leaves its content in the text and records an override: word index 1 is
  // tomato, after Say at 0; tokens split ph on spaces; scalar tokens list every code point
  // including the spaces, so eɪ becomes e and ɪ; raw is ph as written.
  SSMLProcessingResult r = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='t ə m eɪ t oʊ'>tomato</phoneme> please");
  EXPECT_EQ(r.text, "Say tomato please");
  ASSERT_EQ(r.phoneticOverrides.size(), 1u);
  const TtsPhoneticOverride& o = r.phoneticOverrides[0];
  EXPECT_EQ(o.wordIndex, 1);
  EXPECT_EQ(o.tokens, (std::vector<std::string>{"t", "ə", "m", "eɪ", "t", "oʊ"}));
  EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{"t", " ", "ə", " ", "m", " ", "e", "ɪ", " ", "t", " ", "o", "ʊ"}));
  EXPECT_EQ(o.raw, "t ə m eɪ t oʊ");
  EXPECT_EQ(o.word, "tomato");

  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string> tokens;
    const char* raw;
    const char* word;
  } cases[] = {
      {"apostrophe in double quotes", "<phoneme ph=\"a'b c\">x</phoneme>", {"a'b", "c"}, "a'b c", "x"},
      {"spaces only", "<phoneme ph='   '>x</phoneme>", {""}, "   ", "x"},
      {"tab is no separator", "<phoneme ph='a\tb'>x</phoneme>", {"a\tb"}, "a\tb", "x"},
      {"entities decoded in tokens, raw as written", "<phoneme ph='a&amp;b'> x </phoneme>", {"a&b"}, "a&amp;b", "x"},
      {"empty content", "<phoneme ph='a'></phoneme>", {"a"}, "a", ""},
  };
  // A ph of only spaces gives one empty token, a tab does not split, tokens are entity-decoded
  // while raw is not, and the word is the content without its surrounding spaces.
  for (const Case& c : cases) {
    SSMLProcessingResult got = SSMLProcessor::process(c.input);
    ASSERT_EQ(got.phoneticOverrides.size(), 1u) << c.name;
    EXPECT_EQ(got.phoneticOverrides[0].tokens, c.tokens) << c.name;
    EXPECT_EQ(got.phoneticOverrides[0].raw, c.raw) << c.name;
    EXPECT_EQ(got.phoneticOverrides[0].word, c.word) << c.name;
  }
  // Without ph the element is not understood: it stays in the text as written and no override is
  // made.
  SSMLProcessingResult noPh = SSMLProcessor::process("<phoneme alphabet='ipa'>x</phoneme>");
  EXPECT_EQ(noPh.text, "<phoneme alphabet='ipa'>x</phoneme>");
  EXPECT_TRUE(noPh.phoneticOverrides.empty());
}

// Each index names the word spoken at the override: counted over the returned text, so the
// markup and replacements of earlier elements count as what is spoken.
TEST(SSMLProcessorTest, WordIndexesNameTheSpokenWord) {
  // Over the returned text the words run World 0, Health 1, Organization 2, says 3, tomato 4,
  // twenty 5, one 6, potato 7, speak 8, lang 9, en 10, end 11, so the overrides carry indexes 4, 7
  // and 11; the alias and the kept speak markup both move later indexes.
  std::string input =
      "<sub alias='World Health Organization'>WHO</sub> says "
      "<phoneme ph='t ə'>tomato</phoneme>, <say-as interpret-as='cardinal'>21</say-as> "
      "<phoneme ph='p ə'>potato</phoneme> <speak lang='en'><phoneme ph='x'>end</phoneme>";
  SSMLProcessingResult r = SSMLProcessor::process(input);
  EXPECT_EQ(r.text, "World Health Organization says tomato, twenty-one potato <speak lang='en'>end");
  std::vector<std::string> words;
  std::string current;
  // The test's own split uses runs of ASCII letters and digits, so the hyphen in twenty-one and
  // the quotes and '=' in the kept markup all separate words.
  for (char c : r.text) {
    if (std::isalnum(static_cast<unsigned char>(c))) current += c;
    else if (!current.empty()) words.push_back(std::move(current)), current.clear();
  }
  if (!current.empty()) words.push_back(current);
  ASSERT_EQ(r.phoneticOverrides.size(), 3u);
  std::vector<std::string> named;
  for (const auto& o : r.phoneticOverrides) named.push_back(words.at(static_cast<size_t>(o.wordIndex)));
  EXPECT_EQ(named, (std::vector<std::string>{"tomato", "potato", "end"}));
}

// Counts the words before the end of each text. An ASCII apostrophe stays inside a word, while
// U+2019 splits rock, n and roll; "#1", an emoji and a word with a combining accent each count
// once; "Hello,world" with no trailing space gives 1, and empty text gives 0.
TEST(SSMLProcessorTest, WordRule) {
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"don't ", 1},
      {"rock\u2019n\u2019roll ", 3},
      {"#1 ", 1},
      {"\U0001F600 ", 1},
      {"Hello,world", 1},
      {"", 0},
      {"cafe\u0301 au lait ", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(SSMLProcessor::countWordsBeforeIndex(c.text, c.text.size()), c.expected) << c.text;
}

// parse returns the understood elements last first, with payloads exactly as written: the alias
// keeps &amp;, a phoneme without alphabet gets ipa, and a say-as without format has none. begin
// and end are byte offsets with end one past the element, so the last element ends at text.size().
TEST(SSMLTagParserTest, ParseGivesPayloadsAsWrittenLastFirst) {
  std::string text = "a <sub alias='A&amp;B'>x</sub> b <say-as interpret-as='date'>1/2/2000</say-as> <phoneme ph='p'>y</phoneme>";
  std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(text);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].type, SSMLParsedTag::TagType(SSMLParsedTag::Phoneme{"ipa", "p", "y"}));
  EXPECT_EQ(tags[1].type, SSMLParsedTag::TagType(SSMLParsedTag::SayAs{"date", std::nullopt, "1/2/2000"}));
  EXPECT_EQ(tags[2].type, SSMLParsedTag::TagType(SSMLParsedTag::Sub{"A&amp;B", "x"}));
  EXPECT_EQ(text.substr(tags[2].begin, tags[2].end - tags[2].begin), "<sub alias='A&amp;B'>x</sub>");
  EXPECT_EQ(tags[0].end, text.size());
}

// The 24-character replacement keeps the string at maxTextBytes + 1 bytes; over the cap nothing is
// processed, so the sub element, which would otherwise shrink to b, is still there.
TEST(SSMLProcessorTest, TextsOverTheCapComeBackUnchanged) {
  std::string big(SSMLProcessor::maxTextBytes + 1, 'a');
  big.replace(0, 24, "<sub alias='b'>x</sub>  ");
  SSMLProcessingResult r = SSMLProcessor::process(big);
  EXPECT_EQ(r.text.size(), big.size());
  EXPECT_EQ(r.text.substr(0, 4), "<sub");
}

}  // namespace
