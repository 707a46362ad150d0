/*
 * Tests AudioMelSpectrogram, which turns mono float audio into log-mel features using a Hann
 * window, an FFT, a mel filterbank and a log with a floor. compute returns a nested layout: one
 * item holding nMels bands of frames. computeFlat returns a band-major flat array whose numFrames
 * is rounded up to padTo. computeFlatTransposed returns the frame-major form, with center or
 * prePadded padding and an optional expected frame count. Results are checked against a naive
 * double-precision DFT, numpy-generated JSON and an analytic tone spectrum, and shared instances
 * and copies are run from several threads.
 */
#include "Sonalith/Shared/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/NaiveMelReference.hpp"
#include "tests/support/TempDir.hpp"

using sonalith::AudioMelSpectrogram;
using sonalith::MelSpectrogramError;
using Mode = AudioMelSpectrogram::PaddingMode;

namespace {

// A band of zero energy takes this value under the default additive floor, as the frames past the
// signal show below.
constexpr float kLnFloor = -16.635532f;  // ln(2^-24)

// Sums sines of the given frequency and amplitude in double precision at rate, then stores each
// sample as float.
std::vector<float> tone(std::size_t n, std::initializer_list<std::pair<double, double>> parts, double rate = 16000) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    for (auto [freq, amp] : parts) v += amp * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate);
    out[i] = float(v);
  }
  return out;
}

// A seeded Mersenne Twister, so each seed gives the same uniform noise in [−0.5, 0.5) on every
// run.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& x : out) x = d(gen);
  return out;
}

// One frame-count case. road picks compute (nested), computeFlat, or computeFlatTransposed with
// center or prePadded padding. expected is the frame count passed to the transposed call,
// melLength the frames holding features, and numFrames the frames in the layout.
struct FrameCase {
  const char* name;
  int samples;
  enum { flat, transposedCenter, transposedPrePadded, nested } road;
  int padTo;
  std::optional<int> expected;
  int melLength;
  int numFrames;
};

}  // namespace

