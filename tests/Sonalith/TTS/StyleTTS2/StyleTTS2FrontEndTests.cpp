// The StyleTTS2 symbol table and the shared English phonemizer, with small lexicons and a
// scripted G2P.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Base/CancellationError.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2Phonemizer.hpp"
#include "Sonalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"
#include "Sonalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"

namespace {

using namespace sonalith;
using Map = StyleTTS2Phonemizer::PhonemeMap;
using Ids = std::vector<int32_t>;

TEST(StyleTTS2TextCleanerTest, EncodesByCanonicalCharacter) {
  struct Case {
    std::string text;
    bool pad;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {"hə", true, {0, 50, 83}},
      {"a b", false, {43, 16, 44}},
      {"a\tb\nc9-(", false, {43, 44, 45}},
      {"$", false, {0}},
      {"'\u0329", false, {174}},
      {"'", false, {175}},
      {"\u1D7B", false, {176}},
      {"\u00E7", false, {78}},
      {"c\u0327", false, {78}},
      {"e\u0301", false, {}},
      {"", true, {0}},
      {"", false, {}},
      {";\u201D", false, {1, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, c.pad), c.ids) << c.text;
  // 177 symbols, and the dictionary has 177 entries, so no symbol appears twice.
  EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177);
  EXPECT_EQ(StyleTTS2TextCleaner::symbols()[17], "A");
  EXPECT_EQ(StyleTTS2TextCleaner::symbols()[69], "ɑ");
  EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);
}

// A phonemizer over the given maps whose G2P answers from `answers` and records every word.
struct Front {
  // Copied into fresh shared maps at each make(), so edits after make() reach only later
  // phonemizers.
  Map lower, caseSensitive;
  std::map<std::string, std::vector<std::string>> answers;
  bool g2pThrows = false;
  std::function<void()> onAsk;  // runs inside every G2P call
  // Every word handed to G2P, in order; tests clear it between cases.
  std::vector<std::string> asked;

  // The lambda captures this, so the Front must outlive the phonemizer it returns.
  StyleTTS2Phonemizer make() {
    return StyleTTS2Phonemizer(std::make_shared<const Map>(lower), std::make_shared<const Map>(caseSensitive),
                               [this](const std::string& word) -> std::optional<std::vector<std::string>> {
                                 asked.push_back(word);
                                 if (onAsk) onAsk();
                                 // The throw comes after recording, so a failing word still shows
                                 // in asked.
                                 if (g2pThrows) throw std::runtime_error("decoder broke");
                                 const auto found = answers.find(word);
                                 if (found == answers.end()) return std::nullopt;
                                 return found->second;
                               });
  }
};

// Per-letter entries used to spell capitals. Values such as "A" and "I" are shorthand that
// expandMisakiShorthand turns into eɪ and aɪ.
Map letters() { return {{"A", {"A"}}, {"I", {"I"}}, {"X", {"ɛ", "k", "s"}}, {"K", {"k", "A"}}, {"C", {"s", "i"}},
                        {"D", {"d", "i"}}, {"U", {"j", "u"}}, {"S", {"ɛ", "s"}}}; }

