// The tokenizer's vocabulary file, the prompt's log-mel and the solver's arithmetic on their own.
#include <gtest/gtest.h>

#include <limits>

#include <cmath>
#include <numbers>
#include <random>

#include "Sonalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsSolver.hpp"
#include "Sonalith/TTS/LuxTts/LuxTtsTokenizer.hpp"
#include "tests/Sonalith/TTS/G2P/G2PTestSupport.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using namespace sonalith;
namespace fs = std::filesystem;

// Returns what() of a thrown std::exception, or an empty string when f returns normally.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class LuxTtsTokenizerTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& content) {
    // Every call writes a new numbered file, so the cases in one test never overwrite each other's
    // input.
    const auto p = temp / ("tokens" + std::to_string(++count) + ".txt");
    parlune::testing::writeFile(p, content);
    return p;
  }
  parlune::testing::TempDir temp{"luxtts-tokens"};
  int count = 0;
};

TEST_F(LuxTtsTokenizerTest, ReadsTokensWithThePadId) {
  // The blank line is skipped, vocabSize counts the three entries, and padId is the id given to
  // "_".
  const LuxTtsTokenizer t(file("a\t5\n\n_\t0\nb\t7\n"));
  EXPECT_EQ(t.padId(), 0);
  EXPECT_EQ(t.vocabSize(), 3u);
  EXPECT_EQ(t.tokenToId().at("b"), 7);
  // Any token text before the first tab, also a space or nothing; shared and signed identifiers.
  const LuxTtsTokenizer odd(file(" \t3\n\t+3\n_\t-2\n\u02c8\t9"));
  EXPECT_EQ(odd.padId(), -2);
  EXPECT_EQ(odd.tokenToId().at(""), 3);
  EXPECT_EQ(odd.tokenToId().at(" "), 3);
}

TEST_F(LuxTtsTokenizerTest, RefusesBadFiles) {
  struct Case {
    const char* content;
    const char* message;
  } cases[] = {
      {"_\t0\nab\n", "malformed tokens.txt line: ab"},
      {"_\t0\nab\t\n", "malformed tokens.txt line: ab\t"},
      {"_\t0\nab\tseven\n", "malformed tokens.txt line: ab\tseven"},
      {"_\t0\nab\t7 \n", "malformed tokens.txt line: ab\t7 "},
      {"_\t0\nab\t+-7\n", "malformed tokens.txt line: ab\t+-7"},
      {"_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r"},
      {"_\t0\nab\t2147483648\n", "malformed tokens.txt line: ab\t2147483648"},
      {"_\t0\na\t1\na\t1\n", "duplicate token: a"},
      {"a\t1\nb\t2\n", "tokens.txt has no pad token '_'"},
  };
  for (const auto& c : cases) {
    const auto path = file(c.content);
    EXPECT_EQ(failureOf([&] { LuxTtsTokenizer t(path); }), std::string("LuxTTS tokenizer failure: ") + c.message)
        << c.content;
  }
  const auto missing = temp / "absent.txt";
  // A missing file reports its path together with the system error text.
  EXPECT_EQ(failureOf([&] { LuxTtsTokenizer t(missing); }),
            "LuxTTS tokenizer failure: cannot read " + missing.string() + ": No such file or directory");
}