TEST(AudioMelSpectrogramTest, FrameCountsAndLayoutSizes) {
  // One second at a hop of 160 gives 16000 / 160 + 1 = 101 centred frames, while nested gives
  // (16000 − 400) / 160 + 1 = 98; padTo 4 rounds 101 up to 104. Empty input still gets a one-frame
  // layout of zeros. The pre-padded counts fit (count − 512) / 160 + 1, truncated toward zero: 352
  // gives 0, 353 gives 1 and 672 gives 2. An expected count replaces the computed one.
  const FrameCase cases[] = {
      {"one second flat", 16000, FrameCase::flat, 1, {}, 101, 101},
      {"one second transposed", 16000, FrameCase::transposedCenter, 1, {}, 101, 101},
      {"one second nested", 16000, FrameCase::nested, 1, {}, 98, 98},
      {"padTo 4", 16000, FrameCase::flat, 4, {}, 101, 104},
      {"padTo 4 transposed", 16000, FrameCase::transposedCenter, 4, {}, 101, 104},
      {"empty flat", 0, FrameCase::flat, 1, {}, 0, 1},
      {"empty transposed", 0, FrameCase::transposedCenter, 1, {}, 0, 1},
      {"empty with expected count", 0, FrameCase::transposedCenter, 1, 10, 0, 1},
      {"one sample", 1, FrameCase::flat, 1, {}, 1, 1},
      {"pre-padded 511", 511, FrameCase::transposedPrePadded, 1, {}, 1, 1},
      {"pre-padded 352", 352, FrameCase::transposedPrePadded, 1, {}, 0, 1},
      {"pre-padded 353", 353, FrameCase::transposedPrePadded, 1, {}, 1, 1},
      {"pre-padded 672", 672, FrameCase::transposedPrePadded, 1, {}, 2, 2},
      {"expected count wins", 16000, FrameCase::transposedCenter, 1, 120, 120, 120},
      {"expected zero", 16000, FrameCase::transposedCenter, 1, 0, 0, 1},
      // (count - window) / hop truncates toward zero: a window that runs a little past the end
      // still gives a frame, zero-filled beyond the samples.
      {"nested partial window", 241, FrameCase::nested, 1, {}, 1, 1},
      {"nested too short", 240, FrameCase::nested, 1, {}, 0, 0},
      {"nested exactly one window", 400, FrameCase::nested, 1, {}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioMelSpectrogram::Options o;
    o.padTo = c.padTo;
    AudioMelSpectrogram mel(o);
    const auto audio = noise(std::size_t(c.samples), 7);
    if (c.road == FrameCase::nested) {
      const auto r = mel.compute(audio);
      EXPECT_EQ(r.melLength, c.melLength);
      if (c.melLength == 0) {
        EXPECT_TRUE(r.mel.empty());
      } else {
        // The nested result holds one item of 128 bands, each melLength frames long.
        ASSERT_EQ(r.mel.size(), 1u);
        ASSERT_EQ(r.mel[0].size(), 128u);
        EXPECT_EQ(r.mel[0][0].size(), std::size_t(c.melLength));
      }
      continue;
    }
    const auto r = c.road == FrameCase::flat ? mel.computeFlat(audio)
                                             : mel.computeFlatTransposed(audio, 0.0f,
                                                                         c.road == FrameCase::transposedPrePadded
                                                                             ? Mode::prePadded
                                                                             : Mode::center,
                                                                         c.expected);
    EXPECT_EQ(r.melLength, c.melLength);
    EXPECT_EQ(r.numFrames, c.numFrames);
    ASSERT_EQ(r.mel.size(), std::size_t(128) * std::size_t(c.numFrames));
    if (c.melLength == 0) {
      // With no frames of features the whole layout is zero, not the log floor.
      for (float v : r.mel) EXPECT_EQ(v, 0.0f);
    }
    // Padding frames of the layout stay zero.
    for (int f = c.melLength; f < c.numFrames; ++f) {
      for (int m = 0; m < 128; ++m) {
        // Flat is band-major, at index m × numFrames + f; transposed is frame-major, at index f ×
        // 128 + m.
        const float v = c.road == FrameCase::flat ? r.mel[std::size_t(m * c.numFrames + f)]
                                                  : r.mel[std::size_t(f * 128 + m)];
        ASSERT_EQ(v, 0.0f) << "frame " << f;
      }
    }
  }
}

TEST(AudioMelSpectrogramTest, FlatLayoutsAreTransposesOfEachOther) {
  AudioMelSpectrogram mel;
  const auto audio = noise(5000, 3);
  const auto a = mel.computeFlat(audio, 0.25f);
  const auto b = mel.computeFlatTransposed(audio, 0.25f);
  ASSERT_EQ(a.melLength, b.melLength);
  ASSERT_EQ(a.mel.size(), b.mel.size());
  // Both calls get the same audio and previous sample, so each value must match exactly once band
  // and frame indices are swapped.
  for (int f = 0; f < a.melLength; ++f)
    for (int m = 0; m < 128; ++m) ASSERT_EQ(a.mel[std::size_t(m * a.numFrames + f)], b.mel[std::size_t(f * 128 + m)]);
}

TEST(AudioMelSpectrogramTest, MatchesNaiveDoublePrecisionDft) {
  struct Signal {
    const char* name;
    std::vector<float> audio;
  };
  const Signal signals[] = {
      {"440 Hz", tone(8000, {{440.0, 0.5}})},
      {"1 kHz and 3.3 kHz", tone(8000, {{1000.0, 0.3}, {3300.0, 0.2}})},
      {"7.9 kHz near Nyquist", tone(4000, {{7900.0, 0.4}})},
      {"noise", noise(6000, 11)},
  };
  AudioMelSpectrogram mel;
  parlune::testing::NaiveMelReference reference(mel);
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    const auto fast = mel.computeFlat(s.audio, 0.1f);
    const auto slow = reference.computeFlat(s.audio, 0.1f);
    ASSERT_EQ(fast.mel.size(), slow.size());
    double worst = 0;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      // Float rounding matters only relative to the band's energy; bands well above the floor
      // must agree closely.
      const double tolerance = slow[i] > -10.0 ? 2e-3 : 5e-2;
      worst = std::max(worst, std::fabs(double(fast.mel[i]) - slow[i]));
      ASSERT_NEAR(fast.mel[i], slow[i], tolerance) << "index " << i;
    }
    // The worst difference per signal is recorded as a test property, so it appears in the test's
    // output.
    RecordProperty(std::string("worst_") + s.name, std::to_string(worst));
  }
}

