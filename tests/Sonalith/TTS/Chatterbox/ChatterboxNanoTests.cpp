// The Nano engine's pure parts: capacities, the tokenizer over small fixture files, the sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Sonalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "Sonalith/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "Sonalith/TTS/Chatterbox/Pipeline/ChatterboxSampling.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
using Cap = ChatterboxNanoOutputCapacity;
using Tok = ChatterboxNanoTokenizer;

// Each capacity maps to a flow-token bucket and a mel-frame bucket twice its size, with extended
// doubling standard. The generation budget is the flow bucket less 3, less the tokens already
// used, and it floors at zero. For example, standard with 150 used gives 500 − 3 − 150 = 347,
// while 497 and 900 both give 0.
TEST(ChatterboxNanoCapacity, BucketsBudgetsAndRawValues) {
  EXPECT_EQ(flowTokenBucket(Cap::standard), 500);
  EXPECT_EQ(melFrameBucket(Cap::standard), 1000);
  EXPECT_EQ(flowTokenBucket(Cap::extended), 1000);
  EXPECT_EQ(melFrameBucket(Cap::extended), 2000);
  EXPECT_EQ(generationBudget(Cap::standard, 0), 497);
  EXPECT_EQ(generationBudget(Cap::extended, 0), 997);
  EXPECT_EQ(generationBudget(Cap::standard, 150), 347);
  EXPECT_EQ(generationBudget(Cap::standard, 497), 0);
  EXPECT_EQ(generationBudget(Cap::standard, 900), 0);
  // Raw values must match exactly, so a different case, an empty string or a trailing space all
  // parse to no capacity.
  for (const char* raw : {"Standard", "EXTENDED", "", "standard "}) {
    EXPECT_FALSE(chatterboxNanoOutputCapacityFromRawValue(raw)) << raw;
  }
  // Every capacity survives a round trip through its raw value.
  for (auto c : allChatterboxNanoOutputCapacities) EXPECT_EQ(chatterboxNanoOutputCapacityFromRawValue(rawValue(c)), c);
}

// Empty input becomes a fixed prompt, while whitespace alone becomes empty. Runs of spaces
// collapse, and the first letter is capitalized only when the text has no leading spaces ("
// hello" stays lower case). A period is added unless the text already ends in "!", "?" or a comma.
// An ellipsis and a colon become commas; the ellipsis leaves the spaces around it, hence "Wait,
// then.". Dashes and curly quotes become ASCII, and é capitalizes to É.
TEST(ChatterboxNanoTokenizer, PuncNorm) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "You need to add some text for me to talk."},
      {"hello  world", "Hello world."},
      {"   ", ""},
      {"  hello", "hello."},
      {"wait\u2026 then", "Wait,  then."},
      {"and so\u2026", "And so,"},
      {"note: this", "Note, this."},
      {"Stop!", "Stop!"},
      {"Why?", "Why?"},
      {"\u00e9t\u00e9 \u2014 \u201cyes\u201d \u2018no\u2019", "\u00c9t\u00e9 - \"yes\" 'no'."},
  };
  // The input is streamed on failure so the failing case can be seen.
  for (const auto& [in, out] : cases) EXPECT_EQ(Tok::puncNorm(in), out) << in;
}

// Each make() call overwrites the same three file names in the test's temporary directory, so only
// the latest files are read.
class NanoTokenizerFiles : public ::testing::Test {
 protected:
  // Byte characters for a small alphabet, two merges after a "#" line, one added token.
  std::unique_ptr<Tok> make(const std::string& vocab, const std::string& merges, const std::string& added) {
    parlune::testing::writeFile(dir.path() / "vocab.json", vocab);
    parlune::testing::writeFile(dir.path() / "merges.txt", merges);
    parlune::testing::writeFile(dir.path() / "added_tokens.json", added);
    // The tokenizer reads all three files in its constructor, so malformed contents throw here.
    return std::make_unique<Tok>(dir.path() / "vocab.json", dir.path() / "merges.txt",
                                 dir.path() / "added_tokens.json");
  }
  std::unique_ptr<Tok> standard() {
    return make(R"({"a":1,"b":2,"c":3,"\u0120":4,"ab":5,"\u0120ab":6,"d":7,"\u0120c":8})",
                "#version: 0.2\na b\n\u0120 ab\n\n\u0120 c\n", R"({"[x]":100,"[laugh]":101})");
  }
  // Each test gets its own temporary directory.
  parlune::testing::TempDir dir{"nano-tokenizer"};
};

