/*
 * Builds scripted model bundles for neural-runtime tests, plus small helpers for their inputs and
 * outputs. ScriptedModel turns a spec into a manifest and round-trips it through the parser. It
 * registers the test's function under a name unique within the process and writes the manifest
 * into the bundle folder, so Model::load finds a scripted backend naming that function. A shared
 * atomic counter, copied into the registered wrapper, counts every call. The destructor removes
 * the registration.
 */
#include "tests/support/ScriptedModels.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/support/TempDir.hpp"

namespace parlune::testing {

namespace {

// Wraps the feature in a one-function manifest text and parses it, so shape notation such as
// "1x1..3000" is read by the same parser the loader uses. Only the first input is kept; the output
// line is discarded.
platform::FeatureDescription describe(const ScriptedFeature& f) {
  // The manifest parser is the one place that reads shape notation.
  auto m = platform::BundleManifest::parse("sonalith-model-bundle 1\nbackend scripted x\nfunction f -\ninput " +
                                           f.name + " " + std::string(platform::dataTypeName(f.type)) + " " + f.shape +
                                           "\noutput unused float32 1\n");
  return m.functions.front().inputs.front();
}

// Joins the process id with a process-wide counter, so bundles made by parallel test processes, or
// several times in one process, get distinct registry names.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "test-scripted-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

ScriptedModel::ScriptedModel(std::filesystem::path bundle, const ScriptedModelSpec& spec,
                             platform::ScriptedFunction function)
    : bundle_(std::move(bundle)), name_(uniqueName()), calls_(std::make_shared<std::atomic<int>>(0)) {
  manifest_.backend = platform::BundleManifest::Backend::scripted;
  manifest_.scriptedName = name_;
  manifest_.metadata = spec.metadata;
  auto functions = spec.functions;
  // Without explicit functions, the top-level inputs and outputs form a single function named
  // "main"; when functions are given, the top-level lists are ignored.
  if (functions.empty()) functions.push_back({"main", spec.inputs, spec.outputs});
  for (const auto& f : functions) {
    platform::BundleManifest::Function mf{f.name, "-", {}, {}};
    for (const auto& i : f.inputs) mf.inputs.push_back(describe(i));
    for (const auto& o : f.outputs) mf.outputs.push_back(describe(o));
    manifest_.functions.push_back(std::move(mf));
  }
  // With no default named, the first function is the default, for instance "main" in the
  // single-function case.
  manifest_.defaultFunction = spec.defaultFunction.empty() ? functions.front().name : spec.defaultFunction;
  // Each state's output name is its input name with "_out" appended.
  for (const auto& s : spec.states) manifest_.states.push_back({describe(s), s.name + "_out"});
  // Round-trip through the parser so a spec the loader would refuse fails here, clearly.
  manifest_ = platform::BundleManifest::parse(manifest_.serialize());
  // A copy of the shared pointer, so the registered lambda keeps its own reference to the counter
  // rather than going through this object.
  auto calls = calls_;
  platform::ScriptedModelRegistry::add(name_, [calls, fn = std::move(function)](const platform::ScriptedCall& call) {
    ++*calls;
    return fn(call);
  });
  // Written after registration, so the manifest on disk names a function that is already
  // registered.
  writeBundle(bundle_);
}

// Only unregisters the name; the bundle folder stays on disk.
ScriptedModel::~ScriptedModel() { platform::ScriptedModelRegistry::remove(name_); }

void ScriptedModel::writeBundle(const std::filesystem::path& bundle) const {
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / platform::BundleManifest::compiledFileName) << manifest_.serialize();
}

std::shared_ptr<platform::Model> ScriptedModel::load(const platform::ModelConfiguration& configuration) const {
  return platform::Model::load(bundle_, configuration);
}

std::unique_ptr<ScriptedModel> passThroughModel(const std::filesystem::path& bundle) {
  constexpr auto F32 = platform::MultiArrayDataType::Float32;
  return std::make_unique<ScriptedModel>(bundle, ScriptedModelSpec{.inputs = {{"x", F32, "1"}}, .outputs = {{"y", F32, "1"}}},
                                         [](const platform::ScriptedCall& call) {
                                           return ScriptedModel::Outputs{{"y", call.inputs.at("x")}};
                                         });
}

platform::MultiArray arrayOf(const std::vector<int64_t>& shape, const std::vector<float>& values,
                             platform::MultiArrayDataType type) {
  platform::MultiArray a(shape, type);
  // A size mismatch fails the test but still returns an array with only the overlap filled: shape
  // {2,2} with three values leaves the last element unset.
  EXPECT_EQ(static_cast<int64_t>(values.size()), a.count()) << "arrayOf: value count differs from the shape";
  for (int64_t i = 0; i < a.count() && i < static_cast<int64_t>(values.size()); ++i) a.setValue(i, values[i]);
  return a;
}

platform::DictionaryFeatureProvider features(const std::map<std::string, platform::MultiArray>& arrays) {
  platform::DictionaryFeatureProvider p;
  for (const auto& [k, v] : arrays) p.set(k, v);
  return p;
}

std::vector<float> floatsOf(const platform::FeatureProvider& provider, const std::string& name) {
  auto v = provider.featureValue(name);
  EXPECT_TRUE(v && v->multiArrayValue()) << "no multi-array output '" << name << "'";
  // After the failed expectation it returns an empty vector, so the caller goes on without reading
  // through a missing value.
  if (!v || !v->multiArrayValue()) return {};
  return v->multiArrayValue()->toFloats();
}

std::filesystem::path neuralTestDataDir() { return testDataDir() / "neural"; }

}  // namespace parlune::testing