// Window, filterbank and features worked out with numpy from the definition alone
// (tools/make_mel_reference.py), for three settings and roads.
TEST(AudioMelSpectrogramTest, MatchesTheNumpyReference) {
  // reference.json is generated test data; a missing file fails the test rather than skipping it.
  std::ifstream in(parlune::testing::testDataDir() / "mel" / "reference.json");
  ASSERT_TRUE(in) << "generated test data missing";
  const auto reference = nlohmann::json::parse(in);
  ASSERT_EQ(reference.at("cases").size(), 3u);
  for (const auto& c : reference.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    AudioMelSpectrogram::Options o;
    o.sampleRate = c.at("sampleRate");
    o.nMels = c.at("nMels");
    o.nFFT = c.at("nFFT");
    o.hopLength = c.at("hopLength");
    o.winLength = c.at("winLength");
    o.preemph = c.at("preemph");
    o.logFloor = c.at("logFloor");
    // Any string other than "clamped" selects additive mode.
    o.logFloorMode = c.at("logFloorMode") == "clamped" ? AudioMelSpectrogram::LogFloorMode::clamped
                                                        : AudioMelSpectrogram::LogFloorMode::additive;
    o.windowPeriodic = c.at("windowPeriodic");
    AudioMelSpectrogram mel(o);

    const auto window = c.at("window").get<std::vector<float>>();
    ASSERT_EQ(mel.hannWindow().size(), window.size());
    for (std::size_t i = 0; i < window.size(); ++i) ASSERT_NEAR(mel.hannWindow()[i], window[i], 1e-6) << "sample " << i;

    const auto bank = c.at("filterbank").get<std::vector<float>>();
    ASSERT_EQ(mel.melFilterbankFlat().size(), bank.size());
    // A DFT of nFFT points has nFFT / 2 + 1 non-negative frequency bins, 257 for 512.
    const std::size_t bins = std::size_t(o.nFFT / 2 + 1);
    for (std::size_t j = 0; j < std::size_t(o.nMels); ++j) {
      // The band's largest weight scales the tolerance and must be positive, so no band may be
      // empty.
      const float peak = *std::max_element(bank.begin() + std::ptrdiff_t(j * bins), bank.begin() + std::ptrdiff_t((j + 1) * bins));
      ASSERT_GT(peak, 0.0f) << "band " << j << " is empty";
      // Both follow the same single-precision steps; one unit in the last place of a band
      // edge moves the weights beside it by a few parts in a million of the peak.
      for (std::size_t k = 0; k < bins; ++k)
        ASSERT_NEAR(mel.melFilterbankFlat()[j * bins + k], bank[j * bins + k], 2e-5 * peak) << "band " << j << " bin " << k;
    }

    const auto audio = c.at("audio").get<std::vector<float>>();
    const auto expected = c.at("mel").get<std::vector<double>>();
    const int frames = c.at("frames");
    const std::string road = c.at("road");
    std::vector<float> actual;
    // For "compute", the nested bands are flattened in order, giving the same band-major order as
    // computeFlat. computeFlat takes its previous sample from the data. The third route is the
    // transposed call with prePadded padding.
    if (road == "compute") {
      const auto r = mel.compute(audio);
      ASSERT_EQ(r.melLength, frames);
      for (const auto& band : r.mel.at(0)) actual.insert(actual.end(), band.begin(), band.end());
    } else {
      const auto r = road == "computeFlat" ? mel.computeFlat(audio, c.at("lastAudioSample"))
                                           : mel.computeFlatTransposed(audio, 0.0f, Mode::prePadded);
      ASSERT_EQ(r.melLength, frames);
      ASSERT_EQ(r.numFrames, frames);
      actual = r.mel;
    }
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The single-precision FFT's rounding shows only in bands close to the floor.
      const double tolerance = expected[i] > -10.0 ? 2e-4 : 2e-2;
      ASSERT_NEAR(actual[i], expected[i], tolerance) << "value " << i;
    }
  }
}