TEST_F(LuxTtsTokenizerTest, LooksUpScalarsAndWarnsOnceAboutTheRest) {
  const LuxTtsTokenizer t(file("_\t0\na\t5\nb\t7\ne\t8\n\u0301\t9\n"));
  {
    sonalith::testing::LogCapture log("LuxTtsTokenizer");
    // Lookup is per Unicode scalar; unknown scalars are dropped and each call that drops any logs
    // one warning.
    EXPECT_EQ(t.tokenIds("ab?"), (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Skipped OOV phoneme tokens: ?"});
  }
  {
    sonalith::testing::LogCapture log("LuxTtsTokenizer");
    // "zaqzqb" drops z, q, z, q and the warning lists them once each, sorted: "q z".
    EXPECT_EQ(t.tokenIds("zaqzqb"), (std::vector<int32_t>{5, 7}));
    // A decomposed "é" is two lookups; "é" precomposed is one unknown scalar.
    EXPECT_EQ(t.tokenIds("e\u0301\u00e9"), (std::vector<int32_t>{8, 9}));
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{"Skipped OOV phoneme tokens: q z", "Skipped OOV phoneme tokens: \u00e9"}));
  }
  sonalith::testing::LogCapture log("LuxTtsTokenizer");
  // The vector overload looks up whole entries and drops "zz" without a warning.
  EXPECT_EQ(t.tokenIds(std::vector<std::string>{"a", "zz", "b"}), (std::vector<int32_t>{5, 7}));
  EXPECT_TRUE(log.lines().empty());
}

// ---- mel ----

TEST(LuxTtsMelTest, FrameCountsFollowTheRoundedHop) {
  const LuxTtsMelExtractor mel;
  const std::vector<float> audio(120001, 0.25f);
  struct Case {
    size_t samples;
    size_t frames;
  } cases[] = {{0, 0}, {127, 0}, {128, 1}, {383, 1}, {384, 2}, {120000, 469}};
  for (const auto& c : cases) {
    EXPECT_EQ(mel.extract(std::span(audio).first(c.samples)).size(), c.frames) << c.samples;
  }
  // frameCount must agree with extract for every seventh length up to 1393.
  for (size_t n = 0; n < 1400; n += 7) {
    EXPECT_EQ(int64_t(mel.extract(std::span(audio).first(n)).size()), LuxTtsMelExtractor::frameCount(int64_t(n))) << n;
  }
}

TEST(LuxTtsMelTest, SilenceSitsOnTheLogFloor) {
  const auto frames = LuxTtsMelExtractor().extract(std::vector<float>(3000, 0.0f));
  ASSERT_EQ(frames.size(), 12u);
  for (const auto& f : frames) {
    // -16.118095 is ln(1e-7), the same floor the direct-transform test clamps to.
    for (float v : f) EXPECT_NEAR(v, -16.118095f, 1e-5f);
  }
}

TEST(LuxTtsMelTest, FilterBankTrianglesEndAtTheirUpperEdge) {
  const LuxTtsMelExtractor mel;
  const auto& bank = mel.melFilterbankFlat();
  ASSERT_EQ(bank.size(), 100u * 513u);
  const auto toHz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  // top is 12000 Hz on the mel scale; filter b's upper edge is mel point b + 2 of 101 equal steps,
  // converted back to Hz.
  const double top = 2595.0 * std::log10(1.0 + 12000.0 / 700.0);
  for (int b = 0; b < 100; ++b) {
    const double upper = toHz(top * (b + 2) / 101);
    EXPECT_EQ(bank[size_t(b) * 513], 0.0f) << b;
    float peak = 0;
    for (int k = 0; k < 513; ++k) {
      const float w = bank[size_t(b) * 513 + size_t(k)];
      EXPECT_LE(w, 1.0f);
      EXPECT_GE(w, 0.0f);
      peak = std::max(peak, w);
      // Bin k lies at 12000 * k / 512 Hz, and every bin at or above the filter's upper edge must
      // weigh zero.
      if (12000.0 * k / 512 >= upper) {
        EXPECT_EQ(w, 0.0f) << b << " " << k;
      }
    }
    EXPECT_GT(peak, 0.0f) << b;
  }
  // The window peaks at index 512 and starts at zero.
  EXPECT_FLOAT_EQ(mel.hannWindow()[512], 1.0f);
  EXPECT_EQ(mel.hannWindow()[0], 0.0f);
}

