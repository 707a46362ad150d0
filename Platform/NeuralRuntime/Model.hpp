#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Platform/NeuralRuntime/ModelDescription.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

class ModelBackend;
struct StateBuffers;

struct PredictionOptions {
  // Preallocated arrays for outputs, by output name. A backed output is written into its
  // array (which may alias an input) and handed back as that same array.
  std::map<std::string, MultiArray> outputBackings;
};

// The buffers a stateful model keeps between predictions. One state may be used by every
// function of a multi-function bundle; predictions with one state run one at a time.
class ModelState {
 public:
  std::vector<std::string> stateNames() const;
  ModelState();
  ~ModelState();
  // The live buffer of a state: reading or writing it reads or writes the state, for as long
  // as the handle is kept. Predictions advance a state without copying it while no handle
  // of its buffer is held, so take the handle when needed rather than keeping it.
  // Throws ModelError::invalidState for an unknown name.
  MultiArray stateBuffer(const std::string& name) const;

 private:
  friend class Model;
  std::vector<FeatureDescription> descriptions_;
  std::unique_ptr<StateBuffers> buffers_;
  mutable std::mutex mutex_;
};

// A loaded function of a model bundle. Immutable once loaded: predictions may run
// concurrently from any thread.
class Model {
 public:
  // Loads a compiled bundle (`Name.mlmodelc`). Throws ModelError: bundleNotFound,
  // corruptBundle, functionNotFound, transientFailure or cancelled.
  static std::shared_ptr<Model> load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {},
                                     std::stop_token stop = {});

  // Compiles a package folder (`Name.mlpackage`) into `Name.mlmodelc` inside a new
  // temporary folder, and returns the compiled bundle's path. The caller moves it.
  static std::filesystem::path compileModel(const std::filesystem::path& package, std::stop_token stop = {});

  ~Model();
  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }

  DictionaryFeatureProvider prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
  DictionaryFeatureProvider prediction(const FeatureProvider& input, ModelState& state,
                                       const PredictionOptions& options = {}) const;

  // Fresh, zero-filled buffers for every state of the bundle.
  std::shared_ptr<ModelState> makeState() const;

 private:
  Model() = default;
  DictionaryFeatureProvider predictImpl(const FeatureProvider& input, StateBuffers* state,
                                        const PredictionOptions& options) const;

  ModelDescription description_;
  ModelConfiguration configuration_;
  std::unique_ptr<ModelBackend> backend_;
};

}  // namespace platform