TEST(AudioMelSpectrogramTest, BinCentredToneMatchesAnalyticSpectrum) {
  // A periodic Hann over exactly the DFT length turns a sine with a whole number of cycles into
  // three bins: |X[k0]| = A N / 4 and |X[k0 ± 1]| = A N / 8, everything else 0.
  AudioMelSpectrogram::Options o;
  o.nFFT = 512;
  o.winLength = 512;
  o.hopLength = 512;
  o.preemph = 0.0f;
  o.windowPeriodic = true;
  AudioMelSpectrogram mel(o);
  for (int k0 : {8, 32, 100, 200}) {
    SCOPED_TRACE(k0);
    const double amplitude = 0.5;
    // Bin k0 of a 512-point DFT at 16 kHz is 16000 k0 / 512 Hz: k0 = 32 is 1000 Hz.
    const double freq = 16000.0 * k0 / 512.0;
    // With window, DFT and hop all 512 and pre-emphasis off, 1536 samples give exactly three
    // frames. Each frame starts on a whole cycle of the tone.
    const auto audio = tone(512 * 3, {{freq, amplitude}});
    const auto r = mel.compute(audio);
    ASSERT_EQ(r.melLength, 3);
    // For amplitude 0.5 the peak bin has magnitude 0.5 × 512 / 4 = 64, and each neighbour 32.
    const double peak = amplitude * 512 / 4, side = amplitude * 512 / 8;
    for (int m = 0; m < 128; ++m) {
      const auto& row = mel.melFilterbank()[std::size_t(m)];
      // Each band's energy is its weights at the three bins times the squared magnitudes. The
      // expected value adds the additive floor before taking the log.
      const double e = row[std::size_t(k0)] * peak * peak + (row[std::size_t(k0 - 1)] + row[std::size_t(k0 + 1)]) * side * side;
      const double expected = std::log(e + double(mel.logFloor()));
      for (int f = 0; f < 3; ++f) ASSERT_NEAR(r.mel[0][std::size_t(m)][std::size_t(f)], expected, 1e-3) << "band " << m;
    }
  }
}

TEST(AudioMelSpectrogramTest, PrePaddedFrameUsesTheWindowedStretchAtTheCentreOffset) {
  AudioMelSpectrogram::Options o;
  o.preemph = 0.0f;
  AudioMelSpectrogram mel(o);
  auto audio = noise(511, 5);
  const auto r = mel.computeFlatTransposed(audio, 0.0f, Mode::prePadded);
  ASSERT_EQ(r.melLength, 1);
  // Samples outside 56 ..< 456 play no part.
  auto changed = audio;
  // 56 is (512 − 400) / 2, so the 400-sample window sits centred in the 512-sample frame. Changing
  // only samples outside it must leave the result unchanged, while a change inside must alter it.
  for (int i = 0; i < 56; ++i) changed[std::size_t(i)] = 0.9f;
  for (int i = 456; i < 511; ++i) changed[std::size_t(i)] = -0.9f;
  EXPECT_EQ(mel.computeFlatTransposed(changed, 0.0f, Mode::prePadded).mel, r.mel);
  changed[300] += 0.5f;
  EXPECT_NE(mel.computeFlatTransposed(changed, 0.0f, Mode::prePadded).mel, r.mel);
}

TEST(AudioMelSpectrogramTest, FramesPastTheSignalHoldTheLogFloor) {
  AudioMelSpectrogram mel;
  const auto audio = noise(1600, 9);
  const auto available = mel.computeFlatTransposed(audio).melLength;  // 11
  const auto r = mel.computeFlatTransposed(audio, 0.0f, Mode::center, 20);
  ASSERT_EQ(r.melLength, 20);
  // Frame i's window starts at i * 160 + 56 in a padded signal of 1600 + 512 samples.
  for (int f = 0; f < 20; ++f) {
    // The centred signal is 1600 + 512 = 2112 samples long, so frames from 13 on (13 × 160 + 56 =
    // 2136) start past it and must hold the floor. The first 11 frames carry noise and must stay
    // above it.
    const bool past = f * 160 + 56 >= 1600 + 512;
    for (int m = 0; m < 128; ++m) {
      const float v = r.mel[std::size_t(f * 128 + m)];
      if (past) {
        ASSERT_NEAR(v, kLnFloor, 1e-4) << f;
      }
      if (f < available) {
        ASSERT_GT(v, kLnFloor) << f;
      }
    }
  }
  // Clamped mode floors at ln(floor) exactly for silence.
  AudioMelSpectrogram::Options o;
  o.logFloor = 1e-10f;
  o.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  o.preemph = 0.0f;
  o.windowPeriodic = true;
  AudioMelSpectrogram clamped(o);
  const std::vector<float> silence(2000, 0.0f);
  // In clamped mode, every value for silent input must equal ln(1e−10) exactly.
  for (float v : clamped.computeFlatTransposed(silence, 0.0f, Mode::prePadded).mel) ASSERT_FLOAT_EQ(v, std::log(1e-10f));
}

