/*
 * Checks that the rule tagger classes a word from the text around the position it is handed, not
 * from any other occurrence of the same word. Every table word is looked up at its last
 * occurrence, and positions inside a word, on a space or past the end give none.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/TextNormalizer/RuleLexicalTagger.hpp"

namespace {

using platform::LexicalClass;

TEST(RuleLexicalTagger, ReadsTheWordAtItsOwnPosition) {
  struct Case {
    const char* text;
    const char* word;  // tagged at its last occurrence, so a first one cannot stand in for it
    LexicalClass expected;
  };
  const Case cases[] = {
      {"a period of time", "period", LexicalClass::noun},
      {"the dash", "dash", LexicalClass::noun},
      {"their hash", "hash", LexicalClass::noun},
      {"what percent of votes", "percent", LexicalClass::noun},
      {"I want to dash", "dash", LexicalClass::verb},
      {"you should slash prices", "slash", LexicalClass::verb},
      {"end of sentence period", "period", LexicalClass::none},
      {"the end. period", "period", LexicalClass::none},
      {"the period then period", "period", LexicalClass::none},
      {"example dot com", "dot", LexicalClass::none},
      {"The Dash", "Dash", LexicalClass::noun},
      {"period", "period", LexicalClass::none},
      {"colon cancer", "colon", LexicalClass::noun},
      {"  plus size", "plus", LexicalClass::noun},
      {"twenty percent of people", "percent", LexicalClass::none},
      {"the five percent", "percent", LexicalClass::none},
      {"use the hash tag", "hash", LexicalClass::none},
      {"Hash Tags", "Hash", LexicalClass::none},
      {"the hash browns", "hash", LexicalClass::noun},
  };
  platform::RuleLexicalTagger tagger;
  for (const auto& c : cases) {
    const std::string text = c.text;
    // rfind picks the last occurrence, so in "the period then period" the trailing "period" is
    // tagged, and the earlier noun-like one cannot answer for it.
    EXPECT_EQ(tagger.lexicalClass(text, text.rfind(c.word)), c.expected) << c.text;
  }
}

TEST(RuleLexicalTagger, NoWordStartsInsideAWordOrPastTheEnd) {
  platform::RuleLexicalTagger tagger;
  const std::string text = "the dotted line";
  // Position 4 is where "dotted" begins, so a word starts there.
  EXPECT_EQ(tagger.lexicalClass(text, 4), LexicalClass::noun);
  // Position 5 falls inside "dotted", so no word starts there.
  EXPECT_EQ(tagger.lexicalClass(text, 5), LexicalClass::none);
  // Position 3 is the space before "dotted".
  EXPECT_EQ(tagger.lexicalClass(text, 3), LexicalClass::none);
  // An index beyond the text's 15 characters gives none rather than reading past the end.
  EXPECT_EQ(tagger.lexicalClass(text, 100), LexicalClass::none);
}

}  // namespace
