// Every entry point that takes audio refuses NaN and infinite samples, naming the first one's time,
// before it runs a model or buffers anything. The managers here hold no models: the refusal comes
// first, so none is needed.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "Sonalith/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonalith/ASR/Parakeet/AsrManager.hpp"
#include "Sonalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Sonalith/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonalith/Diarizer/Chunked/DiarizerManager.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonalith/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Shared/AudioStream.hpp"
#include "Sonalith/Speaker/CampPlusEmbedder.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"
#include "Sonalith/VAD/VadManager.hpp"

using namespace sonalith;

namespace {

// A quiet NaN and an infinity as floats, the two kinds of non-finite sample under test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Holds a bad value and its sample index in one second of 16 kHz audio; name only labels failures.
struct BadSample {
  const char* name;
  float value;
  // at / 16000 is the time in seconds each refusal must report: 0, 0.5 and 0.9999375.
  std::size_t at;
};
// One second at 16 kHz with one bad sample.
const std::vector<BadSample> kBadSamples = {
    {"NaN first", kNaN, 0},
    {"+inf at 0.5 s", kInf, 8000},
    {"-inf last", -kInf, 15999},
};

// Builds 16000 finite samples of 0.1 with the one bad value placed at bad.at.
std::vector<float> withBad(const BadSample& bad) {
  std::vector<float> samples(16000, 0.1f);
  samples[bad.at] = bad.value;
  return samples;
}

// Stereo at 48 kHz, the bad sample in the right channel at the same time.
PcmBuffer bufferWithBad(const BadSample& bad) {
  // 48000 frames is one second at 48 kHz, three frames per 16 kHz sample. Frame at * 3 therefore
  // falls at the same time: 8000 becomes 24000, which is 0.5 s. Only channel 1 gets the bad value.
  auto buffer = PcmBuffer::make(*AudioFormat::make(SampleFormat::float32, 48000, 2, false), 48000);
  buffer->setFrameLength(48000);
  buffer->setSample(std::uint32_t(bad.at * 3), 1, bad.value);
  return *buffer;
}

// A pass needs an AudioInputError of kind nonFiniteSample whose value is the bad sample's time in
// seconds. A normal return or any other std::exception is a failure that names the entry and the
// case.
void expectRefused(const std::string& entry, const BadSample& bad, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << entry << " accepted " << bad.name;
  } catch (const AudioInputError& error) {
    EXPECT_EQ(error.kind(), AudioInputError::Kind::nonFiniteSample) << entry << ", " << bad.name;
    // DOUBLE_EQ allows for rounding in the division, as in 15999 / 16000.
    EXPECT_DOUBLE_EQ(error.value(), double(bad.at) / 16000.0) << entry << ", " << bad.name;
  } catch (const std::exception& error) {
    ADD_FAILURE() << entry << ", " << bad.name << ": " << error.what();
  }
}

}  // namespace

