/*
 * Loads one function of a model bundle as a Model, turns a package folder into a compiled bundle
 * inside a new temporary folder, and runs predictions. Loading reads the compiled manifest, picks
 * the configured or default function, copies its features and the bundle's states into the
 * description, and then builds a backend: a registered scripted function or an ONNX session. A
 * prediction checks each input and converts its data type where needed, checks the output
 * backings, calls the backend, and checks every output before writing any of them into a backing.
 * Stateful predictions go through a ModelState, whose mutex runs them one at a time and whose
 * buffers the backend advances.
 */
#include "Platform/NeuralRuntime/Model.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <span>
#include <typeinfo>

#include "Platform/NeuralRuntime/ModelBackend.hpp"
#include "Platform/NeuralRuntime/ModelBundle.hpp"
#include "Platform/NeuralRuntime/OnnxBackend.hpp"
#include "Platform/NeuralRuntime/ScriptedBackend.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace platform {

namespace {

// Adapts a function from the scripted registry to the backend interface: inputs are passed by
// name, state as its live buffers, and outputs are looked up by their declared names.
class ScriptedBackend final : public ModelBackend {
 public:
  ScriptedBackend(std::shared_ptr<const ScriptedFunction> fn, const BundleManifest::Function& function)
      : fn_(std::move(fn)), function_(function) {}

  void predict(std::span<const MultiArray* const> inputs, std::span<const MultiArray* const>,
               StateBuffers* state, std::span<std::optional<MultiArray>> outputs) const override {
    std::map<std::string, MultiArray> named;
    // Inputs arrive in declared order, so the i-th pointer belongs to the manifest's i-th input
    // name.
    for (std::size_t i = 0; i < inputs.size(); ++i) named.emplace(function_.inputs[i].name, *inputs[i]);
    std::map<std::string, MultiArray> produced;
    try {
      // The function sees only the live buffers, never the spares; it gets null when no state is
      // passed.
      produced = (*fn_)(ScriptedCall{function_.name, named, state ? &state->live : nullptr});
    } catch (const ModelError&) {
      // A ModelError passes through so that its code is kept; any other standard exception becomes
      // predictionFailed with its message.
      throw;
    } catch (const std::exception& e) {
      throw ModelError(ModelError::Code::predictionFailed, e.what());
    }
    // Entries the function returns beyond the declared outputs are ignored; a missing declared
    // output fails the whole call.
    for (std::size_t i = 0; i < function_.outputs.size(); ++i) {
      auto it = produced.find(function_.outputs[i].name);
      if (it == produced.end()) {
        throw ModelError(ModelError::Code::invalidOutput, "no output '" + function_.outputs[i].name + "'");
      }
      outputs[i] = std::move(it->second);
    }
  }

 private:
  std::shared_ptr<const ScriptedFunction> fn_;
  BundleManifest::Function function_;
};

// Cancellation is noticed only where this is called, so the work between two checks runs to its
// end.
void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ModelError(ModelError::Code::cancelled, {});
}

// A scripted manifest needs a name that is registered in-process. Every other bundle gets an ONNX
// backend with at least one intra-op thread: a configured 0 or a negative value becomes 1, and
// without a configured value the session setting is used, also raised to at least 1.
std::unique_ptr<ModelBackend> makeBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
                                          const BundleManifest::Function& function,
                                          const ModelConfiguration& configuration) {
  if (manifest.backend == BundleManifest::Backend::scripted) {
    auto fn = ScriptedModelRegistry::find(manifest.scriptedName);
    if (!fn) {
      throw ModelError(ModelError::Code::corruptBundle, "no scripted model registered as '" + manifest.scriptedName + "'");
    }
    return std::make_unique<ScriptedBackend>(std::move(fn), function);
  }
  return makeOnnxBackend(bundle, manifest, function,
                         std::max(1, configuration.intraOpThreads.value_or(OrtSessionSettings::intraOpThreads())));
}

// Text for error messages; enumerated and range constraints are summarised rather than listed.
std::string describeShape(const ShapeConstraint& c) {
  if (c.kind == ShapeConstraint::Kind::fixed) return shapeText(c.shape);
  if (c.kind == ShapeConstraint::Kind::enumerated) return "one of " + std::to_string(c.enumeratedShapes.size()) + " shapes";
  return "a shape within its ranges";
}

}  // namespace

