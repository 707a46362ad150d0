// Streaming a generated 200-word text over the generated 6-layer pack from the loopback hub, on
// gpu fp16 and on aneState. Counters: "rtf" (generation time over audio time), "first_frame_ms",
// "audio_s", and "own_work_share": the stream's time minus the same run's model calls (the same
// number of bare predictions of each model, inputs built once) as a share of the stream's time;
// target at most 0.05.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Sonalith/Download/HFClient.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Sonalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizerContext.hpp"
#include "Sonalith/TTS/PocketTTS/Synthesis/PocketTtsSynthesizer.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sonalith;
using Clock = std::chrono::steady_clock;
// Every served file and the generated embedding table are registered under this repository name on
// the loopback hub, so the store's downloads resolve there.
constexpr const char* kRepo = "Corvanti/pocket-tts-coreml";

// The fixed seed gives the same 200 words on every run, with a period after each eighth word (w =
// 7, 15, …, 199), so 25 sentence ends before the final appended period.
std::string text() {
  static const char* words[] = {"hello", "the", "walk", "home", "river", "quiet", "morning", "light", "stone"};
  std::mt19937 rng(200);
  std::string out;
  for (int w = 0; w < 200; ++w) {
    if (w) out += ' ';
    out += words[rng() % std::size(words)];
    if (w % 8 == 7) out += ".";
  }
  return out + ".";
}

// The end of speech comes once the cache reaches position 60, as in the synthesis tests.
std::string embedTable() {
  // Four rows of 1024 floats, each holding half its flat index (table[1025] = 512.5), except row
  // 3, column 1, which is set to 60.
  std::vector<float> table(4 * 1024);
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.5f * static_cast<float>(i);
  table[3 * 1024 + 1] = 60;
  // The floats' raw bytes in host order: 4096 × 4 = 16384 bytes.
  return std::string(reinterpret_cast<const char*>(table.data()), table.size() * sizeof(float));
}

// Zero inputs of every declared shape.
platform::DictionaryFeatureProvider zeroInputs(const platform::Model& model) {
  platform::DictionaryFeatureProvider inputs;
  for (const auto& description : model.modelDescription().inputs) {
    const auto& c = description.multiArrayConstraint;
    platform::MultiArray array(c.shapeConstraint.shape, c.dataType);
    // Byte count is element count times element size, so a 1x128 Float32 input clears 512 bytes;
    // only the declared fixed shape is used.
    std::memset(array.dataPointer(), 0, static_cast<size_t>(array.count()) * platform::elementSize(c.dataType));
    inputs.set(description.name, array);
  }
  return inputs;
}