// The same managers serve all 48 calls (16 entries times 3 bad samples), so a refusal must leave
// each one ready for the next call.
TEST(AudioEntryPoints, SampleArraysWithNonFiniteValuesAreRefusedWithTheirTime) {
  CanaryManager canary{CanaryModels{}};
  ParaformerManager paraformer{ParaformerModels{}};
  SenseVoiceManager senseVoice{SenseVoiceModels{}};
  FsmnVadManager fsmn{FsmnVadModels{}};
  CampPlusEmbedder campPlus{CampPlusModels{}};
  AsrManager parakeet;
  UnifiedAsrManager unified;
  StreamingNemotronMultilingualAsrManager multilingual;
  VadManager vad(VadConfig{}, nullptr);
  OfflineDiarizerManager offline{OfflineDiarizerConfig{}};
  OfflineSortformerDiarizer offlineSortformer;

  using Call = std::function<void(std::span<const float>)>;
  // Each entry wraps one method that takes a span. Lambdas that need extra arguments build them
  // fresh on each call.
  const std::vector<std::pair<std::string, Call>> entries = {
      {"Canary transcribe", [&](auto s) { canary.transcribe(s); }},
      {"Paraformer transcribe", [&](auto s) { paraformer.transcribe(s); }},
      {"Paraformer transcribeWithTimestamps", [&](auto s) { paraformer.transcribeWithTimestamps(s); }},
      {"SenseVoice transcribe", [&](auto s) { senseVoice.transcribe(s); }},
      {"FSMN detect", [&](auto s) { fsmn.detect(s); }},
      {"CAM++ embed", [&](auto s) { campPlus.embed(s); }},
      {"Parakeet transcribe", [&](auto s) { parakeet.transcribe(s); }},
      {"Parakeet transcribeChunk",
       [&](auto s) {
         // A new decoder state for each call, so no two calls share decoder state.
         auto state = TdtDecoderState::make(2);
         parakeet.transcribeChunk(s, state, {}, std::nullopt, 0, true);
       }},
      {"unified transcribe", [&](auto s) { unified.transcribe(s); }},
      {"unified transcribeWithTimings", [&](auto s) { unified.transcribeWithTimings(s); }},
      {"multilingual process", [&](auto s) { multilingual.process(s); }},
      {"multilingual processChunk", [&](auto s) { multilingual.processChunk(s); }},
      {"VAD process", [&](auto s) { vad.process(s); }},
      {"VAD segmentSpeech", [&](auto s) { vad.segmentSpeech(s, VadSegmentationConfig{}); }},
      {"offline diarizer process", [&](auto s) { offline.process(std::vector<float>(s.begin(), s.end())); }},
      {"offline Sortformer processComplete", [&](auto s) { offlineSortformer.processComplete(s); }},
  };
  for (const auto& bad : kBadSamples) {
    const auto samples = withBad(bad);
    for (const auto& [entry, call] : entries) expectRefused(entry, bad, [&] { call(samples); });
  }
}

// The same refusals for PcmBuffer input, stereo at 48 kHz. Times are still expected in seconds, so
// frame 24000 must be reported as 0.5 s.
TEST(AudioEntryPoints, BuffersWithNonFiniteValuesAreRefusedWithTheirTime) {
  AsrManager parakeet;
  UnifiedAsrManager unified;
  StreamingUnifiedAsrManager streamingUnified(std::nullopt, UnifiedConfig::standard(70, 7, 7));
  StreamingEouAsrManager eou;
  StreamingNemotronAsrManager nemotron;
  StreamingNemotronMultilingualAsrManager multilingual;
  SlidingWindowAsrManager slidingWindow;
  VadManager vad(VadConfig{}, nullptr);

  using Call = std::function<void(const PcmBuffer&)>;
  // Ten buffer entries, including the appendAudio and streamAudio paths that would otherwise queue
  // audio.
  const std::vector<std::pair<std::string, Call>> entries = {
      {"Parakeet transcribe",
       [&](const auto& b) {
         auto state = TdtDecoderState::make(2);
         parakeet.transcribe(b, state);
       }},
      {"unified transcribe", [&](const auto& b) { unified.transcribe(b); }},
      {"unified appendAudio", [&](const auto& b) { unified.appendAudio(b); }},
      {"streaming unified appendAudio", [&](const auto& b) { streamingUnified.appendAudio(b); }},
      {"EOU appendAudio", [&](const auto& b) { eou.appendAudio(b); }},
      {"Nemotron appendAudio", [&](const auto& b) { nemotron.appendAudio(b); }},
      {"multilingual appendAudio", [&](const auto& b) { multilingual.appendAudio(b); }},
      {"multilingual process", [&](const auto& b) { multilingual.process(b); }},
      {"sliding window streamAudio", [&](const auto& b) { slidingWindow.streamAudio(b); }},
      {"VAD process", [&](const auto& b) { vad.process(b); }},
  };
  for (const auto& bad : kBadSamples) {
    const auto buffer = bufferWithBad(bad);
    for (const auto& [entry, call] : entries) expectRefused(entry, bad, [&] { call(buffer); });
  }
  // Nothing of a refused buffer was kept.
  EXPECT_EQ(multilingual.bufferedSampleCount(), 0u);
  EXPECT_EQ(slidingWindow.queuedSeconds(), 0.0);

  // A rate no resampler serves well is refused on the same roads.
  auto slow = PcmBuffer::make(*AudioFormat::monoFloat(1), 8);
  slow->setFrameLength(8);
  for (const auto& [entry, call] : entries) {
    try {
      call(*slow);
      ADD_FAILURE() << entry << " accepted 1 Hz";
    } catch (const AudioInputError& error) {
      EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << entry;
    } catch (const std::exception& error) {
      ADD_FAILURE() << entry << " at 1 Hz: " << error.what();
    }
  }
}