std::vector<std::string> ModelState::stateNames() const {
  std::vector<std::string> names;
  for (const auto& d : descriptions_) names.push_back(d.name);
  return names;
}

// The buffers are made here, so buffers_ is non-null for the whole life of a state.
ModelState::ModelState() : buffers_(std::make_unique<StateBuffers>()) {}
ModelState::~ModelState() = default;

MultiArray ModelState::stateBuffer(const std::string& name) const {
  // Not while a prediction may be swapping the buffers.
  std::lock_guard lock(mutex_);
  // Holds the lock for the lookup, so the handle is taken while no prediction holds the state.
  auto it = buffers_->live.find(name);
  if (it == buffers_->live.end()) throw ModelError(ModelError::Code::invalidState, "no state named '" + name + "'");
  return it->second;
}

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration,
                                   std::stop_token stop) {
  checkStop(stop);
  // A compiled bundle is read through compiledFileName; compileModel reads the package file name
  // instead.
  const auto manifest = BundleManifest::read(bundle, BundleManifest::compiledFileName);
  // With no configured function name, this uses the default function, which parse always fills in.
  const std::string functionName = configuration.functionName.value_or(manifest.defaultFunction);
  const auto* function = manifest.function(functionName);
  if (!function) throw ModelError(ModelError::Code::functionNotFound, functionName);
  checkStop(stop);

  // Built with new because the constructor is private and make_shared cannot reach it.
  std::shared_ptr<Model> model(new Model());
  model->configuration_ = configuration;
  auto& d = model->description_;
  d.inputs = function->inputs;
  d.outputs = function->outputs;
  // States belong to the whole bundle, so models loaded for different functions get the same state
  // descriptions, and a ModelState made by one passes the check in the other's stateful
  // prediction.
  for (const auto& s : manifest.states) d.states.push_back(s.description);
  d.metadata = manifest.metadata;
  for (const auto& f : manifest.functions) d.functionNames.push_back(f.name);
  d.functionName = function->name;
  // The backend is built last; if it throws, the half-built model is released and no model is
  // returned.
  model->backend_ = makeBackend(bundle, manifest, *function, configuration);
  // A cancellation that arrives while the backend is being built still discards the finished
  // model.
  checkStop(stop);
  return model;
}

std::filesystem::path Model::compileModel(const std::filesystem::path& package, std::stop_token stop) {
  checkStop(stop);
  const auto manifest = BundleManifest::read(package, BundleManifest::packageFileName);
  // Every function must load before anything is written.
  for (const auto& f : manifest.functions) {
    checkStop(stop);
    (void)makeBackend(package, manifest, f, {});
  }
  // Stem example: "Models/Voice.mlpackage" gives "Voice"; "Voice.mlpackage/" has an empty
  // filename, so the parent path's filename "Voice.mlpackage" is used, which also becomes "Voice".
  std::string stem = package.filename().string();
  if (stem.empty()) stem = package.parent_path().filename().string();
  // dot > 0 keeps a name that has only a leading dot, such as ".pkg", whole instead of cutting it
  // to nothing.
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  if (stem.empty()) stem = "model";

  std::error_code ec;
  // mkdtemp replaces the X's of the template in place, which is why the string's own buffer is
  // passed.
  auto tmpl = (std::filesystem::temp_directory_path(ec) / "sonalith-compiled-XXXXXX").string();
  // A failed temp_directory_path and a failed mkdtemp both end as compilationFailed.
  if (ec || ::mkdtemp(tmpl.data()) == nullptr) {
    throw ModelError(ModelError::Code::compilationFailed, "cannot create a temporary folder");
  }
  const std::filesystem::path root(tmpl);
  const auto out = root / (stem + ".mlmodelc");
  try {
    std::filesystem::create_directory(out);
    for (const auto& f : manifest.functions) {
      checkStop(stop);
      // "-" marks a function with no network file, so nothing is copied for it.
      if (f.file == "-") continue;
      // Network files go through readBundleFile, so the same checks apply: no symbolic links,
      // regular files only, and a size cap of 2 << 30 bytes.
      const std::string bytes = readBundleFile(package, f.file, std::size_t{2} << 30);
      std::ofstream file(out / f.file, std::ios::binary);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file.flush()) throw ModelError(ModelError::Code::compilationFailed, "cannot write " + f.file);
    }
    // The manifest is written after the network files and is rebuilt from the parsed form, so the
    // compiled bundle holds the package's entries under compiledFileName, without its comments.
    std::ofstream file(out / BundleManifest::compiledFileName, std::ios::binary);
    file << manifest.serialize();
    if (!file.flush()) throw ModelError(ModelError::Code::compilationFailed, "cannot write the manifest");
  } catch (...) {
    std::filesystem::remove_all(root, ec);
    throw;
  }
  return out;
}

