#include "Platform/NeuralRuntime/OnnxBackend.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <thread>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"

namespace platform {

namespace {

constexpr std::size_t maxNetworkBytes = std::size_t{2} << 30;  // protobuf's own limit

std::optional<MultiArrayDataType> fromOnnx(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return MultiArrayDataType::Float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return MultiArrayDataType::Float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return MultiArrayDataType::Float64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return MultiArrayDataType::Int32;
    default: return std::nullopt;
  }
}

ONNXTensorElementDataType toOnnx(MultiArrayDataType t) {
  switch (t) {
    case MultiArrayDataType::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case MultiArrayDataType::Float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case MultiArrayDataType::Float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
    case MultiArrayDataType::Int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Every shape the constraint allows has `dim` at axis i (a network's fixed dimension).
bool constraintFixes(const ShapeConstraint& c, std::size_t i, int64_t dim) {
  switch (c.kind) {
    case ShapeConstraint::Kind::fixed: return c.shape[i] == dim;
    case ShapeConstraint::Kind::enumerated:
      return std::all_of(c.enumeratedShapes.begin(), c.enumeratedShapes.end(),
                         [&](const auto& s) { return s[i] == dim; });
    case ShapeConstraint::Kind::range:
      return c.sizeRanges[i].lower == dim && c.sizeRanges[i].upper == dim;
  }
  return false;
}

void checkAgainstNetwork(const FeatureDescription& f, const Ort::TypeInfo& info, const char* what) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    throw ModelError(ModelError::Code::corruptBundle, std::string(what) + " '" + f.name + "' is not a tensor");
  }
  auto tensor = info.GetTensorTypeAndShapeInfo();
  auto type = fromOnnx(tensor.GetElementType());
  if (!type || *type != f.multiArrayConstraint.dataType) {
    throw ModelError(ModelError::Code::corruptBundle,
                     std::string(what) + " '" + f.name + "' has another data type in the network");
  }
  const auto dims = tensor.GetShape();
  const auto& c = f.multiArrayConstraint.shapeConstraint;
  if (dims.size() != c.rank()) {
    throw ModelError(ModelError::Code::corruptBundle, std::string(what) + " '" + f.name + "' has another rank in the network");
  }
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] > 0 && !constraintFixes(c, i, dims[i])) {
      throw ModelError(ModelError::Code::corruptBundle,
                       std::string(what) + " '" + f.name + "' disagrees with the network's dimension " + std::to_string(i));
    }
  }
}