// processComplete with an explicit rate must refuse 1, 999 and 1e12 Hz, NaN and infinity. Other
// exception types are not caught here and reach the test framework as failures.
TEST(AudioEntryPoints, TheOfflineSortformerRefusesRatesItCannotResample) {
  OfflineSortformerDiarizer diarizer;
  const std::vector<float> samples(16000, 0.1f);
  for (const double rate : {1.0, 999.0, 1e12, double(kNaN), double(kInf)}) {
    try {
      diarizer.processComplete(samples, rate);
      ADD_FAILURE() << "accepted " << rate << " Hz";
    } catch (const AudioInputError& error) {
      EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << rate;
    }
  }
}

// validateAudio reports instead of throwing. The result is invalid, and its last issue is the
// exact message nonFiniteSample would carry for the same time.
TEST(AudioEntryPoints, TheChunkedDiarizerReportsNonFiniteAudioAsInvalid) {
  for (const auto& bad : kBadSamples) {
    const auto samples = withBad(bad);
    const auto result = DiarizerManager::validateAudio(samples);
    EXPECT_FALSE(result.isValid) << bad.name;
    // The issues must be non-empty before back() is read, hence ASSERT rather than EXPECT.
    ASSERT_FALSE(result.issues.empty()) << bad.name;
    // Comparing with the error's what() text ties the report to the shared message, so both change
    // together.
    EXPECT_EQ(result.issues.back(), AudioInputError::nonFiniteSample(double(bad.at) / 16000.0).what()) << bad.name;
  }
}