// A direct DFT of one reflect-padded frame gives the same log-mel as the FFT path.
TEST(LuxTtsMelTest, MatchesADirectTransform) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(2000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(float(i) * 0.07f) + noise(rng);
  const LuxTtsMelExtractor mel;
  const auto frames = mel.extract(audio);
  // 2000 samples give (2000 - 128) / 256 + 1 = 8 frames.
  ASSERT_EQ(frames.size(), 8u);
  const int n = int(audio.size());
  for (int t : {0, 3, 7}) {
    std::vector<double> magnitude(513);
    for (int k = 0; k < 513; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < 1024; ++i) {
        // Frame t is centred on sample t * 256 with 512 samples reflected on either side; j = -3
        // reads sample 3, and j = n reads n - 2.
        int j = t * 256 + i - 512;  // reflection without repeating the edge
        if (j < 0) j = -j;
        if (j >= n) j = 2 * (n - 1) - j;
        const double x = double(audio[size_t(j)]) * mel.hannWindow()[size_t(i)];
        // Reducing k * i modulo 1024 before scaling keeps the angle small, so the cosine and sine
        // stay precise.
        const double a = 2.0 * std::numbers::pi * double((long(k) * i) % 1024) / 1024.0;
        re += x * std::cos(a);
        im -= x * std::sin(a);
      }
      magnitude[size_t(k)] = std::hypot(re, im);
    }
    for (int b = 0; b < 100; ++b) {
      double e = 0;
      for (int k = 0; k < 513; ++k) e += mel.melFilterbankFlat()[size_t(b) * 513 + size_t(k)] * magnitude[size_t(k)];
      // The 2e-3 tolerance applies to the log value; energies below 1e-7 are clamped the same way
      // the extractor clamps silence.
      EXPECT_NEAR(frames[size_t(t)][size_t(b)], std::log(std::max(e, 1e-7)), 2e-3) << t << " " << b;
    }
  }
}

// ---- solver ----

TEST(LuxTtsSolverTest, TimeGrids) {
  struct Case {
    double shift;
    std::vector<double> grid;
  } cases[] = {{0.5, {0, 1.0 / 7, 1.0 / 3, 3.0 / 5, 1}}, {1.0, {0, 0.25, 0.5, 0.75, 1}}};
  for (const auto& c : cases) {
    const auto grid = LuxTtsSolver::timeSteps(4, c.shift);
    ASSERT_EQ(grid.size(), 5u);
    for (size_t j = 0; j < 5; ++j) EXPECT_NEAR(grid[j], c.grid[j], 1e-15) << c.shift << " " << j;
  }
  EXPECT_EQ(LuxTtsSolver::timeSteps(1, 0.5), (std::vector<double>{0, 1}));
  // Zero steps has no grid and throws.
  EXPECT_THROW(LuxTtsSolver::timeSteps(0, 0.5), std::invalid_argument);
}

TEST(LuxTtsSolverTest, DurationsAndTheFrameMap) {
  // The results fit prompt + ceil(prompt * text / (promptTokens * speed)): 300 + 200 = 500, 300 +
  // 100 = 400 at speed 2, 94 + ceil(67.14) = 162, and 1 + ceil(0.1) = 2.
  EXPECT_EQ(LuxTtsSolver::featuresLength(300, 30, 20, 1.0), 500);
  EXPECT_EQ(LuxTtsSolver::featuresLength(300, 30, 20, 2.0), 400);
  EXPECT_EQ(LuxTtsSolver::featuresLength(94, 7, 5, 1.0), 94 + 68);
  EXPECT_EQ(LuxTtsSolver::featuresLength(1, 10, 1, 1.0), 2);
  // A vanishing speed saturates at the int64 maximum instead of overflowing.
  EXPECT_EQ(LuxTtsSolver::featuresLength(300, 30, 20, 1e-300), std::numeric_limits<int64_t>::max());
  EXPECT_THROW(LuxTtsSolver::featuresLength(10, 0, 1, 1.0), std::invalid_argument);
  EXPECT_THROW(LuxTtsSolver::featuresLength(10, 1, 1, 0.0), std::invalid_argument);
  EXPECT_THROW(LuxTtsSolver::featuresLength(10, 1, 1, std::nan("")), std::invalid_argument);

  // Each token gets floor(frames / tokens) frames, and any leftover frames get the index one past
  // the last token: 10 / 3 = 3 each, and frame 9 maps to 3.
  EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
  EXPECT_EQ(LuxTtsSolver::tokensIndex(2, 4), (std::vector<int64_t>{0, 0, 1, 1}));
  EXPECT_EQ(LuxTtsSolver::tokensIndex(1, 1), (std::vector<int64_t>{0}));
  try {
    // Fewer frames than tokens is a degenerate duration error that names both counts.
    LuxTtsSolver::tokensIndex(200, 100);
    ADD_FAILURE();
  } catch (const LuxTtsError& e) {
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::degenerateDuration);
    EXPECT_NE(std::string(e.what()).find("features length 100 < token count 200"), std::string::npos);
  }
  EXPECT_THROW(LuxTtsSolver::tokensIndex(0, 10), std::invalid_argument);
}

