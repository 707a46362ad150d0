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
#include "Sonalith/Shared/AudioInputCheck.hpp"
#include "Sonalith/Speaker/CampPlusEmbedder.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"
#include "Sonalith/VAD/VadManager.hpp"

using namespace sonalith;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct BadSample {
  const char* name;
  float value;
  std::size_t at;
};
// One second at 16 kHz with one bad sample.
const std::vector<BadSample> kBadSamples = {
    {"NaN first", kNaN, 0},
    {"+inf at 0.5 s", kInf, 8000},
    {"-inf last", -kInf, 15999},
};

std::vector<float> withBad(const BadSample& bad) {
  std::vector<float> samples(16000, 0.1f);
  samples[bad.at] = bad.value;
  return samples;
}

// Stereo at 48 kHz, the bad sample in the right channel at the same time.
PcmBuffer bufferWithBad(const BadSample& bad) {
  auto buffer = PcmBuffer::make(*AudioFormat::make(SampleFormat::float32, 48000, 2, false), 48000);
  buffer->setFrameLength(48000);
  buffer->setSample(std::uint32_t(bad.at * 3), 1, bad.value);
  return *buffer;
}

void expectRefused(const std::string& entry, const BadSample& bad, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << entry << " accepted " << bad.name;
  } catch (const AudioInputError& error) {
    EXPECT_EQ(error.kind(), AudioInputError::Kind::nonFiniteSample) << entry << ", " << bad.name;
    EXPECT_DOUBLE_EQ(error.value(), double(bad.at) / 16000.0) << entry << ", " << bad.name;
  } catch (const std::exception& error) {
    ADD_FAILURE() << entry << ", " << bad.name << ": " << error.what();
  }
}

}  // namespace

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

TEST(AudioEntryPoints, TheChunkedDiarizerReportsNonFiniteAudioAsInvalid) {
  for (const auto& bad : kBadSamples) {
    const auto samples = withBad(bad);
    const auto result = DiarizerManager::validateAudio(samples);
    EXPECT_FALSE(result.isValid) << bad.name;
    ASSERT_FALSE(result.issues.empty()) << bad.name;
    EXPECT_EQ(result.issues.back(), AudioInputError::nonFiniteSample(double(bad.at) / 16000.0).what()) << bad.name;
  }
}