class OnnxBackend final : public ModelBackend {
 public:
  OnnxBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
              const BundleManifest::Function& function)
      : memory_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU)) {
    const std::string bytes = readBundleFile(bundle, function.file, maxNetworkBytes, ModelError::Code::corruptBundle);
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(OrtSessionSettings::intraOpThreads());
    options.SetInterOpNumThreads(1);
    // No busy-waiting worker threads between predictions: the machine is shared.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    try {
      session_ = std::make_unique<Ort::Session>(ortEnvironment(), bytes.data(), bytes.size(), options);
    } catch (const Ort::Exception& e) {
      throw ModelError(ModelError::Code::corruptBundle, "network '" + function.file + "': " + e.what());
    }

    Ort::AllocatorWithDefaultOptions alloc;
    std::map<std::string, std::size_t> networkInputs, networkOutputs;
    for (std::size_t i = 0; i < session_->GetInputCount(); ++i) {
      networkInputs[session_->GetInputNameAllocated(i, alloc).get()] = i;
    }
    for (std::size_t i = 0; i < session_->GetOutputCount(); ++i) {
      networkOutputs[session_->GetOutputNameAllocated(i, alloc).get()] = i;
    }
    auto bindInput = [&](const FeatureDescription& f, bool isState) {
      auto it = networkInputs.find(f.name);
      if (it == networkInputs.end()) {
        throw ModelError(ModelError::Code::corruptBundle, "network has no input '" + f.name + "'");
      }
      checkAgainstNetwork(f, session_->GetInputTypeInfo(it->second), "input");
      inputs_.push_back({f.name, f.multiArrayConstraint.dataType, isState});
      networkInputs.erase(it);
    };
    auto bindOutput = [&](const FeatureDescription& f, const std::string& networkName, const std::string& stateName) {
      auto it = networkOutputs.find(networkName);
      if (it == networkOutputs.end()) {
        throw ModelError(ModelError::Code::corruptBundle, "network has no output '" + networkName + "'");
      }
      checkAgainstNetwork(f, session_->GetOutputTypeInfo(it->second), "output");
      outputs_.push_back({networkName, stateName});
    };
    for (const auto& f : function.inputs) bindInput(f, false);
    for (const auto& s : manifest.states) bindInput(s.description, true);
    if (!networkInputs.empty()) {
      throw ModelError(ModelError::Code::corruptBundle,
                       "network input '" + networkInputs.begin()->first + "' is not declared");
    }
    for (const auto& f : function.outputs) bindOutput(f, f.name, {});
    for (const auto& s : manifest.states) {
      FeatureDescription update = s.description;
      update.name = s.updateOutput;
      bindOutput(update, s.updateOutput, s.description.name);
    }
    for (const auto& i : inputs_) inputNames_.push_back(i.name.c_str());
    for (const auto& o : outputs_) outputNames_.push_back(o.networkName.c_str());
    hasStates_ = !manifest.states.empty();
  }

  std::map<std::string, MultiArray> predict(const std::map<std::string, MultiArray>& inputs,
                                            std::map<std::string, MultiArray>* state) const override {
    std::vector<Ort::Value> values;
    std::vector<MultiArray> keep;  // contiguous copies made for strided inputs
    values.reserve(inputs_.size());
    keep.reserve(inputs_.size());
    for (const auto& in : inputs_) {
      const MultiArray* array = nullptr;
      if (in.isState) {
        if (!state) throw ModelError(ModelError::Code::invalidState, "the model is stateful: predict with a state");
        array = &state->at(in.name);
      } else {
        array = &inputs.at(in.name);
      }
      if (!array->isContiguous()) {
        keep.push_back(array->contiguousCopy());
        array = &keep.back();
      }
      const auto& shape = array->shape();
      values.push_back(Ort::Value::CreateTensor(memory_, array->dataPointer(),
                                                static_cast<std::size_t>(array->count()) * elementSize(in.type),
                                                shape.data(), shape.size(), toOnnx(in.type)));
    }
    std::vector<Ort::Value> results;
    try {
      results = session_->Run(Ort::RunOptions{nullptr}, inputNames_.data(), values.data(), values.size(),
                              outputNames_.data(), outputNames_.size());
    } catch (const Ort::Exception& e) {
      throw ModelError(ModelError::Code::predictionFailed, e.what());
    }
    std::map<std::string, MultiArray> out;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      auto holder = std::make_shared<Ort::Value>(std::move(results[i]));
      if (!holder->IsTensor()) {
        throw ModelError(ModelError::Code::invalidOutput, "output '" + outputs_[i].networkName + "' is not a tensor");
      }
      auto info = holder->GetTensorTypeAndShapeInfo();
      auto type = fromOnnx(info.GetElementType());
      if (!type) throw ModelError(ModelError::Code::invalidOutput, "output '" + outputs_[i].networkName + "' has an unsupported type");
      auto shape = info.GetShape();
      const std::size_t bytes = info.GetElementCount() * elementSize(*type);
      // The array keeps the runtime's tensor alive: no copy of the result.
      auto array = MultiArray::wrap(holder->GetTensorMutableRawData(), bytes, shape, *type,
                                    MultiArray::contiguousStrides(shape), [holder](void*) mutable { holder.reset(); });
      if (!outputs_[i].stateName.empty()) {
        auto& buffer = state->at(outputs_[i].stateName);
        if (array.shape() != buffer.shape() || array.dataType() != buffer.dataType()) {
          throw ModelError(ModelError::Code::invalidOutput,
                           "state '" + outputs_[i].stateName + "' came back with shape " + shapeText(array.shape()));
        }
        buffer.copyElementsFrom(array);
      } else {
        out.emplace(outputs_[i].networkName, std::move(array));
      }
    }
    return out;
  }

 private:
  struct Input {
    std::string name;
    MultiArrayDataType type;
    bool isState;
  };
  struct Output {
    std::string networkName;
    std::string stateName;  // set for a state's update
  };
  Ort::MemoryInfo memory_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
  std::vector<const char*> inputNames_;
  std::vector<const char*> outputNames_;
  bool hasStates_ = false;
};

}  // namespace

int OrtSessionSettings::intraOpThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

std::unique_ptr<ModelBackend> makeOnnxBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
                                              const BundleManifest::Function& function) {
  return std::make_unique<OnnxBackend>(bundle, manifest, function);
}

}  // namespace platform