TEST_F(NanoTokenizerFiles, EncodesByteLevelPieces) {
  const auto tok = standard();
  EXPECT_EQ(tok->mergeRank("a b"), 0);  // the "#" line takes no rank
  EXPECT_EQ(tok->mergeRank("\u0120 ab"), 1);
  // Empty text encodes to no ids.
  EXPECT_TRUE(tok->encode("").empty());
  // A space joins the word after it: its first symbol is U+0120.
  EXPECT_EQ(tok->mergeRank("\u0120 c"), 2);
  EXPECT_EQ(tok->encode("ab ab"), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(tok->encode(" c"), (std::vector<int64_t>{8}));
  // An added token inside a word sits between the ids of its two sides; unknown symbols drop.
  EXPECT_EQ(tok->encode("ab[laugh]d"), (std::vector<int64_t>{5, 101, 7}));
  // "z" has no vocabulary entry, so nothing is emitted.
  EXPECT_EQ(tok->encode("z"), (std::vector<int64_t>{}));
  // Longest first, compared canonically.
  EXPECT_EQ(tok->addedTokens()[0].content, "[laugh]");
  // The byte table maps printable byte 33 to itself and moves space (32) and byte 173 to other
  // code points. Only these three entries are checked.
  const auto bytes = Tok::bytesToUnicode();
  EXPECT_EQ(bytes[32], "\u0120");
  EXPECT_EQ(bytes[33], "!");
  EXPECT_EQ(bytes[173], "\u0143");
  // The argument is an exclusive upper bound on added-token ids, so the largest id, 101, needs
  // 102.
  EXPECT_NO_THROW(tok->validate(102));
  try {
    tok->validate(101);
    FAIL();
  } catch (const ChatterboxError& e) {
    EXPECT_STREQ(e.what(), "Chatterbox asset is malformed: added-token id 101 for '[laugh]' outside 0..<101");
  }
}

TEST_F(NanoTokenizerFiles, AddedTokensMatchCanonically) {
  const auto tok = make(R"({"a":1})", "", R"({"caf\u00e9":9})");
  EXPECT_EQ(tok->encode("acafe\u0301a"), (std::vector<int64_t>{1, 9, 1}));
}

// Each case gives the message suffix naming the file and the offending key. The vocabulary must be
// a JSON object, and ids in both files must be integers.
TEST_F(NanoTokenizerFiles, MalformedFiles) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"[1]", "{}", "vocab.json: not an object"},
      {R"({"a":"1"})", "{}", "vocab.json: non-integer id for 'a'"},
      {R"({"a":1})", R"({"x":1.5})", "added_tokens.json: non-integer id for 'x'"},
  };
  for (const auto& [vocab, added, message] : cases) {
    try {
      make(vocab, "", added);
      ADD_FAILURE() << message;
    } catch (const ChatterboxError& e) {
      EXPECT_EQ(e.what(), "Chatterbox asset is malformed: " + message);
    }
  }
}

// Builds n zero logits with the listed indices set, so a test can place exact peaks.
std::vector<float> peaks(std::initializer_list<std::pair<int, float>> at, size_t n = 8) {
  std::vector<float> l(n, 0.0f);
  for (auto [i, v] : at) l[static_cast<size_t>(i)] = v;
  return l;
}

// Takes the logits by value and seeds a fresh generator, so each call is repeatable and leaves the
// caller's vector untouched.
int64_t draw(std::vector<float> logits, float temperature, int topK, float topP, float penalty,
             std::vector<int64_t> generated = {}, uint64_t seed = 7) {
  ChatterboxRandom rng(seed);
  return ChatterboxNanoSynthesizer::sample(logits, generated, temperature, topK, topP, penalty, rng);
}

