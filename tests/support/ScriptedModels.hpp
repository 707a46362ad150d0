#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"

namespace parlune::testing {

// A feature as a test declares it: name, data type and shape in manifest notation
// ("1x80x3000", "1x1..3000", "1x4|1x8", "scalar").
struct ScriptedFeature {
  std::string name;
  platform::MultiArrayDataType type = platform::MultiArrayDataType::Float32;
  std::string shape;
};

struct ScriptedFunctionSpec {
  std::string name = "main";
  std::vector<ScriptedFeature> inputs = {};
  std::vector<ScriptedFeature> outputs = {};
};

struct ScriptedModelSpec {
  std::vector<ScriptedFeature> inputs = {};   // of the single function "main"
  std::vector<ScriptedFeature> outputs = {};  // of the single function "main"
  std::vector<ScriptedFeature> states = {};   // fixed shapes; shared by every function
  std::vector<ScriptedFunctionSpec> functions = {};  // instead of inputs/outputs, for several functions
  std::string defaultFunction = {};
  std::vector<std::pair<std::string, std::string>> metadata = {};
};

// A scripted model bundle backed by a C++ function, registered for the object's lifetime:
//
//   ScriptedModel vad(dir / "Vad.mlmodelc", {.inputs = {{"audio", F32, "1x4096"}},
//                                            .outputs = {{"prob", F32, "1x1"}}},
//                     [](const platform::ScriptedCall& call) {
//                       return ScriptedModel::Outputs{{"prob", arrayOf({1, 1}, {0.9f})}};
//                     });
//   auto model = vad.load();
//
// The bundle folder is written (with its "coremldata.bin") so that code which looks for
// bundle files on disk finds them. Loaded models keep working after the object goes.
class ScriptedModel {
 public:
  using Outputs = std::map<std::string, platform::MultiArray>;

  ScriptedModel(std::filesystem::path bundle, const ScriptedModelSpec& spec, platform::ScriptedFunction function);
  ~ScriptedModel();
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  const std::filesystem::path& bundle() const { return bundle_; }
  const std::string& registeredName() const { return name_; }
  int callCount() const { return calls_->load(); }
  std::shared_ptr<platform::Model> load(const platform::ModelConfiguration& configuration = {}) const;

  // Writes only the bundle folder (e.g. a second copy under another name) for this model.
  void writeBundle(const std::filesystem::path& bundle) const;

 private:
  std::filesystem::path bundle_;
  std::string name_;
  platform::BundleManifest manifest_;
  std::shared_ptr<std::atomic<int>> calls_;
};

// A scripted model whose one output "y" (float32, shape 1) is its one input "x": for code that
// needs a bundle it can load, not what the model computes.
std::unique_ptr<ScriptedModel> passThroughModel(const std::filesystem::path& bundle);

// A contiguous array with the given values (row-major), converted to `type`.
platform::MultiArray arrayOf(const std::vector<int64_t>& shape, const std::vector<float>& values,
                             platform::MultiArrayDataType type = platform::MultiArrayDataType::Float32);

// A provider over named arrays.
platform::DictionaryFeatureProvider features(const std::map<std::string, platform::MultiArray>& arrays);

// The multi-array output `name` of a prediction result, as floats; fails the test when absent.
std::vector<float> floatsOf(const platform::FeatureProvider& provider, const std::string& name);

// Folder of the generated neural-runtime test bundles.
std::filesystem::path neuralTestDataDir();

}  // namespace parlune::testing
