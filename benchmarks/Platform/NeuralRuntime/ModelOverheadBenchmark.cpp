// The layer's cost per prediction on a tiny network, against calling ONNX Runtime directly
// with the same session settings in the same run: once with the layer's default thread count
// and once with one-thread sessions, where no worker wakes and the layer's own cost shows.
//
// Each side runs in blocks of calls, the sides in rotating order within a round, so that drifts
// of the machine's load hit all of them alike. A round yields each side's wall time and the
// calling thread's CPU time per call (the process's CPU time too, which counts ONNX Runtime's
// workers); the figures are medians over the rounds, the ratios medians of the rounds' ratios.
// Prints the ratios at the end. The references are the usual direct calls (a tensor over the
// input made per call, the output allocated by the runtime); "bare run" makes both tensors once
// and only runs, the least any caller can pay: the layer over it is the layer's whole cost.
// The layer keeps its tensor records and runs small outputs into memory the thread keeps, so it
// may come in under the usual direct call.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/OnnxBackend.hpp"
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace {

const std::filesystem::path bundle = parlune::testing::testDataDir() / "neural" / "AddOne_float32.mlmodelc";

// The layer's session settings (OnnxBackend), here for the direct calls.
Ort::Session makeSession(int threads) {
  const std::string bytes = platform::readBundleFile(bundle, "model.onnx", std::size_t{1} << 30);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return Ort::Session(platform::ortEnvironment(), bytes.data(), bytes.size(), options);
}

std::shared_ptr<platform::Model> makeModel(int threads) {
  platform::ModelConfiguration configuration;
  configuration.intraOpThreads = threads;
  return platform::Model::load(bundle, configuration);
}

// The four ways to run one prediction, each over its own session of `threads` threads.
struct Sides {
  explicit Sides(int threads)
      : cppSession(makeSession(threads)),
        cSession(makeSession(threads)),
        model(makeModel(threads)),
        backedModel(makeModel(threads)),
        bareSession(makeSession(threads)),
        memory(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU)),
        bareInput(Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size())),
        bareOutput(Ort::Value::CreateTensor<float>(memory, y.data(), y.size(), shape.data(), shape.size())) {
    options.outputBackings["y"] = platform::MultiArray({2, 3}, platform::MultiArrayDataType::Float32);
  }

  // The usual direct call through ONNX Runtime's C++ interface.
  void directCpp() {
    auto input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    auto results = cppSession.Run(Ort::RunOptions{nullptr}, in, &input, 1, out, 1);
    benchmark::DoNotOptimize(results[0].GetTensorData<float>()[5]);
  }
  // The leanest direct call: ONNX Runtime's C interface with nothing allocated by the caller.
  void directC() {
    const OrtApi& api = Ort::GetApi();
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    Ort::ThrowOnError(api.CreateTensorWithDataAsOrtValue(memory, x.data(), sizeof(x), shape.data(), shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    Ort::ThrowOnError(api.Run(cSession, nullptr, in, &input, 1, out, 1, &output));
    void* data = nullptr;
    Ort::ThrowOnError(api.GetTensorMutableData(output, &data));
    benchmark::DoNotOptimize(static_cast<float*>(data)[5]);
    api.ReleaseValue(output);
    api.ReleaseValue(input);
  }
  void bareRun() {
    OrtValue* input = bareInput;
    OrtValue* output = bareOutput;
    Ort::ThrowOnError(Ort::GetApi().Run(bareSession, nullptr, in, &input, 1, out, 1, &output));
    benchmark::DoNotOptimize(y[5]);
  }
  void layer() {
    platform::DictionaryFeatureProvider input({{"x", array}});
    auto result = model->prediction(input);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[5]);
  }
  void layerWithBacking() {
    platform::DictionaryFeatureProvider input({{"x", array}});
    auto result = backedModel->prediction(input, options);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[5]);
  }

  Ort::Session cppSession, cSession;
  std::shared_ptr<platform::Model> model, backedModel;
  Ort::Session bareSession;
  std::array<float, 6> x{1, 2, 3, 4, 5, 6}, y{};
  std::array<int64_t, 2> shape{2, 3};
  Ort::MemoryInfo memory;
  Ort::Value bareInput, bareOutput;
  const char* in[1] = {"x"};
  const char* out[1] = {"y"};
  platform::MultiArray array{{2, 3}, platform::MultiArrayDataType::Float32};
  platform::PredictionOptions options;
};