TEST(ChatterboxNanoSampler, StepsAndNoOps) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Top-k keeps ties at the threshold; temperature 0 does not mean greedy.
  {
    // Two ties at 5 with top-k 1 both survive and everything below becomes -inf. Temperature 0
    // leaves the surviving values unscaled.
    auto l = peaks({{2, 5}, {5, 5}, {1, 3}});
    ChatterboxRandom rng(1);
    const auto t = ChatterboxNanoSynthesizer::sample(l, {}, 0.0f, 1, 1.0f, 1.0f, rng);
    EXPECT_TRUE(t == 2 || t == 5);
    EXPECT_EQ(l[1], -inf);
    EXPECT_EQ(l[2], 5.0f);
    EXPECT_EQ(l[5], 5.0f);
  }
  // Disabled settings leave the logits as they are.
  for (int topK : {0, -3, 8, 100}) {
    auto l = peaks({{2, 1}, {4, 2}});
    const auto before = l;
    ChatterboxRandom rng(3);
    ChatterboxNanoSynthesizer::sample(l, {2, 4}, 1.0f, topK, 1.0f, 1.0f, rng);
    EXPECT_EQ(l, before) << topK;
  }
  {
    // A top-p above 1 is treated like 1 and masks nothing.
    auto l = peaks({{2, 1}, {4, 2}});
    const auto before = l;
    ChatterboxRandom rng(3);
    ChatterboxNanoSynthesizer::sample(l, {}, 1.0f, 0, 1.5f, 1.0f, rng);
    EXPECT_EQ(l, before);
  }
  // Top-p keeps the token that reaches it; topP 0 keeps the most likely alone.
  {
    // Here top-p 0 keeps id 0 (10) and masks id 1 (9.5), even though their probabilities are
    // close.
    auto l = peaks({{0, 10}, {1, 9.5f}});
    ChatterboxRandom rng(3);
    ChatterboxNanoSynthesizer::sample(l, {}, 1.0f, 0, 0.0f, 1.0f, rng);
    EXPECT_EQ(l[0], 10.0f);
    EXPECT_EQ(l[1], -inf);
  }
  // The penalty once per distinct id: positive divided, negative multiplied, -inf untouched.
  {
    // Id 0 appears twice but is divided only once (4 → 2, not 1). The out-of-range id 99 is
    // ignored, -inf stays -inf, and id 3 was never generated, so it keeps its value.
    auto l = peaks({{0, 4}, {1, -2}, {3, 1}});
    l[2] = -inf;
    ChatterboxRandom rng(3);
    ChatterboxNanoSynthesizer::sample(l, {0, 0, 1, 2, 99}, 1.0f, 0, 1.0f, 2.0f, rng);
    EXPECT_EQ(l[0], 2.0f);
    EXPECT_EQ(l[1], -4.0f);
    EXPECT_EQ(l[2], -inf);
    EXPECT_EQ(l[3], 1.0f);
  }
  // Temperature scales before top-k.
  {
    // Logits are divided by the temperature in place: 2 / 0.5 = 4.
    auto l = peaks({{0, 1}, {1, 2}});
    ChatterboxRandom rng(3);
    ChatterboxNanoSynthesizer::sample(l, {}, 0.5f, 0, 1.0f, 1.0f, rng);
    EXPECT_EQ(l[1], 4.0f);
  }
}

// r3 advances once per sampled token. Its matching state shows each sample makes exactly one draw,
// and r1 and r2 show that equal seeds repeat the same sequence.
TEST(ChatterboxNanoSampler, OneDrawPerTokenAndTheSeedRepeats) {
  const auto flat = std::vector<float>(64, 0.0f);
  std::vector<int64_t> a, b;
  ChatterboxRandom r1(42), r2(42), r3(42);
  for (int i = 0; i < 20; ++i) {
    auto l1 = flat, l2 = flat;
    a.push_back(ChatterboxNanoSynthesizer::sample(l1, {}, 0.8f, 0, 1.0f, 1.0f, r1));
    b.push_back(ChatterboxNanoSynthesizer::sample(l2, {}, 0.8f, 0, 1.0f, 1.0f, r2));
    r3.next();
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(r1.state, r3.state);
  // On flat logits the draw is the uniform's bucket.
  ChatterboxRandom r4(42);
  // With 64 equal logits every id has 1/64 of the mass, so the first draw lands at floor(u × 64).
  EXPECT_EQ(a[0], static_cast<int64_t>(std::floor(r4.unitDouble() * 64)));
  // A peak of 50 still wins after the penalty 1.2 divides it, and top-k 1000 above the 8 logits
  // masks nothing.
  EXPECT_EQ(draw(peaks({{3, 50}}), 0.8f, 1000, 0.95f, 1.2f, {3}), 3);
}

}  // namespace
