/*
 * Runs the VAD managers against real model files through the ONNX runtime and through a local hub
 * server. The Silero tests stream chunks of constant value and check the state carried between
 * chunks, the start and end events and the batch segments. The FSMN test loads its scorer from a
 * package that is compiled at load. VadHubLoad serves the Silero bundle's two files from
 * TestHubServer, so create must download them, reuse the cache, fetch a damaged file again, or
 * fail. The last test checks that files and two-channel buffers become 16 kHz mono chunks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Shared/AudioConverter.hpp"
#include "Base/PcmBuffer.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"
#include "Sonalith/VAD/VadManager.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"
#include "tests/support/VadTestModels.hpp"

using namespace sonalith;
using parlune::testing::TempDir;
using parlune::testing::readFile;
using parlune::testing::TestHubServer;
using parlune::testing::vadTestDataDir;
namespace fs = std::filesystem;

namespace {

const char* const sileroBundle = "silero-vad-unified-256ms-v6.2.1.mlmodelc";

// CPU-only inference with a 0.85 threshold; it is reused to check that create keeps the config it
// was given.
VadConfig cpuConfig() { return VadConfig{0.85f, false, platform::ComputeUnits::cpuOnly}; }

// Chunks of constant value: the generated model's probability is the chunk's mean.
std::vector<float> constantChunks(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> samples;
  // Each run repeats value over count chunks of 4096 samples.
  for (auto [value, count] : runs) samples.insert(samples.end(), static_cast<std::size_t>(count) * 4096, value);
  return samples;
}

// Builds audio at 160 samples per frame (10 ms at 16 kHz) and appends the matching per-frame
// silence probability to silence, so decide can compute the expected answer for the same input.
std::vector<float> frameAudio(std::initializer_list<std::pair<bool, int>> runs, std::vector<float>* silence) {
  std::vector<float> audio;
  for (auto [speech, count] : runs) {
    audio.insert(audio.end(), static_cast<std::size_t>(count) * 160, speech ? 0.0f : 1.0f);
    silence->insert(silence->end(), static_cast<std::size_t>(count), speech ? 0.0f : 1.0f);
  }
  return audio;
}

}  // namespace

TEST(VadOnnx, StreamsAndSegmentsThroughOnnxRuntime) {
  platform::ModelConfiguration configuration;
  configuration.computeUnits = platform::ComputeUnits::cpuOnly;
  auto model = platform::Model::load(vadTestDataDir() / "silero-vad" / sileroBundle, configuration);
  VadManager manager(cpuConfig(), model);
  const auto samples = constantChunks({{0.9f, 5}, {0.1f, 4}, {0.9f, 5}});

  auto state = manager.makeStreamState();
  std::vector<std::pair<int, VadStreamEvent>> events;
  // Fourteen chunks: five at 0.9, four at 0.1, then five at 0.9.
  for (int k = 0; k < 14; ++k) {
    const auto chunk = std::span(samples).subspan(static_cast<std::size_t>(k) * 4096, 4096);
    const auto result = manager.processStreamingChunk(chunk, state, VadSegmentationConfig::defaultConfig(), true, 3);
    EXPECT_NEAR(result.probability, chunk[0], 1e-5) << k;
    // The network echoes the context it was fed: the previous chunk's last 64 samples.
    const float previous = k == 0 ? 0.0f : samples[static_cast<std::size_t>(k) * 4096 - 1];
    EXPECT_EQ(result.state.modelState.hiddenState[0], previous) << k;
    EXPECT_EQ(result.state.modelState.hiddenState[63], previous) << k;
    // The last cell-state entry equals the number of chunks seen, from 1 up to 14, which shows the
    // returned state is fed back on each call.
    EXPECT_EQ(result.state.modelState.cellState[127], static_cast<float>(k + 1)) << k;
    if (result.event) events.emplace_back(k, *result.event);
    state = result.state;
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<int, VadStreamEvent>{0, {VadStreamEvent::Kind::speechStart, 0, 0.0}}));
  // The speech ends on chunk 8, the fourth quiet chunk, at sample 22080 = 5 × 4096 + 1600, which
  // at three decimals is 22080 / 16000 = 1.38 s. It starts again at 35264 = 9 × 4096 − 1600, which
  // is 2.204 s.
  EXPECT_EQ(events[1], (std::pair<int, VadStreamEvent>{8, {VadStreamEvent::Kind::speechEnd, 22080, 1.38}}));
  EXPECT_EQ(events[2], (std::pair<int, VadStreamEvent>{9, {VadStreamEvent::Kind::speechStart, 35264, 2.204}}));

  // Batch segmentation of the same samples gives the same two ranges in seconds, with the last one
  // closed at 57344, the end of the audio.
  const auto segments = manager.segmentSpeech(samples, VadSegmentationConfig::defaultConfig());
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (VadSegment{0.0, 22080.0 / 16000}));
  EXPECT_EQ(segments[1], (VadSegment{35264.0 / 16000, 57344.0 / 16000}));
}

TEST(VadOnnx, FrameLevelDetectorThroughOnnxRuntime) {
  TempDir dir("fsmn-onnx");
  fs::copy(vadTestDataDir() / "fsmn-vad", dir.path(), fs::copy_options::recursive);
  // The scorer as a package, compiled on load.
  fs::rename(dir / "FsmnVad.mlmodelc", dir / "FsmnVad.mlpackage");
  fs::rename(dir / "FsmnVad.mlpackage/coremldata.bin", dir / "FsmnVad.mlpackage/model.manifest");
  EXPECT_FALSE(FsmnVadModels::modelsExist(dir.path()));
  FsmnVadManager manager(FsmnVadModels::load(dir.path()));

  std::vector<float> silence;
  auto audio = frameAudio({{false, 50}, {true, 100}, {false, 200}}, &silence);
  EXPECT_EQ(manager.detect(audio), (std::vector<FsmnVadSegment>{{290, 1630}}));

  // Across the seam of the first two windows.
  silence.clear();
  // The 150 speech frames start at frame 2990 and run past 3052, the end of the first window. The
  // expected segments come from decide on the whole silence sequence.
  audio = frameAudio({{false, 2990}, {true, 150}, {false, 300}, {true, 40}, {false, 100}}, &silence);
  const auto expected = FsmnVadManager::decide(silence);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(manager.detect(audio), expected);
}

class VadHubLoad : public ::testing::Test {
 protected:
  // Points the registry at the local hub and serves both files of the Silero bundle under the
  // Corvanti/silero-vad-coreml repository. TearDown resets the registry.
  void SetUp() override {
    ModelRegistry::setBaseURL(hub.baseURL());
    for (const char* file : {"coremldata.bin", "model.onnx"}) {
      hub.setFile("Corvanti/silero-vad-coreml", std::string(sileroBundle) + "/" + file,
                  readFile(vadTestDataDir() / "silero-vad" / sileroBundle / file));
    }
  }
  void TearDown() override { ModelRegistry::resetForTesting(); }

  TestHubServer hub;
  TempDir dir{"vad-hub"};
};

TEST_F(VadHubLoad, DownloadsTheMissingModelAndLoadsIt) {
  auto manager = VadManager::create(cpuConfig(), dir.path());
  ASSERT_TRUE(manager->isAvailable());
  EXPECT_TRUE(fs::exists(dir / "Models/silero-vad" / sileroBundle / "model.onnx"));
  EXPECT_EQ(manager->config(), cpuConfig());
  EXPECT_NEAR(manager->processChunk(std::vector<float>(4096, 0.9f)).probability, 0.9f, 1e-5);

  // Cached now: a second detector loads without asking the hub for model files.
  hub.clearLog();
  auto again = VadManager::create(cpuConfig(), dir.path());
  EXPECT_TRUE(again->isAvailable());
  // The log is cleared first, so an empty request list for model.onnx shows that the second create
  // read the cached copy.
  EXPECT_TRUE(hub.requestsFor(std::string(sileroBundle) + "/model.onnx").empty());
}

TEST_F(VadHubLoad, ADamagedCachedModelIsFetchedAgain) {
  const auto bundle = dir / "Models/silero-vad" / sileroBundle;
  fs::create_directories(bundle);
  // A cached bundle whose coremldata.bin holds garbage must be replaced by the hub's copy when
  // create loads it.
  std::ofstream(bundle / "coremldata.bin") << "damaged";
  fs::copy_file(vadTestDataDir() / "silero-vad" / sileroBundle / "model.onnx", bundle / "model.onnx");

  auto manager = VadManager::create(cpuConfig(), dir.path());
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(readFile(bundle / "coremldata.bin"), readFile(vadTestDataDir() / "silero-vad" / sileroBundle / "coremldata.bin"));
}

TEST_F(VadHubLoad, AModelTheHubLacksFailsTheLoad) {
  hub.removeFile("Corvanti/silero-vad-coreml", std::string(sileroBundle) + "/model.onnx");
  hub.removeFile("Corvanti/silero-vad-coreml", std::string(sileroBundle) + "/coremldata.bin");
  // With both files removed from the hub and nothing cached, create throws.
  EXPECT_ANY_THROW(VadManager::create(cpuConfig(), dir.path()));
}

TEST(VadInputs, FilesAndBuffersAreConvertedTo16kMono) {
  TempDir dir("vad-inputs");
  parlune::testing::ScriptedSileroModel silero(dir.path());
  VadManager manager(cpuConfig(), silero.load());

  // 0.5 s of a constant 0.5 at 32 kHz in a 16-bit file: 8000 samples at 16 kHz, two chunks.
  const std::vector<float> samples(16000, 0.5f);
  const auto wav = AudioWAV::data(samples, 32000, false);
  const auto path = dir / "half.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                              static_cast<std::streamsize>(wav.size()));
  const auto fromFile = manager.process(path);
  ASSERT_EQ(fromFile.size(), 2u);
  // The second chunk is the short one, 3904 samples, and it still scores near 0.5.
  EXPECT_NEAR(fromFile[1].probability, 0.5f, 0.01);

  // A stereo 16 kHz buffer of 5000 frames: one full chunk and a short one.
  auto buffer = PcmBuffer::make(*AudioFormat::make(SampleFormat::float32, 16000, 2, false), 5000);
  ASSERT_TRUE(buffer);
  buffer->setFrameLength(5000);
  for (std::uint32_t f = 0; f < 5000; ++f) {
    buffer->setSample(f, 0, 0.2f);
    buffer->setSample(f, 1, 0.6f);
  }
  const auto fromBuffer = manager.process(*buffer);
  ASSERT_EQ(fromBuffer.size(), 2u);
  // The channels, 0.2 and 0.6, are averaged to 0.4 per frame, and the 5000 frames split into
  // chunks of 4096 and 904.
  EXPECT_NEAR(fromBuffer[0].probability, 0.4f, 1e-5);

  // A missing file throws instead of giving an empty result.
  EXPECT_ANY_THROW(manager.process(dir / "missing.wav"));
}
