/*
 * Tests the input checks that refuse audio with a NaN or infinite sample, or with a sample rate
 * outside 1000 to 1000000 Hz, by throwing AudioInputError. Its value() holds either the time in
 * seconds of the first bad sample, counted at the audio's own rate, or the refused rate. The
 * checks run on float vectors, on PcmBuffers of either layout, on sample sources read in blocks,
 * and on files. Files are reached through AudioConverter and through the disk-backed source from
 * AudioSourceFactory. refusal turns each expected throw into a returned error so its kind and
 * value can be checked.
 */
#include "Sonalith/Shared/AudioInputCheck.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioSampleSource.hpp"
#include "tests/Sonalith/Shared/AudioTestFiles.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One bad sample: its label, the non-finite value and its index in a 24000-sample vector.
struct BadSample {
  const char* name;
  float value;
  std::size_t at;
};
const std::vector<BadSample> kBadSamples = {
    {"NaN first", kNaN, 0},
    {"+inf in the middle", kInf, 12000},
    {"-inf last", -kInf, 23999},
    // Either side of the edge between two screened blocks, and in the tail after the last one.
    {"NaN closing a block", kNaN, 255},
    {"NaN opening a block", kNaN, 256},
    {"+inf in the tail", kInf, 23950},
};

// Catches the refusal and returns it; fails the test when there is none.
AudioInputError refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const AudioInputError& error) {
    return error;
  }
  ADD_FAILURE() << "no AudioInputError";
  // Without a throw, the failure is recorded without stopping the test. An error of kind
  // nonFiniteSample with value −1 is returned so the caller's checks still run.
  return AudioInputError::nonFiniteSample(-1);
}

}  // namespace

TEST(AudioInputCheck, NamesTheTimeOfTheFirstNonFiniteSample) {
  for (const auto& row : kBadSamples) {
    for (const double rate : {16000.0, 8000.0, 44100.0}) {
      std::vector<float> samples(24000, 0.25f);
      samples[row.at] = row.value;
      if (row.at + 1 < samples.size()) samples[row.at + 1] = kNaN;  // only the first counts
      const auto error = refusal([&] { requireUsableAudio(samples, rate, 16000.0); });
      EXPECT_EQ(error.kind(), AudioInputError::Kind::nonFiniteSample) << row.name;
      // The time is the index divided by the samples' own rate, not the 16 kHz target: index 12000
      // at 8000 Hz is 1.5 s.
      EXPECT_DOUBLE_EQ(error.value(), double(row.at) / rate) << row.name << " at " << rate;
      EXPECT_NE(std::string(error.what()).find(" s"), std::string::npos) << error.what();
    }
  }
  // Without a rate the samples are at the target rate.
  std::vector<float> samples(100, 0.0f);
  samples[80] = kNaN;
  // Index 80 at 16000 Hz is 0.005 s.
  EXPECT_DOUBLE_EQ(refusal([&] { requireUsableAudio(samples, std::nullopt, 16000.0); }).value(), 0.005);
  EXPECT_NO_THROW(requireUsableAudio(std::vector<float>(100, 1.0f), std::nullopt, 16000.0));
  // An empty vector passes.
  EXPECT_NO_THROW(requireUsableAudio({}, std::nullopt, 16000.0));
}

TEST(AudioInputCheck, RefusesRatesNoResamplerCanServe) {
  struct Row {
    double rate;
    bool accepted;
  };
  // Both limits, 1000 Hz and 1e6 Hz, are accepted. Anything just below or above them, zero,
  // negatives, NaN and either infinity must be refused with unsupportedSampleRate.
  const std::vector<Row> rows = {
      {1.0, false},      {999.999, false}, {0.0, false},      {-16000.0, false},
      {1e6 + 1, false},  {1e12, false},    {kNaN, false},     {kInf, false},
      {-kInf, false},    {1000.0, true},   {1e6, true},       {44100.0, true},
  };
  const std::vector<float> samples(64, 0.0f);
  for (const auto& row : rows) {
    if (row.accepted) {
      EXPECT_NO_THROW(requireUsableAudio(samples, row.rate, 16000.0)) << row.rate;
      continue;
    }
    const auto error = refusal([&] { requireUsableAudio(samples, row.rate, 16000.0); });
    EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << row.rate;
    EXPECT_NE(std::string(error.what()).find("Hz"), std::string::npos) << error.what();
  }
}

TEST(AudioInputCheck, TheRefusalPrintsTheRateAsGiven) {
  const std::vector<std::pair<double, std::string>> rows = {
      {999.999, "999.999"},       {999.9999999, "999.9999999"}, {1.0, "1"},
      {0.5, "0.5"},               {0.0, "0"},                   {-16000.0, "-16000"},
      {1000000.5, "1000000.5"},   {2e6, "2000000"},             {1e12, "1000000000000"},
      {1e300, "1e+300"},          {1e-9, "1e-09"},              {kNaN, "NaN"},
      {kInf, "+infinite"},        {-kInf, "-infinite"},
  };
  // The rate appears in the message as written: whole numbers without a decimal point, NaN as
  // "NaN", and infinities as "+infinite" or "-infinite".
  for (const auto& [rate, text] : rows) {
    const auto error = AudioInputError::unsupportedSampleRate(rate);
    EXPECT_EQ(std::string(error.what()), "The sample rate " + text + " Hz is outside the supported 1000 to 1000000 Hz");
    // NaN is skipped here because it never compares equal, even to itself.
    if (!std::isnan(rate)) EXPECT_EQ(error.value(), rate);
  }
}