TEST(AudioMelSpectrogramTest, PreviousSampleAffectsOnlyFramesCoveringTheFirstSample) {
  const auto audio = noise(3200, 21);
  {
    AudioMelSpectrogram::Options o;
    o.preemph = 0.0f;
    AudioMelSpectrogram mel(o);
    // With pre-emphasis off, the previous sample plays no part.
    EXPECT_EQ(mel.computeFlatTransposed(audio, 0.0f).mel, mel.computeFlatTransposed(audio, 0.8f).mel);
  }
  AudioMelSpectrogram mel;
  const auto a = mel.computeFlatTransposed(audio, 0.0f);
  const auto b = mel.computeFlatTransposed(audio, 0.8f);
  for (int f = 0; f < a.melLength; ++f) {
    bool same = true;
    for (int m = 0; m < 128; ++m) same = same && a.mel[std::size_t(f * 128 + m)] == b.mel[std::size_t(f * 128 + m)];
    // With 256 samples of centre padding before it, sample 0 sits at 256. Frame 1's window spans
    // 216 to 615 and covers it, while frame 2's starts at 376. So only frames 0 and 1 see the
    // previous sample through pre-emphasis and differ.
    EXPECT_EQ(same, f >= 2) << "frame " << f;
  }
}

TEST(AudioMelSpectrogramTest, FilterbankAndWindowShapes) {
  AudioMelSpectrogram mel;
  const auto& bank = mel.melFilterbank();
  ASSERT_EQ(bank.size(), 128u);
  ASSERT_EQ(mel.melFilterbankFlat().size(), 128u * 257u);
  // Band j spans mel points j to j + 2 of 130 points spaced evenly from 0 to the mel value of 8000
  // Hz, in 129 steps.
  const float melMax = AudioMelSpectrogram::hertzToMel(8000.0f);
  for (int j = 0; j < 128; ++j) {
    ASSERT_EQ(bank[std::size_t(j)].size(), 257u);
    const float left = AudioMelSpectrogram::melToHertz(melMax * float(j) / 129.0f);
    const float right = AudioMelSpectrogram::melToHertz(melMax * float(j + 2) / 129.0f);
    // Under area normalisation, a band's peak cannot exceed 2 / (right − left) in Hertz; the 1e-6
    // slack allows for float rounding.
    const float bound = 2.0f / (right - left);
    // Bin 0, at 0 Hz, gets no weight in any band.
    EXPECT_EQ(bank[std::size_t(j)][0], 0.0f);
    for (int k = 0; k < 257; ++k) {
      ASSERT_LE(bank[std::size_t(j)][std::size_t(k)], bound * (1 + 1e-6f));
      ASSERT_EQ(mel.melFilterbankFlat()[std::size_t(j * 257 + k)], bank[std::size_t(j)][std::size_t(k)]);
    }
  }
  // Slaney scale: linear below 1 kHz, logarithmic above, continuous at the break.
  EXPECT_NEAR(AudioMelSpectrogram::hertzToMel(1000.0f), 15.0f, 1e-5);
  EXPECT_NEAR(AudioMelSpectrogram::melToHertz(AudioMelSpectrogram::hertzToMel(4000.0f)), 4000.0f, 0.05f);
  // 1000 Hz is 15 mel, and 6400 Hz, 6.4 times higher, lies 27 mel above it on the logarithmic
  // part.
  EXPECT_NEAR(AudioMelSpectrogram::hertzToMel(6400.0f), 15.0f + 27.0f, 1e-4);

  const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
  EXPECT_EQ(symmetric.front(), 0.0f);
  EXPECT_NEAR(symmetric.back(), 0.0f, 1e-7);
  const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
  EXPECT_EQ(periodic.front(), 0.0f);
  // The periodic window ends at 0.5 (1 − cos(2π · 399 / 400)) ≈ 6.17e-5, not 0, while the
  // symmetric one returns to 0.
  EXPECT_NEAR(periodic.back(), 6.17e-5, 0.01e-5);
  // A length of zero gives an empty window.
  EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, false).empty());
}