std::shared_ptr<ModelState> Model::makeState() const {
  auto state = std::make_shared<ModelState>();
  state->descriptions_ = description_.states;
  for (const auto& s : description_.states) {
    // parse accepts only fixed shapes for states, so the constraint's shape is the buffer's shape.
    state->buffers_->live.emplace(s.name, MultiArray(s.multiArrayConstraint.shapeConstraint.shape, s.multiArrayConstraint.dataType));
  }
  return state;
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
  // A stateful model needs the overload that takes a ModelState; stateless models go on with no
  // buffers.
  if (!description_.states.empty()) {
    throw ModelError(ModelError::Code::invalidState, "the model is stateful: predict with a state");
  }
  return predictImpl(input, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& input, ModelState& state,
                                            const PredictionOptions& options) const {
  // The full descriptions are compared (names, types, shapes), not just the names, so a state
  // passes only if it matches exactly.
  if (state.descriptions_ != description_.states) {
    throw ModelError(ModelError::Code::invalidState, "the state was made by a model with other states");
  }
  // The lock is held for the whole prediction, which also keeps stateBuffer callers out until the
  // state has been advanced.
  std::lock_guard lock(state.mutex_);
  // A stateless model can be called with a state object; the backend then gets null.
  return predictImpl(input, description_.states.empty() ? nullptr : state.buffers_.get(), options);
}

// Stack room for the usual handful of features, a heap vector beyond it. Only the n slots
// in use are constructed: a prediction pays for the features it has, not for the room.
template <class T, std::size_t N = 8>
class Slots {
 public:
  // On the heap path the vector value-constructs all n elements; on the inline path only the first
  // n slots of raw storage are constructed.
  explicit Slots(std::size_t n) : n_(n) {
    if (n > N) {
      heap_.resize(n);
      data_ = heap_.data();
    } else {
      data_ = reinterpret_cast<T*>(inline_);
      std::uninitialized_value_construct_n(data_, n);
    }
  }
  // Only inline elements are destroyed by hand; on the heap path the vector destroys its own.
  ~Slots() {
    if (n_ <= N) std::destroy_n(data_, n_);
  }
  // Copying is deleted because data_ may point into this object's own inline storage.
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }
  std::span<T> span() { return {data_, n_}; }

 private:
  std::size_t n_;
  T* data_;
  alignas(T) unsigned char inline_[N * sizeof(T)];
  std::vector<T> heap_;
};