using Call = void (Sides::*)();
constexpr int sideCount = 5;
constexpr std::array<Call, sideCount> calls{&Sides::directC, &Sides::directCpp, &Sides::bareRun, &Sides::layer,
                                            &Sides::layerWithBacking};
constexpr std::array<const char*, sideCount> sideNames{"direct C API", "direct C++ API", "bare run",
                                                       "layer", "layer with backing"};
constexpr std::array<const char*, sideCount> sideKeys{"directC", "directCpp", "bare", "layer", "backed"};
enum { directC, directCpp, bareRun, layer, layerWithBacking };

double clockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Sample {
  double wall = 0, threadCpu = 0, processCpu = 0;  // ns per call
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::array<std::vector<Sample>, sideCount> rounds;
  double medianOf(int side, double Sample::*field) const {
    std::vector<double> v;
    for (const auto& s : rounds[side]) v.push_back(s.*field);
    return median(v);
  }
  double medianRatio(int side, int reference, double Sample::*field) const {
    std::vector<double> v;
    for (std::size_t i = 0; i < rounds[side].size(); ++i) v.push_back(rounds[side][i].*field / rounds[reference][i].*field);
    return median(v);
  }
};
std::map<int, Figures> figures;  // by thread count

// One iteration is a round: a block of calls of every side, the order rotating from round to round.
void Overhead(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Sides sides(threads);
  constexpr int block = 200;
  for (int w = 0; w < 3; ++w) {
    for (auto c : calls) (sides.*c)();
  }
  Figures f;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < sideCount; ++k) {
      const int side = (k + round) % sideCount;
      const Call call = calls[side];
      const double p0 = clockNs(CLOCK_PROCESS_CPUTIME_ID), t0 = clockNs(CLOCK_THREAD_CPUTIME_ID);
      const auto w0 = std::chrono::steady_clock::now();
      for (int i = 0; i < block; ++i) (sides.*call)();
      const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - w0).count();
      const double t1 = clockNs(CLOCK_THREAD_CPUTIME_ID), p1 = clockNs(CLOCK_PROCESS_CPUTIME_ID);
      f.rounds[side].push_back({wall / block, (t1 - t0) / block, (p1 - p0) / block});
    }
    ++round;
  }
  for (int side = 0; side < sideCount; ++side) {
    const std::string key = sideKeys[side];
    state.counters[key + "_wall_ns"] = f.medianOf(side, &Sample::wall);
    state.counters[key + "_cpu_ns"] = f.medianOf(side, &Sample::threadCpu);
  }
  state.counters["layer_over_c_wall"] = f.medianRatio(layer, directC, &Sample::wall);
  state.counters["layer_over_c_cpu"] = f.medianRatio(layer, directC, &Sample::threadCpu);
  figures[threads] = std::move(f);
}
BENCHMARK(Overhead)
    ->ArgName("threads")
    ->Arg(platform::OrtSessionSettings::intraOpThreads())
    ->Arg(1)
    ->Iterations(301)
    ->Unit(benchmark::kMillisecond);

void printFigures() {
  for (const auto& [threads, f] : figures) {
    std::printf("\n%d-thread sessions, medians of %zu rounds (ns per prediction: wall, calling thread's CPU, "
                "process CPU):\n",
                threads, f.rounds[0].size());
    for (int side = 0; side < sideCount; ++side) {
      std::printf("  %-20s %8.0f %8.0f %8.0f\n", sideNames[side], f.medianOf(side, &Sample::wall),
                  f.medianOf(side, &Sample::threadCpu), f.medianOf(side, &Sample::processCpu));
    }
    for (int reference : {directC, directCpp, bareRun}) {
      for (int side : {layer, layerWithBacking}) {
        std::printf("  %s / %s: wall %.3f, thread CPU %.3f, process CPU %.3f\n", sideNames[side],
                    sideNames[reference], f.medianRatio(side, reference, &Sample::wall),
                    f.medianRatio(side, reference, &Sample::threadCpu),
                    f.medianRatio(side, reference, &Sample::processCpu));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printFigures();
  benchmark::Shutdown();
  return 0;
}
