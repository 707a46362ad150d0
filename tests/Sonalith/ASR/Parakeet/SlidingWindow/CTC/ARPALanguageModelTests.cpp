/*
 * Tests ARPALanguageModel, which reads an ARPA n-gram file into unigram and bigram tables of
 * natural-log entries. It scores a word given an optional previous word, using back-off. Loading
 * goes line by line under the section headers, skips malformed lines with a warning the fixture
 * captures, and stops at the end marker. A path that cannot be opened as a file throws ARPAError.
 * The tests cover field parsing, scoring, line endings, limits on line size and encoding, and
 * empty or missing input.
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

// Factor from base-10 to natural logs; each expected value is the file's number times L.
constexpr float L = ARPALanguageModel::log10ToNat;
// Score given to a word missing from the unigram table.
constexpr float kUnk = ARPALanguageModel::unkLogProb;

class ARPAFile : public ::testing::Test {
 protected:
  // Writes the content to one file in the fixture's directory and loads it; each call overwrites
  // that file.
  ARPALanguageModel load(const std::string& content) {
    parlune::testing::writeFile(dir / "lm.arpa", content);
    return ARPALanguageModel::load(dir / "lm.arpa");
  }
  parlune::testing::TempDir dir{"arpa"};
  // Collects warnings logged during the test for the checks on skipped lines.
  testing::CapturedWarnings warnings;
};

// CRLF endings throughout; b appears twice, one bigram line has only two fields, and one line
// follows the end marker.
const char* const kModel =
    "\\data\\\r\n"
    "ngram 1=4\r\n"
    "ngram 2=2\r\n"
    "\r\n"
    "\\1-grams:\r\n"
    "-1\ta\t-0.5\r\n"
    "-2\tb\r\n"
    "-1.5\tThe cat\t   \r\n"
    "abc\tword\r\n"
    "-3\tb\r\n"
    "-0.25\tc\tnot-a-number\r\n"
    "\r\n"
    "\\2-grams:\r\n"
    "-0.2\ta\tc\t-0.1\r\n"
    "-0.7\ta\r\n"
    "\\3-grams:\r\n"
    "-0.1\ta\tc\tb\r\n"
    "oops\ta\tc\tb\r\n"
    "\\end\\\r\n"
    "-1\tlate\r\n";

TEST_F(ARPAFile, ReadsWhatTheFormatStoresAndScoresWithBackOff) {
  const auto lm = load(kModel);
  using E = ARPALanguageModel::Entry;
  // Probabilities and back-offs are both converted: -1 and -0.5 become -1 × L and -0.5 × L.
  EXPECT_EQ(lm.unigrams().at("a"), (E{-1 * L, -0.5f * L}));
  EXPECT_EQ(lm.unigrams().at("b"), (E{-3 * L, 0}));  // the later line replaces the earlier
  EXPECT_EQ(lm.unigrams().at("The cat"), (E{-1.5f * L, 0}));  // spaces stay inside a field
  EXPECT_EQ(lm.unigrams().at("c"), (E{-0.25f * L, 0}));  // a back-off that is no number
  EXPECT_EQ(lm.unigrams().size(), 4u);  // "word" and "late" are not read
  // The bigram line with only two fields is dropped without a warning, so one bigram remains.
  EXPECT_EQ(lm.bigrams().size(), 1u);
  EXPECT_EQ(lm.bigrams().at("a").at("c"), (E{-0.2f * L, -0.1f * L}));

  struct Case {
    const char* label;
    std::string word;
    std::optional<std::string> prev;
    float score;
  } cases[] = {
      {"unigram alone", "b", std::nullopt, -3 * L},
      {"known bigram: its probability, no back-off", "c", "a", -0.2f * L},
      {"unknown pair: back-off of prev plus the unigram", "b", "a", -0.5f * L + -3 * L},
      {"unknown word", "zzz", std::nullopt, kUnk},
      {"unknown word after a known one", "zzz", "a", -0.5f * L + kUnk},
      {"unknown previous word", "b", "zzz", -3 * L},
      {"case matters", "A", std::nullopt, kUnk},
  };
  // A known pair scores its own probability; otherwise the back-off of prev is added only when
  // prev is a known unigram, and an unknown word takes kUnk as its unigram score.
  for (const auto& c : cases) {
    std::optional<std::string_view> prev;
    if (c.prev) prev = *c.prev;
    EXPECT_FLOAT_EQ(lm.score(c.word, prev), c.score) << c.label;
  }
  // Only a first field that is no number warns, in whatever section it stands.
  EXPECT_TRUE(warnings.contains("Skipping malformed ARPA line: abc\tword"));
  EXPECT_TRUE(warnings.contains("Skipping malformed ARPA line: oops\ta\tc\tb"));
  EXPECT_EQ(warnings.all().size(), 2u);
}

TEST_F(ARPAFile, LineEndingsDoNotMatter) {
  std::string unix = kModel;
  // Each carriage return is removed to build the same model with Unix endings.
  for (size_t at; (at = unix.find('\r')) != std::string::npos;) unix.erase(at, 1);
  const auto windows = load(kModel);
  const auto plain = load(unix);
  EXPECT_EQ(plain.unigrams(), windows.unigrams());
  EXPECT_EQ(plain.bigrams(), windows.bigrams());
}

TEST_F(ARPAFile, ExampleValues) {
  const auto lm = load("\\1-grams:\n-1\tx\n");
  // -1 in base 10 becomes -1 × ln 10 = -2.3025851.
  EXPECT_FLOAT_EQ(lm.unigrams().at("x").logProb, -2.3025851f);
  EXPECT_EQ(lm.unigrams().at("x").backoff, 0.0f);
  const auto ab = load("\\1-grams:\n-1\ta\t-0.5\n-2\tb\n");
  // b after a is no bigram, so the score is a's back-off plus b's unigram: (-0.5 + -2) × 2.3025851
  // = -5.7564628.
  EXPECT_NEAR(ab.score("b", "a"), -5.7564628f, 1e-5);
}

TEST_F(ARPAFile, BadLinesAreSkippedAndReadingGoesOn) {
  // Not UTF-8, a line over the limit, and the file ending in a line without a line feed.
  const std::string longLine(ARPALanguageModel::maxLineBytes + 10, 'x');
  const auto lm = load("\\1-grams:\n-1\tbefore\n-1\t\xff\xfe\n" + longLine + "\n-1\tafter\n-1\t" + longLine);
  EXPECT_TRUE(lm.unigrams().contains("before"));
  EXPECT_TRUE(lm.unigrams().contains("after"));
  EXPECT_EQ(lm.unigrams().size(), 2u);
  EXPECT_TRUE(warnings.contains("Skipping malformed ARPA line: line 3 is not valid UTF-8"));
  EXPECT_TRUE(warnings.contains("Skipping malformed ARPA line: line 4 is longer than 1 MiB"));
  EXPECT_TRUE(warnings.contains("Skipping malformed ARPA line: line 6 is longer than 1 MiB"));
  // Each warning stays under 200 bytes, so the overlong line's bytes do not go into the log.
  for (const auto& w : warnings.all()) EXPECT_LT(w.size(), 200u) << "a warning holds the line's bytes";

  // A whole file without line feeds, over the limit: one skipped line and nothing else.
  EXPECT_TRUE(load(std::string(3 * ARPALanguageModel::maxLineBytes, 'y')).unigrams().empty());
  // A line just at the limit is still read.
  const std::string word(ARPALanguageModel::maxLineBytes - 3, 'w');
  // The -1 and the tab take 3 bytes, so this line is exactly maxLineBytes long.
  EXPECT_TRUE(load("\\1-grams:\n-1\t" + word + "\n").unigrams().contains(word));
}

TEST_F(ARPAFile, EmptyAndMissingFiles) {
  const auto lm = load("");
  EXPECT_TRUE(lm.unigrams().empty());
  // An empty file loads to empty tables, so any word scores kUnk, with or without a previous word.
  EXPECT_FLOAT_EQ(lm.score("a", "b"), kUnk);
  // A default-constructed model scores like an empty file.
  EXPECT_FLOAT_EQ(ARPALanguageModel().score("a", std::nullopt), kUnk);
  const auto missing = dir / "none.arpa";
  try {
    ARPALanguageModel::load(missing);
    FAIL() << "no error";
  } catch (const ARPAError& e) {
    // The message is the fixed text followed by the path.
    EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + missing.string());
  }
  // Passing the directory itself must also throw ARPAError.
  EXPECT_THROW(ARPALanguageModel::load(dir.path()), ARPAError);
}

}  // namespace
}  // namespace sonalith