DictionaryFeatureProvider Model::predictImpl(const FeatureProvider& input, StateBuffers* state,
                                             const PredictionOptions& options) const {
  // The whole call is timed as modelCall; the conversions and copies below are timed separately as
  // copy.
  const StageScope timed(Stage::modelCall);
  const std::size_t inputCount = description_.inputs.size();
  const std::size_t outputCount = description_.outputs.size();
  // A plain dictionary is read in place; other providers hand over copies of their values.
  const auto* dictionary = typeid(input) == typeid(DictionaryFeatureProvider)
                               ? &static_cast<const DictionaryFeatureProvider&>(input).dictionary()
                               : nullptr;
  // Each slot owns a provider's copy or a converted array, so the pointer in inputs[i] stays valid
  // until the backend returns.
  Slots<std::optional<FeatureValue>> values(inputCount);  // provider copies and converted inputs
  Slots<const MultiArray*> inputs(inputCount);
  for (std::size_t i = 0; i < inputCount; ++i) {
    const auto& f = description_.inputs[i];
    const FeatureValue* value = nullptr;
    if (dictionary) {
      auto it = dictionary->find(f.name);
      if (it != dictionary->end()) value = &it->second;
    } else if ((values[i] = input.featureValue(f.name))) {
      value = &*values[i];
    }
    if (!value) throw ModelError(ModelError::Code::invalidInput, "missing input '" + f.name + "'");
    const MultiArray* array = value->multiArrayValue();
    if (!array) throw ModelError(ModelError::Code::invalidInput, "input '" + f.name + "' is not a multi-array");
    const auto& c = f.multiArrayConstraint;
    // The shape is checked before any conversion, so a wrong shape is reported without converting.
    if (!c.shapeConstraint.allows(array->shape())) {
      throw ModelError(ModelError::Code::invalidInput, "input '" + f.name + "' has shape " + shapeText(array->shape()) +
                                                           ", expected " + describeShape(c.shapeConstraint));
    }
    if (array->dataType() != c.dataType) {
      const StageScope copying(Stage::copy);
      // The converted array replaces the provider's copy in the same slot, and the pointer is
      // taken again after the assignment.
      values[i] = FeatureValue(array->converted(c.dataType));
      array = values[i]->multiArrayValue();
    }
    inputs[i] = array;
  }

  // With no backings the span is empty; otherwise there is one slot per output, and outputs
  // without a backing stay null.
  Slots<const MultiArray*> backings(options.outputBackings.empty() ? 0 : outputCount);
  for (const auto& [name, backing] : options.outputBackings) {
    std::size_t index = 0;
    while (index < outputCount && description_.outputs[index].name != name) ++index;
    if (index == outputCount) throw ModelError(ModelError::Code::invalidOutputBacking, "no output named '" + name + "'");
    const auto& c = description_.outputs[index].multiArrayConstraint;
    if (backing.dataType() != c.dataType) {
      throw ModelError(ModelError::Code::invalidOutputBacking, "backing of '" + name + "' has another data type");
    }
    // Refused before running, so that a bad backing never leaves a state half advanced.
    if (!c.shapeConstraint.allows(backing.shape())) {
      throw ModelError(ModelError::Code::invalidOutputBacking,
                       "backing of '" + name + "' has shape " + shapeText(backing.shape()) + ", which the output never has");
    }
    backings[index] = &backing;
  }
  // Tells later code whether the backings span has any slots; indexing it is valid only when this
  // is true.
  const bool backed = !options.outputBackings.empty();

  // All slots start empty; the backend fills them in declared order.
  Slots<std::optional<MultiArray>> produced(outputCount);
  backend_->predict(inputs.span(), backings.span(), state, produced.span());

  // Every output is checked before any backing is written, so that a bad output leaves an
  // aliased state as it was rather than half advanced.
  for (std::size_t i = 0; i < description_.outputs.size(); ++i) {
    const auto& f = description_.outputs[i];
    if (!produced[i]) throw ModelError(ModelError::Code::invalidOutput, "no output '" + f.name + "'");
    const MultiArray& array = *produced[i];
    const auto& c = f.multiArrayConstraint;
    if (array.dataType() != c.dataType || !c.shapeConstraint.allows(array.shape())) {
      throw ModelError(ModelError::Code::invalidOutput, "output '" + f.name + "' came back as " +
                                                            std::string(dataTypeName(array.dataType())) + " " +
                                                            shapeText(array.shape()) + ", declared " +
                                                            describeShape(c.shapeConstraint));
    }
    // The earlier check only asked whether the output can ever have the backing's shape; this one
    // compares it with the actual output. For example, with a "1..4x3" output, a 4x3 backing
    // passes the first check but fails here when the output comes back as 2x3.
    if (backed && backings[i] && backings[i]->shape() != array.shape()) {
      throw ModelError(ModelError::Code::invalidOutputBacking, "backing of '" + f.name + "' has shape " +
                                                                   shapeText(backings[i]->shape()) + ", output is " +
                                                                   shapeText(array.shape()));
    }
  }
  DictionaryFeatureProvider result;
  for (std::size_t i = 0; i < description_.outputs.size(); ++i) {
    const auto& f = description_.outputs[i];
    MultiArray& array = *produced[i];
    if (!backed || !backings[i]) {
      result.set(f.name, std::move(array));
      continue;
    }
    // The result holds the backing array itself, so the caller gets back the array it passed in.
    MultiArray target = *backings[i];
    // If the backend wrote straight into the backing, the copy is skipped.
    if (!target.isSameArray(array)) {
      const StageScope copying(Stage::copy);
      target.copyElementsFrom(array);
    }
    result.set(f.name, target);
  }
  return result;
}

}  // namespace platform
