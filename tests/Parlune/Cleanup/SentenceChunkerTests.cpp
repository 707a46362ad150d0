/*
 * Tests SentenceChunker::chunks, which breaks text into chunks whose size, as measured by a
 * caller-supplied counter, stays within a token budget. The table test covers packing whole
 * sentences, turning line breaks into spaces inside a chunk, and cutting overlong runs at white
 * space or between graphemes. The second test shows how pieces the counter will not measure are
 * charged. The third records every string given to the counter, which pins down the order of
 * counting and that all of it happens on the calling thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Parlune/Cleanup/SentenceChunker.hpp"
#include "Base/UnicodeText.hpp"

namespace parlune {
namespace {

using Chunks = std::vector<std::string>;
using Counter = SentenceChunker::TokenCounter;

// A "words" token is a word and a "characters" token is a grapheme, so a letter with a combining
// accent, or an emoji with a skin-tone modifier, counts as one. "mute" never answers; the rows
// using it expect the text back whole for any budget, even a negative one.
const Counter words = [](const std::string& s) -> std::optional<int> { return int(sonalith::wordCount(s)); };
const Counter characters = [](const std::string& s) -> std::optional<int> { return int(sonalith::graphemeCount(s)); };
const Counter mute = [](const std::string&) -> std::optional<int> { return std::nullopt; };

TEST(SentenceChunker, PacksSentencesAndSplitsThoseTooLong) {
  struct Case {
    const char* what;
    std::string text;
    int budget;
    Counter counter;
    Chunks expected;
  };
  const Case cases[] = {
      {"within the budget: untouched", "  One two.\n", 2, words, {"  One two.\n"}},
      {"mute counter: untouched", "  One two. Three four. Five six.\n", 1, mute, {"  One two. Three four. Five six.\n"}},
      {"mute counter, no budget at all", "x", -1, mute, {"x"}},
      {"empty and over budget: no sentence", "", -1, words, {}},
      {"only white space: no sentence left", " \n\t ", -1, words, {}},
      {"a candidate at the budget fits", "One two. Three four. Five six.", 4, words, {"One two. Three four.", "Five six."}},
      {"line breaks inside a chunk become spaces", "One two.\nThree.\n\nFour five six.", 5, words,
       {"One two. Three.", "Four five six."}},
      {"cut at white space on the middle", "one two three four five six", 3, words,
       {"one two three", "four five six"}},
      {"equally near: the earlier white space", "abc d efg", 2, words, {"abc", "d efg"}},
      {"any Unicode white space", "abcd\u2003e fg", 2, words, {"abcd", "e fg"}},
      {"a word is cut in its middle", "abcdefg", 2, characters, {"a", "bc", "de", "fg"}},
      {"single characters over the budget stay chunks", "e\u0301\U0001F44D\U0001F3FDx", 0, characters,
       {"e\u0301", "\U0001F44D\U0001F3FD", "x"}},
  };
  // Worked row: with a budget of 4 words, "One two. Three four." is exactly 4 and fits, while
  // adding "Five six." would make 6, so that sentence starts a second chunk.
  for (const auto& c : cases) EXPECT_EQ(SentenceChunker::chunks(c.text, c.budget, c.counter), c.expected) << c.what;
}

TEST(SentenceChunker, PartsTheCounterCannotCountCostTheirBytes) {
  const std::string text = "Hi. Hello there friend.";
  const Counter onlyTheWhole = [&](const std::string& s) -> std::optional<int> {
    if (s == text) return 100;
    return std::nullopt;
  };
  // The counter answers only for the whole text, and 100 is over the budget of 12, so each piece
  // is charged its byte length. "Hi." is 3 bytes, but joining it to the next sentence would be 15.
  // "Hello there friend." is 19, so it is cut at the space nearer its middle, giving "Hello there"
  // (11) and "friend." (7).
  EXPECT_EQ(SentenceChunker::chunks(text, 12, onlyTheWhole), (Chunks{"Hi.", "Hello there", "friend."}));
}

TEST(SentenceChunker, CountsEachCandidateWholeOnTheCallersThread) {
  std::vector<std::string> counted;
  const auto caller = std::this_thread::get_id();
  const Counter recording = [&](const std::string& s) -> std::optional<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    counted.push_back(s);
    return words(s);
  };
  // With a 4-word budget, "A b. C d." (4 words) fits, and "E f g." would bring it to 7, so it
  // opens the second chunk.
  EXPECT_EQ(SentenceChunker::chunks("A b.\nC d. E f g.", 4, recording), (Chunks{"A b. C d.", "E f g."}));
  // The order is the whole text first, still with its line break, then each sentence on its own
  // before the candidate that would add it.
  EXPECT_EQ(counted, (std::vector<std::string>{"A b.\nC d. E f g.", "A b.", "C d.", "A b. C d.", "E f g.",
                                               "A b. C d. E f g."}));
}

}  // namespace
}  // namespace parlune