TEST(AudioMelSpectrogramTest, InvalidSettingsAreTypedErrors) {
  using K = MelSpectrogramError::Kind;
  struct Case {
    const char* name;
    AudioMelSpectrogram::Options options;
    K kind;
  };
  auto with = [](auto change) {
    AudioMelSpectrogram::Options o;
    change(o);
    return o;
  };
  // Each setting is checked when the object is built: hop must be positive, the window neither
  // negative nor longer than the DFT, the rate positive, and at least one band required. The
  // DFT-size case also sets the window to 0, so the window check does not trip first.
  const Case cases[] = {
      {"hop 0", with([](auto& o) { o.hopLength = 0; }), K::invalidHopLength},
      {"hop negative", with([](auto& o) { o.hopLength = -160; }), K::invalidHopLength},
      {"window over DFT", with([](auto& o) { o.winLength = 513; }), K::invalidWindowLength},
      {"window negative", with([](auto& o) { o.winLength = -1; }), K::invalidWindowLength},
      {"rate 0", with([](auto& o) { o.sampleRate = 0; }), K::invalidSampleRate},
      {"rate negative", with([](auto& o) { o.sampleRate = -16000; }), K::invalidSampleRate},
      {"no bands", with([](auto& o) { o.nMels = 0; }), K::invalidMelCount},
      {"DFT 0", with([](auto& o) { o.nFFT = 0; o.winLength = 0; }), K::invalidFFTSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      AudioMelSpectrogram mel(c.options);
      ADD_FAILURE() << "no error";
    } catch (const MelSpectrogramError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  AudioMelSpectrogram::Options o;
  o.padTo = 0;  // never below 1
  EXPECT_EQ(AudioMelSpectrogram(o).padTo(), 1);
}

TEST(AudioMelSpectrogramTest, OneInstanceServesSeveralThreads) {
  AudioMelSpectrogram mel;
  const auto audio = noise(16000, 4);
  const auto expected = mel.computeFlatTransposed(audio).mel;
  std::vector<std::vector<float>> results(4);
  {
    std::vector<std::jthread> threads;
    // Four threads each compute five times on the one shared instance. The jthreads join when the
    // block ends, before the results are compared.
    for (auto& r : results) threads.emplace_back([&] { for (int i = 0; i < 5; ++i) r = mel.computeFlatTransposed(audio).mel; });
  }
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Copies share the tables and the plan, outlive the original and run at the same time as each other.
TEST(AudioMelSpectrogramTest, CopiesComputeTheSameInParallel) {
  AudioMelSpectrogram::Options o;
  o.nMels = 80;
  o.windowPeriodic = true;
  o.preemph = 0.0f;
  auto original = std::make_unique<AudioMelSpectrogram>(o);
  const auto audio = noise(16000, 5);
  const auto expected = original->computeFlatTransposed(audio).mel;
  const AudioMelSpectrogram first(*original), second(first);
  // The copies point at the same filterbank storage as the original, and they stay usable after it
  // is destroyed.
  EXPECT_EQ(second.melFilterbankFlat().data(), original->melFilterbankFlat().data());
  original.reset();
  EXPECT_EQ(second.nMels(), 80);
  EXPECT_TRUE(second.windowPeriodic());
  std::vector<float> results[2];
  {
    // The barrier makes both threads start computing together, so the two copies really run at the
    // same time.
    std::barrier start(2);
    const auto run = [&](const AudioMelSpectrogram& mel, std::vector<float>& out) {
      start.arrive_and_wait();
      for (int i = 0; i < 5; ++i) out = mel.computeFlatTransposed(audio).mel;
    };
    std::jthread a(run, std::cref(first), std::ref(results[0]));
    std::jthread b(run, std::cref(second), std::ref(results[1]));
  }
  EXPECT_EQ(results[0], expected);
  EXPECT_EQ(results[1], expected);
}
