// The layer's cost per prediction on a tiny network, against calling ONNX Runtime directly
// with the same session settings in the same run. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/OnnxBackend.hpp"
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"
#include "tests/support/TempDir.hpp"

namespace {

const std::filesystem::path bundle = parlune::testing::testDataDir() / "neural" / "AddOne_float32.mlmodelc";

Ort::Session makeSession();

// The usual direct call through ONNX Runtime's C++ interface.
void DirectOnnxRuntime(benchmark::State& state) {
  Ort::Session session = makeSession();
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::array<float, 6> x{1, 2, 3, 4, 5, 6};
  std::array<int64_t, 2> shape{2, 3};
  const char* in[] = {"x"};
  const char* out[] = {"y"};
  for (auto _ : state) {
    auto input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    auto results = session.Run(Ort::RunOptions{nullptr}, in, &input, 1, out, 1);
    benchmark::DoNotOptimize(results[0].GetTensorData<float>()[5]);
  }
}

Ort::Session makeSession() {
  const std::string bytes = platform::readBundleFile(bundle, "model.onnx", std::size_t{1} << 30);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(platform::OrtSessionSettings::intraOpThreads());
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  return Ort::Session(platform::ortEnvironment(), bytes.data(), bytes.size(), options);
}

// The leanest direct call: ONNX Runtime's C interface with nothing allocated by the caller.
void DirectOnnxRuntimeC(benchmark::State& state) {
  Ort::Session session = makeSession();
  const OrtApi& api = Ort::GetApi();
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::array<float, 6> x{1, 2, 3, 4, 5, 6};
  std::array<int64_t, 2> shape{2, 3};
  const char* in[] = {"x"};
  const char* out[] = {"y"};
  for (auto _ : state) {
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    Ort::ThrowOnError(api.CreateTensorWithDataAsOrtValue(memory, x.data(), sizeof(x), shape.data(), shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    Ort::ThrowOnError(api.Run(session, nullptr, in, &input, 1, out, 1, &output));
    void* data = nullptr;
    Ort::ThrowOnError(api.GetTensorMutableData(output, &data));
    benchmark::DoNotOptimize(static_cast<float*>(data)[5]);
    api.ReleaseValue(output);
    api.ReleaseValue(input);
  }
}

void ThroughTheLayer(benchmark::State& state) {
  auto model = platform::Model::load(bundle);
  platform::MultiArray x({2, 3}, platform::MultiArrayDataType::Float32);
  for (auto _ : state) {
    platform::DictionaryFeatureProvider input({{"x", x}});
    auto result = model->prediction(input);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[5]);
  }
}

void ThroughTheLayerWithBacking(benchmark::State& state) {
  auto model = platform::Model::load(bundle);
  platform::MultiArray x({2, 3}, platform::MultiArrayDataType::Float32);
  platform::PredictionOptions options;
  options.outputBackings["y"] = platform::MultiArray({2, 3}, platform::MultiArrayDataType::Float32);
  for (auto _ : state) {
    platform::DictionaryFeatureProvider input({{"x", x}});
    auto result = model->prediction(input, options);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[5]);
  }
}

// The three calls in alternating blocks within one run, so that the machine's load drifts
// hit all of them alike; the counters are the layer's time over each direct call's time.
void PairedOverhead(benchmark::State& state) {
  Ort::Session session = makeSession();
  auto model = platform::Model::load(bundle);
  const OrtApi& api = Ort::GetApi();
  auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::array<float, 6> x{1, 2, 3, 4, 5, 6};
  std::array<int64_t, 2> shape{2, 3};
  const char* in[] = {"x"};
  const char* out[] = {"y"};
  platform::MultiArray array({2, 3}, platform::MultiArrayDataType::Float32);

  auto directCpp = [&] {
    auto input = Ort::Value::CreateTensor<float>(memory, x.data(), x.size(), shape.data(), shape.size());
    auto results = session.Run(Ort::RunOptions{nullptr}, in, &input, 1, out, 1);
    benchmark::DoNotOptimize(results[0].GetTensorData<float>()[5]);
  };
  auto directC = [&] {
    OrtValue* input = nullptr;
    OrtValue* output = nullptr;
    Ort::ThrowOnError(api.CreateTensorWithDataAsOrtValue(memory, x.data(), sizeof(x), shape.data(), shape.size(),
                                                         ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input));
    Ort::ThrowOnError(api.Run(session, nullptr, in, &input, 1, out, 1, &output));
    void* data = nullptr;
    Ort::ThrowOnError(api.GetTensorMutableData(output, &data));
    benchmark::DoNotOptimize(static_cast<float*>(data)[5]);
    api.ReleaseValue(output);
    api.ReleaseValue(input);
  };
  auto layer = [&] {
    platform::DictionaryFeatureProvider input({{"x", array}});
    auto result = model->prediction(input);
    benchmark::DoNotOptimize(result.multiArray("y")->data<float>()[5]);
  };
  using Clock = std::chrono::steady_clock;
  auto timeBlock = [](auto& call) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) call();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  };
  double cppNs = 0, cNs = 0, layerNs = 0;
  bool flip = false;
  for (auto _ : state) {
    if ((flip = !flip)) {
      cppNs += timeBlock(directCpp);
      cNs += timeBlock(directC);
      layerNs += timeBlock(layer);
    } else {
      layerNs += timeBlock(layer);
      cNs += timeBlock(directC);
      cppNs += timeBlock(directCpp);
    }
  }
  state.counters["layer_over_cpp_api"] = layerNs / cppNs;
  state.counters["layer_over_c_api"] = layerNs / cNs;
  state.counters["layer_ns"] = layerNs / (50.0 * static_cast<double>(state.iterations()));
  state.counters["cpp_api_ns"] = cppNs / (50.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(PairedOverhead);

// Repeated (and best run with --benchmark_enable_random_interleaving=true) so that drifts
// of the machine's load hit every side alike.
BENCHMARK(DirectOnnxRuntime)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(DirectOnnxRuntimeC)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(ThroughTheLayer)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(ThroughTheLayerWithBacking)->Repetitions(5)->ReportAggregatesOnly(false);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* reference : {"DirectOnnxRuntime", "DirectOnnxRuntimeC"}) {
      const double direct = medians_[reference];
      if (direct <= 0) continue;
      for (const char* name : {"ThroughTheLayer", "ThroughTheLayerWithBacking"}) {
        std::printf("%s / %s (median real time): %.3f\n", name, reference, medians_[name] / direct);
      }
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
