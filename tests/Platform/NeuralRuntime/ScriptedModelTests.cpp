/*
 * Checks ScriptedModel, which writes a bundle manifest from a spec and answers predictions from a
 * C++ lambda, against the same model layer that serves network bundles. The description comes from
 * the manifest, and the layer checks whatever the lambda returns. States and functions behave as
 * they do for networks. Once the ScriptedModel is destroyed, a model already loaded from it still
 * predicts, but a new load of its bundle is refused.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/NeuralRuntime/Model.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace platform;
using parlune::testing::arrayOf;
using parlune::testing::features;
using parlune::testing::floatsOf;
using parlune::testing::ScriptedModel;
constexpr auto F32 = MultiArrayDataType::Float32;

TEST(ScriptedModel, RunsALambdaWithTheDescriptionOfItsManifest) {
  parlune::testing::TempDir dir;
  // A dimension written as 1..8 lets the second dimension vary, and the 1x3 input below fits it.
  ScriptedModel scripted(dir / "Scale.mlmodelc",
                         {.inputs = {{"x", F32, "1x1..8"}, {"k", MultiArrayDataType::Int32, "1"}},
                          .outputs = {{"y", F32, "1x1..8"}},
                          .metadata = {{"author", "tests"}}},
                         [](const ScriptedCall& call) {
                           auto x = call.inputs.at("x");
                           // k is read by logical index 0; arrayOf({1}, {3}) gives 3, so y is
                           // {3,6,9}.
                           const double k = call.inputs.at("k").value(0);
                           MultiArray y(x.shape(), F32);
                           for (int64_t i = 0; i < x.count(); ++i) y.setValue(i, x.value(i) * k);
                           return ScriptedModel::Outputs{{"y", y}};
                         });
  EXPECT_TRUE(std::filesystem::exists(scripted.bundle() / "coremldata.bin"));
  auto model = scripted.load();
  EXPECT_EQ(model->modelDescription().inputs.at(1).multiArrayConstraint.dataType, MultiArrayDataType::Int32);
  EXPECT_EQ(model->modelDescription().metadataValue("author"), "tests");
  auto out = model->prediction(features({{"x", arrayOf({1, 3}, {1, 2, 3})}, {"k", arrayOf({1}, {3})}}));
  EXPECT_EQ(floatsOf(out, "y"), (std::vector<float>{3, 6, 9}));
  // One prediction ran the lambda exactly once.
  EXPECT_EQ(scripted.callCount(), 1);
}

TEST(ScriptedModel, TheLayerChecksWhatTheLambdaReturns) {
  parlune::testing::TempDir dir;
  // The lambda captures mode by reference, so the loop below selects each kind of return in turn.
  int mode = 0;
  ScriptedModel scripted(dir / "Odd.mlmodelc", {.inputs = {{"x", F32, "2"}}, .outputs = {{"y", F32, "2"}}},
                         [&](const ScriptedCall&) -> ScriptedModel::Outputs {
                           if (mode == 0) return {{"y", MultiArray({3}, F32)}};
                           if (mode == 1) return {};
                           if (mode == 2) return {{"y", MultiArray({2}, MultiArrayDataType::Int32)}};
                           throw std::runtime_error("scripted failure");
                         });
  auto model = scripted.load();
  // A wrong length, a missing y and an Int32 array for a Float32 output all give invalidOutput,
  // and an exception thrown by the lambda becomes predictionFailed.
  const ModelError::Code expected[] = {ModelError::Code::invalidOutput, ModelError::Code::invalidOutput,
                                       ModelError::Code::invalidOutput, ModelError::Code::predictionFailed};
  for (mode = 0; mode < 4; ++mode) {
    try {
      model->prediction(features({{"x", MultiArray({2}, F32)}}));
      // ADD_FAILURE rather than FAIL keeps the loop running, and the mode in the message shows
      // which case returned.
      ADD_FAILURE() << mode;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.code(), expected[mode]) << mode;
    }
  }
}

TEST(ScriptedModel, StatesAndFunctionsWorkAsForNetworks) {
  parlune::testing::TempDir dir;
  ScriptedModel scripted(
      dir / "Counter.mlmodelc",
      {.states = {{"count", F32, "1"}},
       .functions = {{"increment", {{"x", F32, "1"}}, {{"y", F32, "1"}}},
                     {"reset", {{"x", F32, "1"}}, {{"y", F32, "1"}}}}},
      [](const ScriptedCall& call) {
        // The lambda writes the count through the state buffer, so the change persists in the
        // state shared by both functions.
        auto count = call.state->at("count");
        count.setValue(0, call.function == "reset" ? 0.0 : count.value(0) + call.inputs.at("x").value(0));
        return ScriptedModel::Outputs{{"y", arrayOf({1}, {static_cast<float>(count.value(0))})}};
      });
  auto increment = scripted.load();
  ModelConfiguration config;
  config.functionName = "reset";
  auto reset = scripted.load(config);
  auto state = increment->makeState();
  auto two = features({{"x", arrayOf({1}, {2})}});
  increment->prediction(two, *state);
  // The count goes from 0 to 2 on the first call and to 4 on the second.
  EXPECT_EQ(floatsOf(increment->prediction(two, *state), "y")[0], 4.0f);
  reset->prediction(two, *state);
  EXPECT_EQ(state->stateBuffer("count").value(0), 0.0);
}

TEST(ScriptedModel, ABundleNamingAnUnregisteredFunctionDoesNotLoad) {
  parlune::testing::TempDir dir;
  // An optional lets the ScriptedModel be destroyed partway through the test with reset.
  std::optional<ScriptedModel> scripted;
  scripted.emplace(dir / "Gone.mlmodelc", parlune::testing::ScriptedModelSpec{.inputs = {{"x", F32, "1"}}, .outputs = {{"y", F32, "1"}}}, [](const ScriptedCall&) {
    return ScriptedModel::Outputs{{"y", MultiArray({1}, F32)}};
  });
  auto loaded = scripted->load();
  const auto bundle = scripted->bundle();
  scripted.reset();
  EXPECT_NO_THROW(loaded->prediction(features({{"x", MultiArray({1}, F32)}})));  // keeps its function
  // After reset, loading the same bundle path again is refused as corruptBundle.
  try {
    Model::load(bundle);
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_EQ(e.code(), ModelError::Code::corruptBundle);
  }
}
