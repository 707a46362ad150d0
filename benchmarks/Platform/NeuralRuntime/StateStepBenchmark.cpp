// Decode steps of a model whose state is a key-value cache of a realistic size (24 layers,
// keys and values of P x 1024 floats each), through the layer and straight through ONNX
// Runtime with the state's outputs written into a second set of buffers swapped per step
// (no copy). Also times the copy of the whole state that a step would cost if the layer
// copied each update back. Prints, per cache size, the layer over the direct step and the
// share of a step that is not the model's own work, all from the same run.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/OnnxBackend.hpp"
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace {

constexpr int layers = 24;
constexpr int64_t width = 1024;

std::filesystem::path bundleOf(int64_t positions) {
  return parlune::testing::testDataDir() / "neural" / ("KvCacheStep" + std::to_string(positions) + ".mlmodelc");
}

Ort::Session makeSession(const std::filesystem::path& bundle) {
  const std::string bytes = platform::readBundleFile(bundle, "model.onnx", std::size_t{1} << 30);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(platform::OrtSessionSettings::intraOpThreads());
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return Ort::Session(platform::ortEnvironment(), bytes.data(), bytes.size(), options);
}

struct Figures {
  double layerMs = 0, directMs = 0, copyMs = 0;
  // The fastest block of each: on a shared machine the least disturbed figure.
  double layerBest = 1e30, directBest = 1e30, copyBest = 1e30;
};
std::map<int64_t, Figures> figures;

void DecodeStep(benchmark::State& state) {
  const int64_t positions = state.range(0);
  const auto bundle = bundleOf(positions);
  const std::size_t stateCount = 2 * layers;
  const std::size_t stateFloats = static_cast<std::size_t>(positions * width);

  // Through the layer.
  auto model = platform::Model::load(bundle);
  auto modelState = model->makeState();
  platform::MultiArray x({1, width}, platform::MultiArrayDataType::Float32);
  for (int64_t i = 0; i < width; ++i) x.data<float>()[i] = 0.01f * static_cast<float>(i % 7);
  platform::MultiArray pos({1}, platform::MultiArrayDataType::Int32);

  // Straight through the runtime: live and spare buffers, swapped after each step.
  Ort::Session session = makeSession(bundle);
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::vector<std::vector<float>> live(stateCount, std::vector<float>(stateFloats)),
      spare(stateCount, std::vector<float>(stateFloats));
  std::vector<float> directX(x.data<float>(), x.data<float>() + width), directY(width);
  int32_t directPos = 0;
  std::vector<std::string> names{"x", "pos"}, outNames{"y"};
  for (int l = 0; l < layers; ++l) {
    for (const char* p : {"k_", "v_"}) {
      names.push_back(p + std::to_string(l));
      outNames.push_back(names.back() + "_out");
    }
  }
  std::vector<const char*> in, out;
  for (const auto& n : names) in.push_back(n.c_str());
  for (const auto& n : outNames) out.push_back(n.c_str());
  const std::array<int64_t, 2> rowShape{1, width}, cacheShape{positions, width};
  const std::array<int64_t, 1> posShape{1};

  int32_t step = 0;
  auto layer = [&] {
    pos.data<int32_t>()[0] = step++ % static_cast<int32_t>(positions);
    platform::DictionaryFeatureProvider input({{"x", x}, {"pos", pos}});
    auto result = model->prediction(input, *modelState);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[0]);
  };
  auto direct = [&] {
    directPos = step++ % static_cast<int32_t>(positions);
    std::vector<Ort::Value> inputs, outputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, directX.data(), width, rowShape.data(), 2));
    inputs.push_back(Ort::Value::CreateTensor<int32_t>(memory, &directPos, 1, posShape.data(), 1));
    outputs.push_back(Ort::Value::CreateTensor<float>(memory, directY.data(), width, rowShape.data(), 2));
    for (std::size_t s = 0; s < stateCount; ++s) {
      inputs.push_back(Ort::Value::CreateTensor<float>(memory, live[s].data(), stateFloats, cacheShape.data(), 2));
      outputs.push_back(Ort::Value::CreateTensor<float>(memory, spare[s].data(), stateFloats, cacheShape.data(), 2));
    }
    session.Run(Ort::RunOptions{nullptr}, in.data(), inputs.data(), inputs.size(), out.data(), outputs.data(),
                outputs.size());
    std::swap(live, spare);
    benchmark::DoNotOptimize(directY[0]);
  };
  // What copying every update back into its state would add to a step.
  auto copy = [&] {
    for (std::size_t s = 0; s < stateCount; ++s) {
      std::memcpy(live[s].data(), spare[s].data(), stateFloats * sizeof(float));
    }
    benchmark::DoNotOptimize(live[0][0]);
  };

  using Clock = std::chrono::steady_clock;
  constexpr int block = 3;
  auto timeBlock = [](auto& call) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) call();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  layer();  // first runs make the spare buffers and warm the sessions
  direct();
  Figures f;
  bool flip = false;
  auto account = [](double ms, double& sum, double& best) {
    sum += ms;
    best = std::min(best, ms / block);
  };
  for (auto _ : state) {
    if ((flip = !flip)) {
      account(timeBlock(layer), f.layerMs, f.layerBest);
      account(timeBlock(direct), f.directMs, f.directBest);
      account(timeBlock(copy), f.copyMs, f.copyBest);
    } else {
      account(timeBlock(copy), f.copyMs, f.copyBest);
      account(timeBlock(direct), f.directMs, f.directBest);
      account(timeBlock(layer), f.layerMs, f.layerBest);
    }
  }
  const double steps = block * static_cast<double>(state.iterations());
  f.layerMs /= steps;
  f.directMs /= steps;
  f.copyMs /= steps;
  figures[positions] = f;
  state.counters["layer_ms"] = f.layerMs;
  state.counters["direct_ms"] = f.directMs;
  state.counters["state_copy_ms"] = f.copyMs;
}
BENCHMARK(DecodeStep)->Arg(64)->Arg(1024)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [positions, f] : figures) {
    std::printf(
        "%lld positions: layer %.3f ms, direct %.3f ms per step; layer / direct %.3f; "
        "share of the layer's step beyond the model's own work %.1f%%; "
        "copying the state back would be %.1f%% of a step\n",
        static_cast<long long>(positions), f.layerMs, f.directMs, f.layerMs / f.directMs,
        100.0 * (f.layerMs - f.directMs) / f.layerMs, 100.0 * f.copyMs / (f.directMs + f.copyMs));
    std::printf("%lld positions, fastest blocks: layer %.3f ms, direct %.3f ms; layer / direct %.3f; "
                "copying the state back would be %.1f%% of a step\n",
                static_cast<long long>(positions), f.layerBest, f.directBest, f.layerBest / f.directBest,
                100.0 * f.copyBest / (f.directBest + f.copyBest));
  }
  benchmark::Shutdown();
  return 0;
}