// The roads that took any rate or any sample: the stream's settings, the converter's three
// doors, the chunked diarizer's rate and the Nemotron chunk. Each refuses, before any work,
// a rate no resampler serves and a sample that is not a number, with the shared check's error.
// (Rates that are not positive numbers keep each road's own error.)
TEST(AudioEntryPoints, EveryRateAndSampleRoadRefusesWhatTheSharedCheckRefuses) {
  // Values just outside the accepted span on both sides. 1000 and 1000000 pass below, so 999.999
  // and 1000000.5 show that both edges are exact.
  const double rates[] = {1.0, 999.0, 999.999, 1000000.5, 2e6, 1e12};
  const AudioConverter converter;
  DiarizerManager chunked;  // no models: the audio is refused first
  using RateCall = std::function<void(double)>;
  const std::vector<std::pair<std::string, RateCall>> rateRoads = {
      {"AudioStream settings",
       [](double rate) {
         // Only sampleRate is set; the constructor alone must throw.
         AudioStream::Options options;
         options.sampleRate = rate;
         AudioStream stream(1.0, options);
       }},
      {"AudioConverter resample", [&](double rate) { converter.resample(std::vector<float>(1600, 0.1f), rate); }},
      {"AudioConverter resample of nothing", [&](double rate) { converter.resample({}, rate); }},
      {"AudioConverter resampleBuffer",
       [&](double rate) {
         // A mono buffer of 1600 frames at the rate under test; resampleBuffer takes the rate from
         // the buffer's format.
         auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(rate), 1600);
         buffer->setFrameLength(1600);
         converter.resampleBuffer(*buffer);
       }},
      {"AudioConverter targetSamples",
       [&](double rate) {
         // targetSamples is checked with a stereo buffer, unlike the mono resampleBuffer road.
         auto buffer = PcmBuffer::make(*AudioFormat::make(SampleFormat::float32, rate, 2, false), 1600);
         buffer->setFrameLength(1600);
         std::vector<float> scratch;
         converter.targetSamples(*buffer, scratch);
       }},
  };
  // Five roads times six rates, each expected to throw.
  for (const auto& [road, call] : rateRoads) {
    for (const double rate : rates) {
      try {
        call(rate);
        ADD_FAILURE() << road << " accepted " << rate << " Hz";
      } catch (const AudioInputError& error) {
        EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << road << ", " << rate;
        // Exact equality: the error carries the rate it was given, unrounded.
        EXPECT_EQ(error.value(), rate) << road;
      } catch (const std::exception& error) {
        ADD_FAILURE() << road << " at " << rate << " Hz: " << error.what();
      }
    }
  }
  // The chunked diarizer takes whole hertz.
  for (const int64_t rate : {int64_t(1), int64_t(999), int64_t(1000001), int64_t(2000000)}) {
    try {
      // The integer rate is checked against the same range; 1000001 is the first whole number
      // above it.
      chunked.performCompleteDiarization(std::vector<float>(16000, 0.1f), rate);
      ADD_FAILURE() << "the chunked diarizer accepted " << rate << " Hz";
    } catch (const AudioInputError& error) {
      EXPECT_EQ(error.kind(), AudioInputError::Kind::unsupportedSampleRate) << rate;
      EXPECT_DOUBLE_EQ(error.value(), double(rate));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the chunked diarizer at " << rate << " Hz: " << error.what();
    }
  }
  // The edges of the range pass.
  for (const double rate : {1000.0, 1000000.0}) {
    // The two edges: both construct and resample without throwing.
    AudioStream::Options options;
    options.sampleRate = rate;
    EXPECT_NO_THROW(AudioStream(0.01, options)) << rate;
    EXPECT_NO_THROW(converter.resample(std::vector<float>(100, 0.1f), rate)) << rate;
  }

  // Samples: NaN and infinities of either sign, named by their time at the audio's own rate.
  StreamingNemotronAsrManager nemotron;  // no models: the chunk is refused first
  using SampleCall = std::function<void(std::span<const float>)>;
  // These roads run at 16 kHz, so expectRefused's at / 16000 time applies unchanged.
  const std::vector<std::pair<std::string, SampleCall>> sampleRoads = {
      {"AudioConverter resample", [&](auto s) { converter.resample(s, 16000); }},
      {"AudioConverter resampleBuffer",
       [&](auto s) {
         // Copies the span into channel 0 of a 16 kHz mono buffer, one sample at a time.
         auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(16000), std::uint32_t(s.size()));
         buffer->setFrameLength(std::uint32_t(s.size()));
         for (std::uint32_t i = 0; i < s.size(); ++i) buffer->setSample(i, 0, s[i]);
         converter.resampleBuffer(*buffer);
       }},
      {"AudioConverter targetSamples",
       [&](auto s) {
         auto buffer = PcmBuffer::make(*AudioFormat::monoFloat(16000), std::uint32_t(s.size()));
         buffer->setFrameLength(std::uint32_t(s.size()));
         for (std::uint32_t i = 0; i < s.size(); ++i) buffer->setSample(i, 0, s[i]);
         std::vector<float> scratch;
         converter.targetSamples(*buffer, scratch);
       }},
      {"chunked diarizer performCompleteDiarization", [&](auto s) { chunked.performCompleteDiarization(s, 16000); }},
      {"Nemotron processChunk", [&](auto s) { nemotron.processChunk(s); }},
  };
  for (const auto& bad : kBadSamples) {
    const auto samples = withBad(bad);
    for (const auto& [road, call] : sampleRoads) expectRefused(road, bad, [&] { call(samples); });
  }
  // At another rate the time is the sample's own.
  std::vector<float> atCdRate(44100, 0.1f);
  // Index 22050 at 44100 Hz is 22050 / 44100 = 0.5 s. The value must follow this audio's rate, not
  // the 16 kHz that expectRefused assumes.
  atCdRate[22050] = -kInf;
  try {
    converter.resample(atCdRate, 44100);
    ADD_FAILURE() << "resample accepted -inf";
  } catch (const AudioInputError& error) {
    EXPECT_EQ(error.kind(), AudioInputError::Kind::nonFiniteSample);
    EXPECT_DOUBLE_EQ(error.value(), 0.5);
  }
}
