/*
 * Runs a two-input addition network straight through ONNX Runtime's C++ API with the shared
 * platform environment and bypasses the model layer, so a failure here points at the runtime and
 * not at the layer.
 */
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <array>

#include "Platform/NeuralRuntime/OrtEnvironment.hpp"
#include "tests/support/TempDir.hpp"

// Proves the installed ONNX Runtime loads and runs a model written by tools/.
TEST(OnnxRuntimeSmoke, RunsTheGeneratedAddModel) {
  const auto model = parlune::testing::testDataDir() / "smoke" / "add.onnx";
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(platform::ortEnvironment(), model.c_str(), options);

  std::array<float, 2> a{1.5f, -2.0f}, b{0.5f, 4.0f};
  std::array<int64_t, 1> shape{2};
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Each tensor wraps a or b without owning it, so both arrays must outlive Run; the expected sums
  // are 1.5 + 0.5 and -2 + 4.
  std::array<Ort::Value, 2> inputs{Ort::Value::CreateTensor<float>(mem, a.data(), 2, shape.data(), 1),
                                   Ort::Value::CreateTensor<float>(mem, b.data(), 2, shape.data(), 1)};
  const char* inNames[] = {"a", "b"};
  const char* outNames[] = {"y"};
  auto out = session.Run(Ort::RunOptions{nullptr}, inNames, inputs.data(), 2, outNames, 1);
  const float* y = out[0].GetTensorData<float>();
  EXPECT_FLOAT_EQ(y[0], 2.0f);
  EXPECT_FLOAT_EQ(y[1], 2.0f);
}
