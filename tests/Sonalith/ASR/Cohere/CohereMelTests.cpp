/*
 * Checks the mel spectrogram front end and the language and prompt tables through their public
 * results. Each mel test builds the extractor from modelConfig, feeds it seeded uniform noise or
 * silence, and checks frame counts, zeros past validFrames, per-row normalization, where the
 * window sits in the FFT frame, and agreement with a double-precision reference. padOrTruncate is
 * checked on its own, and so is the refusal of configurations with a zero hop, rate or mel count,
 * or a window shorter than two samples. The last test checks language codes, names, token ids and
 * prompt sequences.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "Sonalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "tests/support/CohereMelReference.hpp"

namespace sonalith {
namespace {

using Config = CohereMelSpectrogram::Config;

// Sets 16000 Hz, hop 160 and 128 mel rows, with window length and pre-emphasis left to vary; the
// other tests' brace lists use the same field order.
Config modelConfig(int winLength = 400, float preemph = 0.97f) {
  return {16000, winLength, 160, 128, 0.0f, 8000.0f, preemph, 2.0f, 5.9604645e-8f, 1e-5f};
}

// The same seed and length always give the same samples, so a test can rebuild identical audio for
// the reference call.
std::vector<float> noise(std::size_t n, uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& x : out) x = d(random);
  return out;
}

TEST(CohereMel, FrameCountsValidFramesAndPadding) {
  struct Case {
    std::size_t samples;
    int64_t frames, validFrames, featureLength;
  };
  // Frames follow samples / 160 + 1 and valid frames samples / 160, both rounded down: 16000 gives
  // 101 and 100, 159 gives 1 and 0, and 160 gives 2 and 1. featureLength is the valid count capped
  // at 3500.
  const Case cases[] = {{16000, 101, 100, 100}, {560000, 3501, 3500, 3500}, {159, 1, 0, 0},
                        {160, 2, 1, 1}, {300000, 1876, 1875, 1875}};
  const CohereMelSpectrogram mel(modelConfig());
  for (const auto& c : cases) {
    const auto out = mel.compute(noise(c.samples, 3));
    ASSERT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(int64_t(out.mel[0].size()), c.frames) << c.samples;
    EXPECT_EQ(out.validFrames, c.validFrames) << c.samples;
    EXPECT_EQ(mel.validFrameCount(int64_t(c.samples)), c.validFrames);
    for (const auto& row : out.mel) {
      // Every column from validFrames on is zero.
      EXPECT_TRUE(std::all_of(row.begin() + c.validFrames, row.end(), [](float v) { return v == 0.0f; }));
    }
    // Padding to 3500 columns is also exercised with 0 valid frames, in the 159-sample case.
    const auto padded = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
    EXPECT_EQ(padded.featureLength, c.featureLength) << c.samples;
    for (const auto& row : padded.mel) ASSERT_EQ(row.size(), 3500u);
  }
  // A negative sample count yields 0 valid frames, not a negative count.
  EXPECT_EQ(mel.validFrameCount(-5), 0);
}

TEST(CohereMel, NormalizedRowsHaveMeanZeroAndOneValidFrameStaysRaw) {
  const CohereMelSpectrogram mel(modelConfig());
  // 16000 samples give 100 valid frames, so only columns 0 to 99 are normalized.
  const auto second = mel.compute(noise(16000, 5));
  for (const auto& row : second.mel) {
    double sum = 0, squares = 0;
    for (int t = 0; t < 100; ++t) sum += row[std::size_t(t)];
    for (int t = 0; t < 100; ++t) squares += (row[std::size_t(t)] - sum / 100) * (row[std::size_t(t)] - sum / 100);
    EXPECT_NEAR(sum / 100, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(squares / 99), 1.0, 1e-3);  // n − 1, and the epsilon is tiny
  }
  // 160 … 319 samples: one valid frame, left as the log of the guarded energy.
  const auto one = mel.compute(noise(200, 6));
  // noise(200, 6) rebuilds exactly the audio passed to compute, so both results describe the same
  // input.
  const auto reference = parlune::testing::cohereMelReference(modelConfig(), noise(200, 6));
  ASSERT_EQ(one.validFrames, 1);
  EXPECT_LT(one.mel[10][0], 0.0f);  // a log energy, not a z-score of 0
  EXPECT_NEAR(one.mel[10][0], reference[10][0], 1e-3);
}

TEST(CohereMel, SilenceBecomesZeroEverywhere) {
  const CohereMelSpectrogram mel(modelConfig());
  // Half a second of zeros must come out as exact zeros in every column, valid or padded.
  for (const auto& row : mel.compute(std::vector<float>(8000, 0.0f)).mel) {
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST(CohereMel, WindowSitsCentredInTheFftFrame) {
  struct Case {
    int winLength, nFFT, offset;
  };
  // The FFT size is the smallest power of two that is at least winLength. The window starts at
  // (nFFT − winLength) / 2, rounded down: (512 − 257) / 2 = 127 and (512 − 400) / 2 = 56.
  const Case cases[] = {{400, 512, 56}, {512, 512, 0}, {257, 512, 127}, {2, 2, 0}, {300, 512, 106}};
  for (const auto& c : cases) {
    const CohereMelSpectrogram mel(modelConfig(c.winLength));
    EXPECT_EQ(mel.nFFT(), c.nFFT) << c.winLength;
    const auto& w = mel.paddedWindow();
    ASSERT_EQ(int(w.size()), c.nFFT);
    for (int i = 0; i < c.offset; ++i) EXPECT_EQ(w[std::size_t(i)], 0.0f);
    EXPECT_EQ(w[std::size_t(c.offset)], 0.0f);  // symmetric Hann: both ends 0
    EXPECT_NEAR(w[std::size_t(c.offset + c.winLength - 1)], 0.0f, 1e-6f);
    // Only an odd window has a middle sample, and that sample must reach the peak of 1.
    if (c.winLength % 2 == 1) EXPECT_NEAR(w[std::size_t(c.offset + c.winLength / 2)], 1.0f, 1e-6f);
    EXPECT_EQ(mel.melFilter().size(), 128u);
    // The filter bank has one column per non-negative FFT bin, nFFT / 2 + 1, which is 257 for 512.
    EXPECT_EQ(int(mel.melFilter()[0].size()), c.nFFT / 2 + 1);
  }
}

TEST(CohereMel, TheWholeChainMatchesADoublePrecisionReference) {
  struct Case {
    Config config;
    std::size_t samples;
  };
  // The last two cases change every field, the sample rate included, so agreement is checked
  // beyond the model's own values.
  const Case cases[] = {
      {modelConfig(), 9600},
      {modelConfig(512, 0.0f), 4000},  // no pre-emphasis, no window padding
      {{16000, 320, 100, 80, 20.0f, 7600.0f, 0.9f, 1.0f, 1e-5f, 1e-3f}, 5000},
      {{8000, 200, 80, 40, 0.0f, 4000.0f, 0.97f, 2.0f, 1e-3f, 0.5f}, 3000},
  };
  uint32_t seed = 11;
  for (const auto& c : cases) {
    const auto audio = noise(c.samples, seed++);
    const auto got = CohereMelSpectrogram(c.config).compute(audio);
    const auto want = parlune::testing::cohereMelReference(c.config, audio);
    ASSERT_EQ(got.mel.size(), want.size());
    double worst = 0;
    for (std::size_t r = 0; r < want.size(); ++r) {
      ASSERT_EQ(got.mel[r].size(), want[r].size());
      for (std::size_t t = 0; t < want[r].size(); ++t) worst = std::max(worst, std::abs(got.mel[r][t] - want[r][t]));
    }
    EXPECT_LT(worst, 2e-3) << "winLength " << c.config.winLength;
  }
}

TEST(CohereMel, PadOrTruncateCutsPadsAndKeeps) {
  struct Case {
    std::size_t width;
    int64_t validFrames, fixed, featureLength;
    std::size_t outWidth;
  };
  // The cases trim one extra column; pad 3000 columns to 3500 while featureLength stays 2999; cap
  // a validFrames of 4000 at the fixed 3500; and cut 10 columns to 4.
  const Case cases[] = {{3501, 3500, 3500, 3500, 3500}, {3000, 2999, 3500, 2999, 3500},
                        {3500, 4000, 3500, 3500, 3500}, {10, 9, 4, 4, 4}};
  for (const auto& c : cases) {
    std::vector<std::vector<float>> mel(3, std::vector<float>(c.width, 1.0f));
    const auto out = CohereMelSpectrogram::padOrTruncate(mel, c.validFrames, c.fixed);
    EXPECT_EQ(out.featureLength, c.featureLength);
    for (const auto& row : out.mel) {
      ASSERT_EQ(row.size(), c.outWidth);
      const auto kept = std::min(c.width, c.outWidth);
      EXPECT_TRUE(std::all_of(row.begin(), row.begin() + long(kept), [](float v) { return v == 1.0f; }));
      EXPECT_TRUE(std::all_of(row.begin() + long(kept), row.end(), [](float v) { return v == 0.0f; }));
    }
  }
  // An empty spectrogram gives featureLength 0 whatever validFrames is passed.
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).featureLength, 0);
}

TEST(CohereMel, RefusesConfigurationsItCannotRun) {
  const Config bad[] = {
      {16000, 400, 0, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f},   // hop 0
      {0, 400, 160, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f},     // rate 0
      {16000, 400, 160, 0, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f},   // no mel row
      {16000, 1, 160, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f},   // window of one sample
      {16000, -4, 160, 128, 0, 8000, 0.97f, 2, 1e-5f, 1e-5f},
  };
  for (const auto& c : bad) EXPECT_THROW(CohereMelSpectrogram{c}, std::invalid_argument);
}

TEST(CohereConfig, LanguagesAndPrompts) {
  using namespace CohereAsrConfig;
  ASSERT_EQ(allLanguages.size(), 14u);
  EXPECT_EQ(promptSequence(Language::english), (std::vector<int64_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
  EXPECT_EQ(promptSequence(Language::korean)[4], 110);
  struct Case {
    const char* code;
    Language language;
    const char* name;
    int64_t token;
  };
  const Case cases[] = {{"en", Language::english, "English", 62}, {"es", Language::spanish, "Spanish", 169},
                        {"el", Language::greek, "Greek", 77},     {"ar", Language::arabic, "Arabic", 28},
                        {"vi", Language::vietnamese, "Vietnamese", 194}, {"zh", Language::chinese, "Chinese", 50}};
  for (const auto& c : cases) {
    EXPECT_EQ(languageFromRawValue(c.code), c.language);
    EXPECT_EQ(rawValue(c.language), c.code);
    EXPECT_EQ(englishName(c.language), c.name);
    EXPECT_EQ(tokenId(c.language), c.token);
  }
  // Codes match exactly and case-sensitively, so upper-case, empty, three-letter and one-letter
  // strings are all rejected.
  for (const char* other : {"EN", "", "eng", "e"}) EXPECT_FALSE(languageFromRawValue(other)) << other;
  for (Language l : allLanguages) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
  // The int conversion truncates toward zero, so maxSamples is the seconds limit times the rate
  // with any fraction dropped.
  EXPECT_EQ(maxSamples, int(maxAudioSeconds * float(sampleRate)));
}

}  // namespace
}  // namespace sonalith