void streamOn(benchmark::State& state, PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
  parlune::testing::TempDir temp("pocket-bench");
  // The cache root points into the temporary directory until the override leaves scope, so
  // downloads from the hub land there and vanish with it.
  Environment::ScopedOverride environment{{{"XDG_CACHE_HOME", (temp.path() / "cache").string()}}};
  parlune::testing::TestHubServer hub;
  const fs::path data = parlune::testing::testDataDir() / "pocket-tts" / "hub";
  // Each regular file is served at its path relative to the hub data folder; generic_string gives
  // forward slashes whatever the platform.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_regular_file())
      hub.setFile(kRepo, fs::relative(entry.path(), data).generic_string(), parlune::testing::readFile(entry.path()));
  // The generated table is served at the pack's constants path, so synthesis reaches the end of
  // speech at cache position 60.
  hub.setFile(kRepo, "v2.1/english/constants_bin/text_embed_table.bin", embedTable());
  // The registry is reset before the base URL is set, and reset again at the end so the next
  // benchmark does not inherit the loopback hub.
  ModelRegistry::resetForTesting();
  ModelRegistry::setBaseURL(hub.baseURL());
  HFClient::setOfflineMode(false);
  const fs::path pack = temp.path() / "Models" / "pocket-tts" / "v2.1" / "english";
  // Only the aneState placement needs the 6-layer state bundle, which is copied into the pack
  // folder under the store's root before loading.
  if (placement == PocketTtsModelPlacement::aneState) {
    fs::create_directories(pack);
    fs::copy(parlune::testing::testDataDir() / "pocket-tts/models/layers6/pocket_state.mlmodelc",
             pack / "pocket_state.mlmodelc", fs::copy_options::recursive);
  }
  PocketTtsModelStore store(PocketTtsLanguage::english, temp.path(), precision, placement);
  // Loading happens once, before the timed loop, so iterations measure streaming only.
  store.loadIfNeeded();
  const auto voice = store.voiceData("alba");
  const std::string input = text();

  // The same run's model calls alone: one step per frame of each model, and one prefill per chunk.
  std::vector<std::pair<std::shared_ptr<const platform::Model>, platform::DictionaryFeatureProvider>> steps;
  std::shared_ptr<const platform::Model> prefill;
  std::shared_ptr<platform::ModelState> modelState;
  // aneState replays the generate model against one model state made here, with prefill as the
  // per-chunk call; the other placement replays the step and flow decoder, with the conditioning
  // prefill per chunk.
  if (placement == PocketTtsModelPlacement::aneState) {
    const auto models = store.stateModels();
    steps.emplace_back(models.generate, zeroInputs(*models.generate));
    prefill = models.prefill;
    modelState = models.generate->makeState();
  } else {
    steps.emplace_back(store.flowlmStep(), zeroInputs(*store.flowlmStep()));
    steps.emplace_back(store.flowDecoder(), zeroInputs(*store.flowDecoder()));
    prefill = store.condPrefill();
  }
  steps.emplace_back(store.mimiDecoder(), zeroInputs(*store.mimiDecoder()));
  const auto prefillInputs = zeroInputs(*prefill);
  const auto predict = [&](const platform::Model& model, const platform::DictionaryFeatureProvider& inputs) {
    // State is passed to every model except the mimi decoder, told apart by address; without a
    // state every call is stateless.
    if (modelState && &model != store.mimiDecoder().get()) return model.prediction(inputs, *modelState);
    return model.prediction(inputs);
  };

  double streamMs = 0, modelMs = 0, firstMs = 0, audioS = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto stream = PocketTtsSynthesizer::withModelStore(store, [&] {
      return PocketTtsSynthesizer::synthesizeStreaming(input, *voice, 0.7f, 1, 512, PocketTtsLanguage::english);
    });
    int frames = 0;
    int chunks = 0;
    while (auto frame = stream.next()) {
      // First-frame time runs from before the stream is built, so it includes setup and the first
      // chunk's work.
      if (frames++ == 0) firstMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      // The last frame's chunk count is kept and used as the number of prefill calls in the
      // replay.
      chunks = frame->chunkCount;
    }
    streamMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Each frame counts as 0.08 s of audio, so 100 frames add 8 s.
    audioS += frames * 0.08;
    const auto replay = Clock::now();
    // The replay runs after the stream, outside its timing: one prefill per chunk, then per frame
    // one call of each step model (three on the GPU path, two with state).
    for (int c = 0; c < chunks; ++c) benchmark::DoNotOptimize(predict(*prefill, prefillInputs));
    for (int f = 0; f < frames; ++f)
      for (const auto& [model, inputs] : steps) benchmark::DoNotOptimize(predict(*model, inputs));
    modelMs += std::chrono::duration<double, std::milli>(Clock::now() - replay).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtf"] = streamMs / 1000.0 / audioS;
  state.counters["first_frame_ms"] = firstMs / n;
  state.counters["audio_s"] = audioS / n;
  // Stream time minus replayed model time over stream time; 1000 ms streaming against 960 ms of
  // model calls gives 0.04.
  state.counters["own_work_share"] = (streamMs - modelMs) / streamMs;
  ModelRegistry::resetForTesting();
}

void BM_StreamGpuFp16(benchmark::State& state) {
  streamOn(state, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
}
void BM_StreamAneState(benchmark::State& state) {
  streamOn(state, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState);
}
BENCHMARK(BM_StreamGpuFp16)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StreamAneState)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