TEST(LuxTtsSolverTest, AnchoredEulerUpdate) {
  const std::vector<double> x{1.0, -2.0}, v{0.5, 4.0};
  // t = 0.25 → 0.5: x1 = x + 0.75 v, x0 = x − 0.25 v, next = 0.5 x0 + 0.5 x1.
  const auto next = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, false);
  EXPECT_DOUBLE_EQ(next[0], 0.5 * (1.0 - 0.125) + 0.5 * (1.0 + 0.375));
  EXPECT_DOUBLE_EQ(next[1], 0.5 * (-2.0 - 1.0) + 0.5 * (-2.0 + 3.0));
  // On the last step the answer is x1 = x + (1 - t) v: 1 + 0.375 = 1.375 and -2 + 3 = 1.
  const auto last = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 1.0, true);
  EXPECT_EQ(last, (std::vector<double>{1.375, 1.0}));
  std::vector<float> xf{1.0f, -2.0f};
  const std::vector<float> vf{0.5f, 4.0f};
  // The float span overload updates xf in place and must match the double result.
  LuxTtsSolver::anchorEulerUpdate(std::span<float>(xf), vf, 0.25f, 0.5f, false);
  EXPECT_FLOAT_EQ(xf[0], float(next[0]));
  EXPECT_FLOAT_EQ(xf[1], float(next[1]));
  // Vectors of different lengths are refused.
  EXPECT_THROW(LuxTtsSolver::anchorEulerUpdate(x, std::vector<double>{1.0}, 0, 1, true), std::invalid_argument);
}

TEST(LuxTtsSolverTest, SeededNoise) {
  // The seed-0 stand-in, and an independent evaluation of the first value of seed 42.
  EXPECT_EQ(LuxTtsSolver::gaussianNoise(0, 64), LuxTtsSolver::gaussianNoise(0xDEADBEEFCAFEBABEULL, 64));
  EXPECT_NE(LuxTtsSolver::gaussianNoise(1, 64), LuxTtsSolver::gaussianNoise(2, 64));
  uint64_t state = 42;
  // Each draw adds a constant to the state, mixes it with two xor-shift-multiply rounds and a
  // final xor-shift, and keeps the top 53 bits.
  const auto draw = [&] {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    // Dividing the 53-bit value by 2^53 gives a uniform value in [0, 1).
    return double((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
  };
  const double u1 = draw(), u2 = draw();
  const auto noise = LuxTtsSolver::gaussianNoise(42, 1000);
  // The first value is the Box–Muller cosine form of the first two draws, compared exactly after
  // rounding to float.
  EXPECT_EQ(noise[0], float(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2)));
  double mean = 0, square = 0;
  for (float v : noise) {
    mean += v;
    square += double(v) * v;
  }
  // Over 1000 values the mean must lie within 0.1 of 0 and the mean square within 0.15 of 1.
  EXPECT_NEAR(mean / 1000, 0.0, 0.1);
  EXPECT_NEAR(square / 1000, 1.0, 0.15);
}

}  // namespace