TEST(AudioInputCheck, BuffersAreCheckedOnEveryChannelAtTheirOwnRate) {
  for (const bool interleaved : {false, true}) {
    auto buffer = PcmBuffer::make(*AudioFormat::make(SampleFormat::float32, 48000, 2, interleaved), 48000);
    buffer->setFrameLength(48000);
    buffer->setSample(36000, 0, kInf);
    buffer->setSample(24000, 1, kNaN);  // the earlier frame wins, whatever its channel
    const auto error = refusal([&] { requireUsableAudio(*buffer); });
    EXPECT_EQ(error.kind(), AudioInputError::Kind::nonFiniteSample);
    // Frame 24000 at 48 kHz is 0.5 s, in both the planar and the interleaved layout.
    EXPECT_DOUBLE_EQ(error.value(), 0.5);
  }
  // Frames past the buffer's length are not audio.
  auto tail = PcmBuffer::make(*AudioFormat::monoFloat(16000), 100);
  tail->setSample(90, 0, kNaN);
  tail->setFrameLength(50);
  EXPECT_NO_THROW(requireUsableAudio(*tail));

  auto slow = PcmBuffer::make(*AudioFormat::monoFloat(500), 10);
  // The 500 Hz buffer must be refused for its rate.
  EXPECT_EQ(refusal([&] { requireUsableAudio(*slow); }).kind(), AudioInputError::Kind::unsupportedSampleRate);
  auto ints = PcmBuffer::make(*AudioFormat::make(SampleFormat::int16, 16000, 1, false), 10);
  ints->setFrameLength(10);
  // int16 samples cannot hold NaN or infinity, so an integer buffer passes.
  EXPECT_NO_THROW(requireUsableAudio(*ints));
}

TEST(AudioInputCheck, SampleSourcesAreReadToTheEnd) {
  ArrayAudioSampleSource source(std::vector<float>(200000, 0.1f));
  EXPECT_NO_THROW(requireFiniteSamples(source, 16000));
  source.samples[160000] = -kInf;  // past the first block
  // Index 160000 at 16 kHz is 10 s.
  EXPECT_DOUBLE_EQ(refusal([&] { requireFiniteSamples(source, 16000); }).value(), 10.0);
}

// Files reach every engine through the converter or the disk-backed source; both refuse at the
// file's own time.
TEST(AudioInputCheck, FilesWithNonFiniteSamplesAreRefusedOnEveryRoad) {
  parlune::testing::TempDir dir;
  struct Row {
    const char* name;
    int rate;
    int channels;
    long badFrame;
    float value;
  };
  // The bad sample sits in the last channel. 120000 frames at 48 kHz is 2.5 s, and frame 0 gives 0
  // s.
  const std::vector<Row> rows = {
      {"mono16k.wav", 16000, 1, 8000, kNaN},
      {"stereo48k.wav", 48000, 2, 120000, kInf},  // past the converter's first read
      {"mono8k.wav", 8000, 1, 0, -kInf},
  };
  for (const auto& row : rows) {
    const auto path = dir.path() / row.name;
    audio_test::writeAudioFile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, row.rate, row.channels, long(row.rate) * 3,
                               [&](long i, int c) { return i == row.badFrame && c == row.channels - 1 ? row.value : 0.1; });
    // Both routes must report the time at the file's own rate, not after resampling to 16 kHz.
    const double seconds = double(row.badFrame) / row.rate;
    const auto converted = refusal([&] { AudioConverter().resampleAudioFile(path); });
    EXPECT_EQ(converted.kind(), AudioInputError::Kind::nonFiniteSample) << row.name;
    EXPECT_DOUBLE_EQ(converted.value(), seconds) << row.name;
    const auto mapped = refusal([&] { AudioSourceFactory().makeDiskBackedSource(path, 16000); });
    EXPECT_DOUBLE_EQ(mapped.value(), seconds) << row.name;
  }
  const auto slow = dir.path() / "slow.wav";
  // A 100 Hz file must be refused for its rate by both the converter and the disk-backed source.
  audio_test::writeAudioFile(slow, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100, 1, 800, [](long, int) { return 0.1; });
  EXPECT_EQ(refusal([&] { AudioConverter().resampleAudioFile(slow); }).kind(),
            AudioInputError::Kind::unsupportedSampleRate);
  EXPECT_EQ(refusal([&] { AudioSourceFactory().makeDiskBackedSource(slow, 16000); }).kind(),
            AudioInputError::Kind::unsupportedSampleRate);
}