// Lookup order shown by the table. Short all-capital words are spelled letter by letter; otherwise
// the case-sensitive map and then the lower map are tried, and then G2P. A word none of these
// resolves is kept as graphemes, and punctuation becomes its own space-separated token. "XKCD"
// spells to ɛks keɪ si di, while six capitals, a digit or an empty lexicon entry send the word to
// G2P, whose answer is also expanded.
TEST(StyleTTS2PhonemizerTest, ResolvesWordsInOrder) {
  struct Case {
    std::string text;
    std::string phonemes;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \n\t ", "", {}},
      {"AI", "eɪ aɪ", {}},              // spelled although the lexicon holds "AI"
      {"ai Ai", "ˈaɪ ˈaɪ", {}},          // not overrides: the lexicon
      {"XKCD", "ɛks keɪ si di", {}},    // short capitals spelled
      {"NASA", "nˈæsə", {}},            // the lexicon wins over spelling
      {"ABCDEF", "eɪBCDEF", {"ABCDEF"}},  // six capitals go to G2P, expanded
      {"R2D2", "ɑɹ", {"R2D2"}},          // a digit inside: no spelling
      {"hollow", "hɑloʊ", {"hollow"}},   // an empty entry counts as missing
      {"Hello, world?!", "həloʊ , wɜɹld ? !", {}},
      {"hello Zxqv", "həloʊ Zxqv", {"Zxqv"}},
  };
  Front front;
  front.caseSensitive = letters();
  front.caseSensitive["AI"] = {"ˈ", "I"};
  front.caseSensitive["NASA"] = {"n", "ˈ", "æ", "s", "ə"};
  front.lower = {{"hello", {"h", "ə", "l", "O"}}, {"world", {"w", "ɜ", "ɹ", "l", "d"}}, {"ai", {"ˈ", "I"}},
                 {"hollow", {}}};
  front.answers = {{"ABCDEF", {"A", "B", "C", "D", "E", "F"}}, {"R2D2", {"ɑ", "ɹ"}}, {"hollow", {"h", "ɑ", "l", "O"}}};
  for (const auto& c : cases) {
    front.asked.clear();
    EXPECT_EQ(front.make().phonemize(c.text), c.phonemes) << c.text;
    EXPECT_EQ(front.asked, c.asked) << c.text;
  }
}

// Without letter entries "AI" cannot be spelled; a notice is logged and the lower map's "ai" is
// used.
TEST(StyleTTS2PhonemizerTest, InitialismWithoutLetterEntriesFallsBackToTheLexicon) {
  Front front;
  front.lower = {{"ai", {"ˈ", "I"}}};
  sonalith::testing::LogCapture log("StyleTTS2Phonemizer");
  EXPECT_EQ(front.make().phonemize("AI"), "ˈaɪ");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().level, LogLevel::notice);
  EXPECT_EQ(lines.front().message,
            "Letter-name override of 2 letters unspellable (missing per-letter lexicon entries); falling back to the "
            "bundled pronunciation");
}

// When no word resolves, phonemize throws phonemizationFailed with only the input length: " Zxqv
// qq " is 9 characters. No log line may contain the word itself.
TEST(StyleTTS2PhonemizerTest, UnresolvedTextFailsWithoutQuotingIt) {
  Front front;
  sonalith::testing::LogCapture log("StyleTTS2Phonemizer");
  try {
    front.make().phonemize(" Zxqv qq ");
    FAIL() << "no failure";
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::phonemizationFailed);
    EXPECT_STREQ(e.what(),
                 "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input of 9 characters)");
  }
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("Zxqv"), std::string::npos) << line.message;

  // A failing G2P is logged and the word kept; punctuation alone resolves.
  front.g2pThrows = true;
  // The failing G2P word passes through as graphemes; "!" resolves, so no error is raised.
  EXPECT_EQ(front.make().phonemize("Zxqv!"), "Zxqv !");
  EXPECT_EQ(log.warnings().back(), "G2P failed for a word of 4 characters: decoder broke; passing graphemes");
}

// A stop requested while a word is with G2P: no further word is looked at.
TEST(StyleTTS2PhonemizerTest, AStopEndsThePhonemizingAtTheNextWord) {
  // onAsk requests the stop during the first G2P call, and the token is checked before each word,
  // so only one word is asked before CancellationError.
  Front front;
  std::stop_source stop;
  front.onAsk = [&] { stop.request_stop(); };
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "Zxqv ";
  EXPECT_THROW(front.make().phonemize(text, stop.get_token()), CancellationError);
  EXPECT_EQ(front.asked.size(), 1u);
  // A token that is already stopped throws before even a lexicon word is looked up.
  EXPECT_THROW(front.make().phonemize("hello", stop.get_token()), CancellationError) << "stopped before it starts";
}

// splitWords splits off punctuation and symbols but keeps apostrophes and inner hyphens inside
// words; "$5" becomes two tokens.
TEST(StyleTTS2PhonemizerTest, SplitsWordsAndExpandsShorthand) {
  using V = std::vector<std::string>;
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("Hello, world!"), (V{"Hello", ",", "world", "!"}));
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't well-known $5 (x)"),
            (V{"don't", "well-known", "$", "5", "(", "x", ")"}));
  EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AIOWYb"), "eɪaɪoʊaʊɔɪb");
}

}  // namespace
