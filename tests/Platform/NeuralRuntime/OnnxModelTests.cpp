/*
 * Loads the bundles in the neural test data folder through Model::load and checks the whole path
 * from each bundle's manifest to predictions run by ONNX Runtime. The checks cover the model
 * description, stage timing reports, conversion of input types and strides, shape constraints,
 * output backings, concurrent calls, state carried across predictions and functions, package
 * compilation and typed errors from damaged bundles. Two local helpers turn a thrown ModelError
 * into its code so that each case is a single EXPECT_EQ. When nothing throws, either helper
 * records the failure through ADD_FAILURE, which fails the test whatever code it then returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"
#include "tests/support/ScriptedModels.hpp"
#include "tests/support/TempDir.hpp"

using namespace platform;
using parlune::testing::arrayOf;
using parlune::testing::features;
using parlune::testing::floatsOf;
using parlune::testing::neuralTestDataDir;
namespace fs = std::filesystem;

namespace {
// Loads the bundle expecting a throw; the defaulted configuration and stop token give a plain load
// unless a case needs a function name or cancellation.
ModelError::Code loadErrorOf(const fs::path& bundle, const ModelConfiguration& config = {}, std::stop_token stop = {}) {
  try {
    Model::load(bundle, config, stop);
  } catch (const ModelError& e) {
    return e.code();
  }
  // ADD_FAILURE fails the test but lets it go on, so a loop of damaged bundles still checks the
  // rest.
  ADD_FAILURE() << "loaded " << bundle;
  return ModelError::Code::predictionFailed;
}

// Runs any callable and returns the code of the ModelError it throws; other exception types are
// not caught here and reach GoogleTest, which reports them as failures.
template <class F>
ModelError::Code errorOf(F&& f) {
  try {
    f();
  } catch (const ModelError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no ModelError";
  return ModelError::Code::cancelled;
}
}  // namespace

// Each data type has its own AddOne bundle, named through dataTypeName. The output must keep the
// input's type and add one to each element, so {0,1,2,-3,4,5} becomes {1,2,3,-2,5,6} for every
// type; these small integers are exact even in Float16 and Int32.
TEST(OnnxModel, RunsEveryDataTypeThroughTheRuntime) {
  for (auto type : {MultiArrayDataType::Float16, MultiArrayDataType::Float32, MultiArrayDataType::Float64,
                    MultiArrayDataType::Int32}) {
    // Labels failures with the type name so the four passes of the loop can be told apart.
    SCOPED_TRACE(std::string(dataTypeName(type)));
    auto model = Model::load(neuralTestDataDir() / ("AddOne_" + std::string(dataTypeName(type)) + ".mlmodelc"));
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_EQ(d.inputs[0].multiArrayConstraint.dataType, type);
    EXPECT_EQ(d.inputs[0].multiArrayConstraint.shapeConstraint.shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(d.metadataValue("com.sonalith.kind"), "add one");
    auto out = model->prediction(features({{"x", arrayOf({2, 3}, {0, 1, 2, -3, 4, 5}, type)}}));
    EXPECT_EQ(out.multiArray("y")->dataType(), type);
    EXPECT_EQ(floatsOf(out, "y"), (std::vector<float>{1, 2, 3, -2, 5, 6}));
  }
}

// A prediction reports once to an installed sink; a scope inside another is the outer one's
// time, but a copy reports even inside a model call; with the sink removed nothing reports.
TEST(OnnxModel, PredictionsReportToTheStageSink) {
  // Static so the lambda given to setStageSink can reach it without a capture; cleared because a
  // static outlives repeated runs of the test.
  static std::vector<Stage> reported;
  reported.clear();
  auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  const auto input = features({{"x", arrayOf({2, 3}, {0, 1, 2, -3, 4, 5})}});
  // The sink requires non-negative wall time and zero CPU time on every report and keeps only the
  // stage, so the final check is on the order and the count of reports.
  setStageSink([](Stage stage, StageTime t) {
    EXPECT_GE(t.wallNanos, 0);
    EXPECT_EQ(t.cpuNanos, 0);
    reported.push_back(stage);
  });
  // Traced against the expected list: this bare call reports modelCall, the call inside the
  // melFrontEnd scope reports melFrontEnd alone, the padded call reports copy and then modelCall,
  // and the call after the sink is cleared reports nothing.
  model->prediction(input);
  {
    const StageScope mel(Stage::melFrontEnd);
    model->prediction(input);
  }
  MultiArray padded({2, 3}, MultiArrayDataType::Float64, {16, 1});  // converted: one copy
  model->prediction(features({{"x", padded}}));
  setStageSink(nullptr);
  model->prediction(input);
  EXPECT_EQ(reported, (std::vector<Stage>{Stage::modelCall, Stage::melFrontEnd, Stage::copy, Stage::modelCall}));
}

TEST(OnnxModel, ConvertsInputTypesAndReadsStridedInputs) {
  auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  // A row stride of 16 for rows of 3 puts elements 0..2 at offsets 0..2 and elements 3..5 at
  // offsets 16..18. setValue takes the logical index, so the model has to gather by stride and
  // convert Float64 to Float32 to give 1..6.
  MultiArray padded({2, 3}, MultiArrayDataType::Float64, {16, 1});
  for (int64_t i = 0; i < 6; ++i) padded.setValue(i, static_cast<double>(i));
  EXPECT_EQ(floatsOf(model->prediction(features({{"x", padded}})), "y"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(OnnxModel, DynamicShapesFollowTheirConstraints) {
  auto ranged = Model::load(neuralTestDataDir() / "DynamicRange.mlmodelc");
  const auto& d = ranged->modelDescription();
  ASSERT_EQ(d.outputs.size(), 2u);
  EXPECT_EQ(d.outputs[0].name, "negated");  // declared order, not the network's
  // The second output has a range constraint, so its shape follows the input width instead of
  // being fixed.
  EXPECT_EQ(d.outputs[1].multiArrayConstraint.shapeConstraint.kind, ShapeConstraint::Kind::range);
  // Widths 1, 7 and 100 are all accepted while 101 below is refused with invalidInput, so 100 is
  // the largest width the range allows.
  for (int64_t n : {1, 7, 100}) {
    std::vector<float> v(static_cast<std::size_t>(n), 1.5f);
    auto out = ranged->prediction(features({{"x", arrayOf({1, n}, v)}}));
    EXPECT_EQ(out.multiArray("doubled")->shape(), (std::vector<int64_t>{1, n}));
    // Checking the last element shows that the whole width n went through the network, not only a
    // prefix.
    EXPECT_EQ(floatsOf(out, "negated").back(), -1.5f);
  }
  EXPECT_EQ(errorOf([&] { ranged->prediction(features({{"x", MultiArray({1, 101}, MultiArrayDataType::Float32)}})); }),
            ModelError::Code::invalidInput);

  auto enumerated = Model::load(neuralTestDataDir() / "DynamicEnumerated.mlmodelc");
  // Width 8 is accepted and width 5 is refused with invalidInput, so only the enumerated shapes
  // pass.
  EXPECT_NO_THROW(enumerated->prediction(features({{"x", MultiArray({1, 8}, MultiArrayDataType::Float32)}})));
  EXPECT_EQ(errorOf([&] { enumerated->prediction(features({{"x", MultiArray({1, 5}, MultiArrayDataType::Float32)}})); }),
            ModelError::Code::invalidInput);
}

TEST(OnnxModel, RefusesBadInputsAndOutputsOfTheWrongShape) {
  auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  // A missing input and a non-array value for x are both refused before anything runs, with the
  // same invalidInput code.
  EXPECT_EQ(errorOf([&] { model->prediction(features({})); }), ModelError::Code::invalidInput);
  DictionaryFeatureProvider notArray({{"x", FeatureValue::fromDouble(1)}});
  EXPECT_EQ(errorOf([&] { model->prediction(notArray); }), ModelError::Code::invalidInput);

  auto wrong = Model::load(neuralTestDataDir() / "WrongShape.mlmodelc");
  // With a 1x4 input this network yields 8 values. With 1x5 the layer refuses what the network
  // produced with invalidOutput rather than passing it on.
  EXPECT_EQ(floatsOf(wrong->prediction(features({{"x", arrayOf({1, 4}, {1, 2, 3, 4})}})), "y").size(), 8u);
  EXPECT_EQ(errorOf([&] { wrong->prediction(features({{"x", arrayOf({1, 5}, {1, 2, 3, 4, 5})}})); }),
            ModelError::Code::invalidOutput);
}

TEST(OnnxModel, OutputBackingsReceiveTheOutput) {
  auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  auto x = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});

  // A row stride of 8 for rows of 3 means the result has to be written into it element by element,
  // yet the returned y is still this very array.
  MultiArray backing({2, 3}, MultiArrayDataType::Float32, {8, 1});  // a padded backing
  PredictionOptions options;
  options.outputBackings["y"] = backing;
  auto out = model->prediction(features({{"x", x}}), options);
  EXPECT_TRUE(out.multiArray("y")->isSameArray(backing));
  EXPECT_EQ(backing.toFloats(), (std::vector<float>{2, 3, 4, 5, 6, 7}));

  // A contiguous backing of the output's one shape: the runtime writes into it directly.
  MultiArray direct({2, 3}, MultiArrayDataType::Float32);
  options.outputBackings["y"] = direct;
  auto directOut = model->prediction(features({{"x", x}}), options);
  EXPECT_TRUE(directOut.multiArray("y")->isSameArray(direct));
  EXPECT_EQ(direct.toFloats(), (std::vector<float>{2, 3, 4, 5, 6, 7}));

  // A backing that is the input itself: the input is read before the output lands.
  options.outputBackings["y"] = x;
  model->prediction(features({{"x", x}}), options);
  // x now holds x + 1, so later uses of x in this test see {2..7}; the bad-backing checks below
  // depend only on its shape and type.
  EXPECT_EQ(x.toFloats(), (std::vector<float>{2, 3, 4, 5, 6, 7}));

  // A 3x2 shape and an Int32 type each disagree with the 2x3 Float32 output, and both give
  // invalidOutputBacking.
  for (auto bad : {MultiArray({3, 2}, MultiArrayDataType::Float32), MultiArray({2, 3}, MultiArrayDataType::Int32)}) {
    PredictionOptions o;
    o.outputBackings["y"] = bad;
    EXPECT_EQ(errorOf([&] { model->prediction(features({{"x", x}}), o); }), ModelError::Code::invalidOutputBacking);
  }
  PredictionOptions unknown;
  // A backing named for z, which is not an output, is refused the same way rather than ignored.
  unknown.outputBackings["z"] = backing;
  EXPECT_EQ(errorOf([&] { model->prediction(features({{"x", x}}), unknown); }), ModelError::Code::invalidOutputBacking);
}

// Eight threads share one model and each runs 50 predictions of width 1 + (t*7 + i) % 50; for
// example t = 3 and i = 10 give 1 + 31 = 32. Each prediction checks the length and the first
// value, 2t, and failures are counted in an atomic so the verdict is taken on the main thread.
TEST(OnnxModel, ConcurrentPredictionsOnOneModel) {
  auto model = Model::load(neuralTestDataDir() / "DynamicRange.mlmodelc");
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const int64_t n = 1 + (t * 7 + i) % 50;
        std::vector<float> v(static_cast<std::size_t>(n), static_cast<float>(t));
        auto out = model->prediction(features({{"x", arrayOf({1, n}, v)}}));
        auto doubled = floatsOf(out, "doubled");
        if (doubled.size() != static_cast<std::size_t>(n) || doubled.front() != 2.0f * t) ++wrong;
      }
    });
  }
  // Clearing the vector destroys each jthread, which joins it, so every prediction has finished
  // before the count is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// Small outputs of one shape run into arrays of the layer's, and the runtime's records of the
// arrays are kept for the next prediction: a held result is never written again, an input
// changed in place is read anew, and concurrent predictions keep to their own arrays.
TEST(OnnxModel, RepeatedPredictionsKeepTheirResultsApart) {
  // The same checks run with intraOpThreads left unset, set to 1 and set to 0, so each way of
  // configuring the model's threads is covered.
  for (const std::optional<int> threads : {std::optional<int>{}, std::optional<int>{1}, std::optional<int>{0}}) {
    ModelConfiguration config;
    config.intraOpThreads = threads;
    auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc", config);
    auto x = arrayOf({2, 3}, {1, 2, 3, 4, 5, 6});
    const auto input = features({{"x", x}});
    const auto first = model->prediction(input);
    // The expected 11s below show that this write reaches the array inside input, so the second
    // prediction must read x again instead of reusing anything from the first.
    std::fill_n(x.data<float>(), 6, 10.0f);
    const auto second = model->prediction(input);
    EXPECT_EQ(floatsOf(first, "y"), (std::vector<float>{2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(floatsOf(second, "y"), std::vector<float>(6, 11.0f));
    EXPECT_FALSE(first.multiArray("y")->sharesMemoryWith(*second.multiArray("y")));

    // Results dropped at once, so that the memory and its records come round again.
    MultiArray backing({2, 3}, MultiArrayDataType::Float32);
    PredictionOptions options;
    options.outputBackings["y"] = backing;
    // For each value, a plain prediction whose result is dropped at once alternates with a
    // prediction into the backing, so memory freed by one call is met again by the next and must
    // not carry the old result.
    for (float v : {-1.0f, 3.0f, 0.5f}) {
      std::fill_n(x.data<float>(), 6, v);
      EXPECT_EQ(floatsOf(model->prediction(input), "y"), std::vector<float>(6, v + 1)) << v;
      model->prediction(input, options);
      EXPECT_EQ(backing.toFloats(), std::vector<float>(6, v + 1)) << v;
    }
  }

  auto model = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  // Six threads each own their x. Every round changes one element and compares y with x + 1
  // element by element, so a result drawn from another thread's input or from an earlier round
  // counts as wrong.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto x = arrayOf({2, 3}, std::vector<float>(6, static_cast<float>(t)));
      for (int i = 0; i < 100; ++i) {
        // i % 6 cycles through the six elements; for example t = 2 and i = 7 set element 1 to 9.
        x.data<float>()[i % 6] = static_cast<float>(t + i);
        // The expected values are taken before the call, while x holds exactly what the prediction
        // reads.
        const auto expected = x.toFloats();
        const auto y = floatsOf(model->prediction(features({{"x", x}})), "y");
        for (std::size_t k = 0; k < 6; ++k) wrong += y[k] != expected[k] + 1;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OnnxModel, StateIsKeptBetweenPredictionsAndReadableByName) {
  auto model = Model::load(neuralTestDataDir() / "Accumulator.mlmodelc");
  ASSERT_EQ(model->modelDescription().states.size(), 1u);
  EXPECT_EQ(model->modelDescription().states[0].name, "acc");
  auto state = model->makeState();
  auto x = features({{"x", arrayOf({1, 4}, {1, 2, 3, 4})}});
  // The model adds x to acc and outputs acc: from zero, acc becomes {1,2,3,4} after this call and
  // {2,4,6,8} after the next.
  model->prediction(x, *state);
  EXPECT_EQ(floatsOf(model->prediction(x, *state), "y"), (std::vector<float>{2, 4, 6, 8}));
  EXPECT_EQ(state->stateBuffer("acc").toFloats(), (std::vector<float>{2, 4, 6, 8}));

  state->stateBuffer("acc").setValue(0, 100);  // written from outside, seen by the model
  // acc[0] was set to 100, so this call gives 100 + 1.
  EXPECT_EQ(floatsOf(model->prediction(x, *state), "y")[0], 101.0f);
  {
    // A handle kept across predictions keeps seeing the state as it advances.
    const auto held = state->stateBuffer("acc");
    model->prediction(x, *state);
    // acc was {101,6,9,12} after the last call, and this one adds x again.
    EXPECT_EQ(held.toFloats(), (std::vector<float>{102, 8, 12, 16}));
  }
  model->prediction(x, *state);
  // Two more calls take acc to {103,10,15,20} and then to {104,12,18,24}.
  EXPECT_EQ(floatsOf(model->prediction(x, *state), "y"), (std::vector<float>{104, 12, 18, 24}));
  EXPECT_EQ(state->stateBuffer("acc").toFloats(), (std::vector<float>{104, 12, 18, 24}));

  // A new state starts from zero and does not touch the old one, so one prediction gives x itself.
  auto fresh = model->makeState();
  EXPECT_EQ(floatsOf(model->prediction(x, *fresh), "y"), (std::vector<float>{1, 2, 3, 4}));
  // A stateful model called without a state, an unknown buffer name and a state made by another
  // model all give invalidState.
  EXPECT_EQ(errorOf([&] { model->prediction(x); }), ModelError::Code::invalidState);
  EXPECT_EQ(errorOf([&] { state->stateBuffer("nope"); }), ModelError::Code::invalidState);

  auto stateless = Model::load(neuralTestDataDir() / "AddOne_float32.mlmodelc");
  EXPECT_EQ(errorOf([&] { stateless->prediction(features({{"x", arrayOf({2, 3}, {1, 2, 3, 4, 5, 6})}}), *state); }),
            ModelError::Code::invalidState);
}

TEST(OnnxModel, FunctionsOfOneBundleShareAState) {
  const auto bundle = neuralTestDataDir() / "MultiFunction.mlmodelc";
  auto add = Model::load(bundle);  // the default function
  EXPECT_EQ(add->modelDescription().functionName, "add");
  // The default function is add although it is listed second, so the default is not simply the
  // first name listed.
  EXPECT_EQ(add->modelDescription().functionNames, (std::vector<std::string>{"multiply", "add"}));
  ModelConfiguration config;
  config.functionName = "multiply";
  auto multiply = Model::load(bundle, config);
  EXPECT_EQ(multiply->configuration().functionName, "multiply");

  auto state = add->makeState();
  auto x = features({{"x", arrayOf({1, 4}, {1, 2, 3, 4})}});
  add->prediction(x, *state);       // acc = x
  multiply->prediction(x, *state);  // acc = x * x
  // With acc = {1,4,9,16}, add gives {2,6,12,20}, which shows that add reads the state multiply
  // wrote.
  EXPECT_EQ(floatsOf(add->prediction(x, *state), "y"), (std::vector<float>{2, 6, 12, 20}));

  config.functionName = "divide";
  // An unknown function name is refused at load, before any prediction.
  EXPECT_EQ(loadErrorOf(bundle, config), ModelError::Code::functionNotFound);
}

TEST(OnnxModel, CompilesAPackageIntoABundleInATemporaryFolder) {
  const auto compiled = Model::compileModel(neuralTestDataDir() / "AddOne.mlpackage");
  // The compiled bundle keeps the package's stem, holds a manifest and lies two levels below a
  // folder other than the test data folder.
  EXPECT_EQ(compiled.filename(), "AddOne.mlmodelc");
  EXPECT_TRUE(fs::exists(compiled / "coremldata.bin"));
  EXPECT_NE(compiled.parent_path().parent_path(), neuralTestDataDir());
  auto model = Model::load(compiled);
  EXPECT_EQ(floatsOf(model->prediction(features({{"x", arrayOf({2, 3}, {0, 0, 0, 0, 0, 0})}})), "y"),
            (std::vector<float>(6, 1.0f)));
  // Removing the parent deletes the temporary folder together with the bundle, so repeated runs
  // leave nothing behind.
  fs::remove_all(compiled.parent_path());

  std::stop_source stop;
  // A stop requested before the call makes compilation report cancelled rather than do the work.
  stop.request_stop();
  EXPECT_EQ(errorOf([&] { Model::compileModel(neuralTestDataDir() / "AddOne.mlpackage", stop.get_token()); }),
            ModelError::Code::cancelled);
  EXPECT_EQ(errorOf([&] { Model::compileModel(neuralTestDataDir() / "AddOne_float32.mlmodelc"); }),
            ModelError::Code::bundleNotFound);  // a compiled bundle has no package manifest
}

// A damaged download must give a typed load error, never a crash, and one that callers can
// tell from cancellation and from passing I/O trouble.
TEST(OnnxModel, DamagedBundlesGiveTypedLoadErrors) {
  parlune::testing::TempDir dir;
  const auto source = neuralTestDataDir() / "AddOne_float32.mlmodelc";
  // Each case damages its own recursive copy of the good bundle inside the temporary folder, so
  // cases never see one another's damage and the source stays intact.
  auto copy = [&](const std::string& name) {
    fs::copy(source, dir / name, fs::copy_options::recursive);
    return dir / name;
  };
  // Opens in binary mode, which truncates and replaces the whole file; the stream closes at the
  // end of the statement.
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    ModelError::Code expected;
  };
  // Two valid opening manifest lines, reused so that a case that differs only in its later lines
  // is refused for that difference alone.
  const std::string header = "sonalith-model-bundle 1\nbackend onnx\n";
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& b) { fs::remove(b / "coremldata.bin"); }, ModelError::Code::bundleNotFound},
      {"no network", [](const fs::path& b) { fs::remove(b / "model.onnx"); }, ModelError::Code::corruptBundle},
      {"truncated network",
       [](const fs::path& b) { fs::resize_file(b / "model.onnx", fs::file_size(b / "model.onnx") / 2); },
       ModelError::Code::corruptBundle},
      {"garbage network", [&](const fs::path& b) { write(b / "model.onnx", std::string(300, '\xff')); },
       ModelError::Code::corruptBundle},
      {"binary manifest", [&](const fs::path& b) { write(b / "coremldata.bin", std::string("\0\1\2", 3)); },
       ModelError::Code::corruptBundle},
      {"future version", [&](const fs::path& b) { write(b / "coremldata.bin", "sonalith-model-bundle 2\n"); },
       ModelError::Code::corruptBundle},
      {"wrong input type",
       [&](const fs::path& b) { write(b / "coremldata.bin", header + "input x int32 2x3\noutput y float32 2x3\n"); },
       ModelError::Code::corruptBundle},
      {"wrong fixed dimension",
       [&](const fs::path& b) { write(b / "coremldata.bin", header + "input x float32 2x4\noutput y float32 2x3\n"); },
       ModelError::Code::corruptBundle},
      {"undeclared network input",
       [&](const fs::path& b) { write(b / "coremldata.bin", header + "output y float32 2x3\n"); },
       ModelError::Code::corruptBundle},
      {"path outside the bundle",
       [&](const fs::path& b) {
         // Names the network through '..', a path that leads out of the bundle folder.
         write(b / "coremldata.bin", header + "function main ../model.onnx\ninput x float32 2x3\noutput y float32 2x3\n");
       },
       ModelError::Code::corruptBundle},
      {"network is a link",
       [&](const fs::path& b) {
         // The network becomes a symbolic link to a real file inside the same bundle, and the load
         // must still refuse it.
         fs::rename(b / "model.onnx", b / "real.onnx");
         fs::create_symlink(b / "real.onnx", b / "model.onnx");
       },
       ModelError::Code::corruptBundle},
      {"manifest is a folder",
       [&](const fs::path& b) {
         fs::remove(b / "coremldata.bin");
         fs::create_directory(b / "coremldata.bin");
       },
       ModelError::Code::corruptBundle},
      // Refused at once, never waited on.
      {"manifest is a FIFO",
       [&](const fs::path& b) {
         fs::remove(b / "coremldata.bin");
         // An ASSERT inside the lambda only returns from the lambda when it fails, so the load
         // below is still attempted.
         ASSERT_EQ(::mkfifo((b / "coremldata.bin").c_str(), 0600), 0);
       },
       ModelError::Code::corruptBundle},
      {"network is a FIFO",
       [&](const fs::path& b) {
         fs::remove(b / "model.onnx");
         ASSERT_EQ(::mkfifo((b / "model.onnx").c_str(), 0600), 0);
       },
       ModelError::Code::corruptBundle},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Numbering the copies gives each case a fresh folder of its own.
    auto bundle = copy("case" + std::to_string(i) + ".mlmodelc");
    cases[i].damage(bundle);
    EXPECT_EQ(loadErrorOf(bundle), cases[i].expected);
  }
  // A bundle folder that does not exist gives the same bundleNotFound as a missing manifest.
  EXPECT_EQ(loadErrorOf(dir / "Missing.mlmodelc"), ModelError::Code::bundleNotFound);

  std::stop_source stop;
  stop.request_stop();
  // The intact source is loaded here, so cancelled can only come from the stop request and not
  // from damage.
  EXPECT_EQ(loadErrorOf(source, {}, stop.get_token()), ModelError::Code::cancelled);
}
