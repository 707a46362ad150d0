// The post-processing filters: edge cases, float32 references computed by
// tools/make_g2p_models.py, and a 24 kHz WAV through libsndfile, the chain and the WAV writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/AudioFile.hpp"
#include "Base/JsonFile.hpp"
#include "Sonalith/TTS/Shared/AudioPostProcessor.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

namespace {

using sonalith::AudioPostProcessor;
using Samples = std::vector<float>;

// Gives the high-pass the (samples, rate, cutoff) shape shared by the other two lambdas, so one
// loop below can feed every filter the same bad rates and cutoffs.
const auto highPass = [](Samples& x, float rate, float cutoff) { AudioPostProcessor::removeRumble(x, rate, cutoff); };
const auto lowPass = [](Samples& x, float rate, float cutoff) {
  AudioPostProcessor::smoothHighFrequencies(x, rate, cutoff);
};
// The shelf's reduction is fixed at -6 dB here, so in the shared shape its third argument is only
// the shelf's cutoff frequency.
const auto shelf = [](Samples& x, float rate, float cutoff) { AudioPostProcessor::deEss(x, rate, cutoff, -6.0f); };

// Returns the largest absolute per-sample gap. A length mismatch is recorded as a failure, but the
// scan stops at the shorter length, so the test goes on without reading past either end.
float maxDifference(const Samples& a, const Samples& b) {
  EXPECT_EQ(a.size(), b.size());
  float d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Empty and one-sample arrays must leave every filter and the whole chain untouched. A two-sample
// step shows each filter's first outputs. A constant level shows the high-pass removing a steady
// offset while the low-pass keeps it.
TEST(AudioPostProcessorTest, ShortArraysAndConstantSignals) {
  for (size_t n : {0u, 1u}) {
    Samples x(n, 0.5f);
    highPass(x, 24000, 80);
    lowPass(x, 24000, 80);
    shelf(x, 24000, 6000);
    AudioPostProcessor::applyTtsPostProcessing(x, 24000, -6, true);
    // Even the high-pass leaves a single 0.5 sample as it is, so the first sample passes every
    // filter and the chain unchanged.
    EXPECT_EQ(x, Samples(n, 0.5f));
  }
  Samples two{0.0f, 1.0f};
  highPass(two, 24000, 80);
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_NEAR(two[1], 0.97948f, 1e-5f);  // α of the high-pass at 24 kHz and 80 Hz
  two = {0.0f, 1.0f};
  lowPass(two, 24000, 10000);
  EXPECT_EQ(two[0], 0.0f);
  // Only asserts that the low-pass moved the second sample, without pinning its value.
  EXPECT_NE(two[1], 1.0f);
  two = {0.0f, 1.0f};
  shelf(two, 24000, 6000);
  // The -6 dB shelf at 6 kHz leaves this two-sample step bit-for-bit as it was.
  EXPECT_EQ(two, (Samples{0.0f, 1.0f}));

  Samples constant(50, 0.3f);
  highPass(constant, 24000, 80);
  EXPECT_EQ(constant[0], 0.3f);
  // Every sample after the first must be exactly zero, not merely small: the high-pass removes a
  // constant level completely from the second sample on.
  for (size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f) << i;
  constant.assign(50, 0.3f);
  lowPass(constant, 24000, 500);
  // A constant is what a low-pass keeps, so each sample must stay 0.3 within a few units in the
  // last place.
  for (float v : constant) EXPECT_FLOAT_EQ(v, 0.3f);
}

// A 0 dB shelf must act as an identity within rounding. Each chain setting must give the same bits
// as the explicit calls it stands for.
TEST(AudioPostProcessorTest, ShelfAtZeroGainAndTheChainsSteps) {
  Samples ramp(200);
  // A 200-sample sine at 0.37 radians per sample gives the filters a signal that changes on every
  // sample.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(0.37f * static_cast<float>(i));
  Samples flat = ramp;
  AudioPostProcessor::deEss(flat, 24000, 6000, 0.0f);
  // A 1e-5 tolerance is used rather than exact equality, because the filter arithmetic still runs
  // at 0 dB and may round.
  EXPECT_LT(maxDifference(flat, ramp), 1e-5f);

  // Each case pairs the chain's de-ess amount and smoothing flag with the explicit filter calls it
  // must reproduce.
  struct Case {
    const char* name;
    float deEss;
    bool smoothing;
    std::function<void(Samples&)> steps;
  } cases[] = {
      {"de-ess -6", -6, false,
       [](Samples& x) {
         // The 80 Hz high-pass comes first; the negative amount adds the 6 kHz shelf after it.
         highPass(x, 24000, 80);
         AudioPostProcessor::deEss(x, 24000, 6000, -6);
       }},
      {"de-ess 0 is high-pass only", 0, false, [](Samples& x) { highPass(x, 24000, 80); }},
      {"positive de-ess is skipped", 3, false, [](Samples& x) { highPass(x, 24000, 80); }},
      {"NaN de-ess is skipped", std::numeric_limits<float>::quiet_NaN(), false,
       [](Samples& x) { highPass(x, 24000, 80); }},
      {"smoothing", 0, true,
       [](Samples& x) {
         // With smoothing on, a 10 kHz low-pass follows the high-pass; the 0 de-ess amount adds no
         // shelf.
         highPass(x, 24000, 80);
         lowPass(x, 24000, 10000);
       }},
  };
  // The zero, positive and NaN amounts all expect the high-pass alone, so the chain must add the
  // shelf only for the negative amount.
  for (const auto& c : cases) {
    Samples chained = ramp, stepped = ramp;
    AudioPostProcessor::applyTtsPostProcessing(chained, 24000, c.deEss, c.smoothing);
    c.steps(stepped);
    // Exact equality: the chain must perform the same float operations in the same order as the
    // steps.
    EXPECT_EQ(chained, stepped) << c.name;
  }
}

// A rate or cutoff of 0, a negative value, NaN or infinity must leave the samples bit-identical in
// every filter. So must a non-finite shelf gain, and so must the chain at rate 0.
TEST(AudioPostProcessorTest, RatesAndCutoffsThatAreNotFinitePositiveNumbersChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Samples signal{0.1f, -0.4f, 0.7f, 0.2f, -0.9f, 0.3f};
  using Filter = std::function<void(Samples&, float, float)>;
  const std::pair<const char*, Filter> filters[] = {{"high-pass", highPass}, {"low-pass", lowPass}, {"shelf", shelf}};
  for (const auto& [name, filter] : filters) {
    // Each bad value is tried once as the rate with a valid cutoff and once as the cutoff with a
    // valid rate, so each check isolates one argument.
    for (float bad : {0.0f, -24000.0f, nan, inf}) {
      Samples x = signal;
      filter(x, bad, 80);
      EXPECT_EQ(x, signal) << name << " rate " << bad;
      x = signal;
      filter(x, 24000, bad);
      EXPECT_EQ(x, signal) << name << " cutoff " << bad;
    }
  }
  // Negative infinity is refused just like NaN and positive infinity, rather than acting as a
  // complete cut.
  for (float gain : {nan, inf, -inf}) {
    Samples x = signal;
    AudioPostProcessor::deEss(x, 24000, 6000, gain);
    EXPECT_EQ(x, signal) << gain;
  }
  Samples x = signal;
  // The chain at rate 0, with both de-ess and smoothing requested, must still return the input
  // unchanged.
  AudioPostProcessor::applyTtsPostProcessing(x, 0.0f, -6, true);
  EXPECT_EQ(x, signal);
}

// Each reference case names an operation and its arguments, and only the matching call runs. An
// unrecognised op leaves x equal to the input, which then fails against its output.
TEST(AudioPostProcessorTest, MatchesTheFloat32References) {
  const auto json = sonalith::readJsonFile(parlune::testing::testDataDir() / "tts" / "filters.json");
  ASSERT_TRUE(json);
  const Samples input = (*json)["input"].get<Samples>();
  // Asserting the list is non-empty keeps an empty case list from passing with no checks.
  ASSERT_FALSE((*json)["cases"].empty());
  for (const auto& c : (*json)["cases"]) {
    Samples x = input;
    const std::string op = c["op"];
    const float rate = c["sampleRate"].get<float>();
    if (op == "removeRumble") AudioPostProcessor::removeRumble(x, rate, c["cutoffHz"].get<float>());
    if (op == "smoothHighFrequencies") AudioPostProcessor::smoothHighFrequencies(x, rate, c["cutoffHz"].get<float>());
    if (op == "deEss") AudioPostProcessor::deEss(x, rate, c["cutoffHz"].get<float>(), c["reductionDb"].get<float>());
    if (op == "chain") {
      AudioPostProcessor::applyTtsPostProcessing(x, rate, c["deEssAmount"].get<float>(), c["smoothing"].get<bool>());
    }
    // The 2e-5 bound allows for float32 rounding differences; the failure message shows the first
    // 90 characters of the case.
    EXPECT_LT(maxDifference(x, c["output"].get<Samples>()), 2e-5f) << c.dump().substr(0, 90);
  }
}

// Reads a whole audio file into float samples, checking its rate and that it is mono. If the
// buffer cannot be made it returns empty, which the caller's size check then rejects.
Samples readAll(const std::filesystem::path& path, double expectedRate) {
  auto file = sonalith::AudioFile::openForReading(path);
  EXPECT_EQ(file.processingFormat().sampleRate, expectedRate);
  EXPECT_EQ(file.processingFormat().channelCount, 1u);
  auto buffer = sonalith::PcmBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
  EXPECT_TRUE(buffer);
  if (!buffer) return {};
  file.read(*buffer, static_cast<std::uint32_t>(file.length()));
  // Only channel 0 is copied, which is all of a mono file.
  const float* data = buffer->floatChannelData(0);
  return Samples(data, data + buffer->frameLength());
}

// One second of 24 kHz speech is filtered with the settings stored beside its reference and
// compared to that reference. It is then written as WAV and read back.
TEST(AudioPostProcessorTest, ASpeechFileFilteredAndWrittenBack) {
  const auto dir = parlune::testing::testDataDir() / "tts";
  Samples speech = readAll(dir / "speech24k.wav", 24000);
  // 24000 samples is exactly one second at 24 kHz.
  ASSERT_EQ(speech.size(), 24000u);
  const auto reference = sonalith::readJsonFile(dir / "speech24k.json");
  ASSERT_TRUE(reference);
  AudioPostProcessor::applyTtsPostProcessing(speech, 24000, (*reference)["deEssAmount"].get<float>(),
                                             (*reference)["smoothing"].get<bool>());
  EXPECT_LT(maxDifference(speech, (*reference)["output"].get<Samples>()), 2e-5f);

  parlune::testing::TempDir out("tts-wav");
  // The WAV bytes go into a temporary directory, so the round trip goes through a real file read.
  const auto bytes = sonalith::AudioWAV::data(speech, 24000, false);
  parlune::testing::writeFile(out / "filtered.wav", std::string(bytes.begin(), bytes.end()));
  const Samples back = readAll(out / "filtered.wav", 24000);
  // 16-bit quantization, written at 32767 and read back at 32768 per unit.
  EXPECT_LT(maxDifference(back, speech), 1.0f / 16384);
}

}  // namespace
