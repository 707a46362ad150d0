#include "Platform/NeuralRuntime/OnnxBackend.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <thread>

#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Platform/NeuralRuntime/OrtEnvironment.hpp"
#include "Platform/NeuralRuntime/StageTimer.hpp"

namespace platform {

namespace {

constexpr std::size_t maxNetworkBytes = std::size_t{2} << 30;  // protobuf's own limit
constexpr std::size_t maxPreallocatedBytes = std::size_t{4} << 20;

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

// The runtime's record of a tensor over a slot's last array, kept for the next prediction over
// the same memory and layout (a loop feeding the same arrays, a result in memory the thread
// kept): making and releasing it costs more than the layer may add to a tiny network's run. A
// prediction holds the record for the time of its run, so concurrent ones never share one.
class TensorSlot {
 public:
  struct Entry {
    OrtValue* value = nullptr;
    const void* data = nullptr;
    MultiArrayDataType type{};
    std::vector<int64_t> shape;
    bool describes(const MultiArray& array) const {
      return value && data == array.dataPointer() && type == array.dataType() && shape == array.shape();
    }
  };
  TensorSlot() = default;
  ~TensorSlot() { destroy(entry_.exchange(nullptr)); }
  TensorSlot(const TensorSlot&) = delete;
  TensorSlot& operator=(const TensorSlot&) = delete;
  Entry* take() { return entry_.exchange(nullptr, std::memory_order_acquire); }
  // Kept for the next prediction, unless another one has handed its record back first.
  void put(Entry* e) {
    Entry* expected = nullptr;
    if (!entry_.compare_exchange_strong(expected, e, std::memory_order_release, std::memory_order_relaxed)) destroy(e);
  }
  static void destroy(Entry* e) {
    if (!e) return;
    if (e->value) Ort::GetApi().ReleaseValue(e->value);
    delete e;
  }

 private:
  std::atomic<Entry*> entry_{nullptr};
};

// OrtValue pointers on the stack for the usual handful of features, released (or handed back to
// their slots) on the way out.
class ValueList {
 public:
  ValueList(std::size_t n, TensorSlot* slots) : n_(n), slots_(slots) {
    if (n_ > inlineCount) {
      heap_.resize(n_, nullptr);
      heapPreset_.resize(n_, 0);
      heapEntries_.resize(n_, nullptr);
    }
  }
  ~ValueList() {
    for (std::size_t i = 0; i < n_; ++i) {
      if (TensorSlot::Entry* e = entries()[i]) {
        slots_[i].put(e);
      } else if (data()[i]) {
        Ort::GetApi().ReleaseValue(data()[i]);
      }
    }
  }
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;
  OrtValue** data() { return n_ > inlineCount ? heap_.data() : inline_.data(); }
  OrtValue*& operator[](std::size_t i) { return data()[i]; }
  std::size_t size() const { return n_; }
  // Whether slot i was set before the run, i.e. wraps caller memory.
  bool wraps(std::size_t i) const { return n_ > inlineCount ? heapPreset_[i] != 0 : inlinePreset_[i]; }
  void markPreset(std::size_t i) {
    if (n_ > inlineCount) {
      heapPreset_[i] = 1;
    } else {
      inlinePreset_[i] = true;
    }
  }
  OrtValue* release(std::size_t i) { return std::exchange(data()[i], nullptr); }
  // Value i is a tensor over `array` from slot i's record, made anew unless it describes `array`.
  void setOver(std::size_t i, const MultiArray& array, OrtValue* (*make)(const OrtMemoryInfo*, const MultiArray&),
               const OrtMemoryInfo* memory) {
    TensorSlot::Entry* e = slots_[i].take();
    if (!e || !e->describes(array)) {
      if (!e) e = new TensorSlot::Entry;
      try {
        if (e->value) Ort::GetApi().ReleaseValue(std::exchange(e->value, nullptr));
        e->shape = array.shape();
        e->value = make(memory, array);
      } catch (...) {
        TensorSlot::destroy(e);
        throw;
      }
      e->data = array.dataPointer();
      e->type = array.dataType();
    }
    entries()[i] = e;
    data()[i] = e->value;
  }

 private:
  TensorSlot::Entry** entries() { return n_ > inlineCount ? heapEntries_.data() : inlineEntries_.data(); }

  static constexpr std::size_t inlineCount = 8;
  std::size_t n_;
  TensorSlot* slots_;
  std::array<OrtValue*, inlineCount> inline_{};
  std::vector<OrtValue*> heap_;
  std::array<bool, inlineCount> inlinePreset_{};
  std::vector<char> heapPreset_;
  std::array<TensorSlot::Entry*, inlineCount> inlineEntries_{};
  std::vector<TensorSlot::Entry*> heapEntries_;
};

void check(OrtStatus* status, ModelError::Code code) {
  if (!status) return;
  const OrtApi& api = Ort::GetApi();
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  throw ModelError(code, message);
}

class OnnxBackend final : public ModelBackend {
 public:
  OnnxBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
              const BundleManifest::Function& function, int intraOpThreads)
      : memory_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU)) {
    const std::string bytes = readBundleFile(bundle, function.file, maxNetworkBytes, ModelError::Code::corruptBundle);
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(intraOpThreads);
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
      const auto info = session_->GetOutputTypeInfo(it->second);
      checkAgainstNetwork(f, info, "output");
      const auto& c = f.multiArrayConstraint.shapeConstraint;
      std::optional<std::vector<int64_t>> fixed;
      if (c.kind == ShapeConstraint::Kind::fixed) fixed = c.shape;
      // A small output of one shape in the network too is run into memory of the layer's: the
      // thread keeps that memory between predictions, where the runtime's own output would cost
      // an allocation and a tensor record more. Large outputs stay in the runtime's arena.
      bool preallocate = false;
      if (fixed && stateName.empty() && info.GetTensorTypeAndShapeInfo().GetShape() == *fixed) {
        std::size_t bytes = elementSize(f.multiArrayConstraint.dataType);
        bool fits = true;
        for (auto d : *fixed) fits = fits && !__builtin_mul_overflow(bytes, static_cast<std::size_t>(d), &bytes);
        preallocate = fits && bytes <= maxPreallocatedBytes;
      }
      outputs_.push_back({networkName, stateName, fixed, f.multiArrayConstraint.dataType, preallocate});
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
    inputSlots_ = std::make_unique<TensorSlot[]>(inputs_.size());
    outputSlots_ = std::make_unique<TensorSlot[]>(outputs_.size());
  }

  void predict(std::span<const MultiArray* const> inputs, std::span<const MultiArray* const> backings,
               StateBuffers* state, std::span<std::optional<MultiArray>> results) const override {
    const OrtApi& api = Ort::GetApi();
    // The C interface, with the values on the stack: the C++ wrapper's vectors cost more
    // than the layer may add to a tiny network's run.
    ValueList in(inputs_.size(), inputSlots_.get()), out(outputs_.size(), outputSlots_.get());
    std::vector<MultiArray> keep;  // contiguous copies of strided inputs
    std::size_t declared = 0;
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      const MultiArray* array;
      if (inputs_[i].isState) {
        if (!state) throw ModelError(ModelError::Code::invalidState, "the model is stateful: predict with a state");
        array = &state->live.at(inputs_[i].name);
      } else {
        array = inputs[declared++];
      }
      if (!array->isContiguous()) {
        const StageScope copying(Stage::copy);
        if (keep.empty()) keep.reserve(inputs_.size());
        keep.push_back(array->contiguousCopy());
        array = &keep.back();
      }
      if (inputs_[i].isState) {
        in[i] = tensorOver(memory_, *array);  // live and spare alternate: a record would not be met again
      } else {
        in.setOver(i, *array, tensorOver, memory_);
      }
    }
    for (std::size_t i = 0; i < backings.size() && i < outputs_.size(); ++i) {
      const MultiArray* b = backings[i];
      // Straight into the backing when the runtime can: contiguous, of the one shape the
      // output has, and not memory that an input is read from.
      if (b && b->isContiguous() && outputs_[i].fixedShape && b->shape() == *outputs_[i].fixedShape &&
          !aliasesAny(*b, inputs, state)) {
        out.setOver(i, *b, tensorOver, memory_);
        out.markPreset(i);
      }
    }
    // A state's update goes into its spare, which then takes the live buffer's place: no
    // copy per step, however large the state. The live buffer is only read during the run,
    // so a failed run leaves the state as it was.
    std::size_t next = 0;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const auto& o = outputs_[i];
      if (!o.stateName.empty()) {
        out[i] = tensorOver(memory_, spareOf(*state, o.stateName));
        out.markPreset(i);
      } else {
        if (o.preallocate && !out.wraps(i)) {
          results[next] = MultiArray::allocate(*o.fixedShape, o.type, false);
          out.setOver(i, *results[next], tensorOver, memory_);
        }
        ++next;
      }
    }
    check(api.Run(*session_, nullptr, inputNames_.data(), in.data(), in.size(), outputNames_.data(), out.size(),
                  out.data()),
          ModelError::Code::predictionFailed);

    next = 0;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (!outputs_[i].stateName.empty()) continue;
      if (out.wraps(i)) {
        results[next] = *backings[i];
      } else if (!results[next]) {
        results[next] = adopt(out, i);
      }
      ++next;
    }
    for (const auto& o : outputs_) {
      if (o.stateName.empty()) continue;
      auto& live = state->live.at(o.stateName);
      auto& spare = state->spare.at(o.stateName);
      // A handle held outside keeps seeing the state: then the update is copied into it.
      if (live.isOnlyHandle()) {
        std::swap(live, spare);
      } else {
        const StageScope copying(Stage::copy);
        live.copyElementsFrom(spare);
      }
    }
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
    std::optional<std::vector<int64_t>> fixedShape;
    MultiArrayDataType type;
    bool preallocate;  // run into a fresh array of the layer's when there is no backing
  };

  // The spare buffer of a state, made on first use with the live buffer's layout. Not zeroed:
  // the run writes all of it before it can take the live buffer's place.
  static const MultiArray& spareOf(StateBuffers& state, const std::string& name) {
    auto it = state.spare.find(name);
    if (it == state.spare.end()) {
      const auto& live = state.live.at(name);
      it = state.spare
               .emplace(name, MultiArray::allocate(live.shape(), live.dataType(),
                                                   MultiArray::contiguousStrides(live.shape()),
                                                   static_cast<std::size_t>(live.count()) * elementSize(live.dataType()),
                                                   false))
               .first;
    }
    return it->second;
  }

  static OrtValue* tensorOver(const OrtMemoryInfo* memory, const MultiArray& array) {
    OrtValue* value = nullptr;
    const auto& shape = array.shape();
    check(Ort::GetApi().CreateTensorWithDataAsOrtValue(
              memory, array.dataPointer(), static_cast<std::size_t>(array.count()) * elementSize(array.dataType()),
              shape.data(), shape.size(), toOnnx(array.dataType()), &value),
          ModelError::Code::predictionFailed);
    return value;
  }

  // Takes the runtime's output i into an array that releases it when the last handle goes.
  MultiArray adopt(ValueList& values, std::size_t i) const {
    const OrtApi& api = Ort::GetApi();
    OrtValue* value = values[i];
    const std::string& name = outputs_[i].networkName;
    int isTensor = 0;
    check(api.IsTensor(value, &isTensor), ModelError::Code::invalidOutput);
    if (!isTensor) throw ModelError(ModelError::Code::invalidOutput, "output '" + name + "' is not a tensor");
    ONNXTensorElementDataType elementType{};
#if ORT_API_VERSION >= 24
    // Reads the tensor's own shape without the allocation of a type-and-shape object.
    const int64_t* dims = nullptr;
    std::size_t rank = 0;
    check(api.GetTensorElementTypeAndShapeDataReference(value, &elementType, &dims, &rank),
          ModelError::Code::invalidOutput);
    std::span<const int64_t> shape(dims, rank);
#else
    OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api.GetTensorTypeAndShape(value, &info), ModelError::Code::invalidOutput);
    std::size_t rank = 0;
    OrtStatus* status = api.GetTensorElementType(info, &elementType);
    if (!status) status = api.GetDimensionsCount(info, &rank);
    std::vector<int64_t> shape(rank);
    if (!status) status = api.GetDimensions(info, shape.data(), rank);
    api.ReleaseTensorTypeAndShapeInfo(info);
    check(status, ModelError::Code::invalidOutput);
#endif
    auto type = fromOnnx(elementType);
    if (!type) throw ModelError(ModelError::Code::invalidOutput, "output '" + name + "' has an unsupported type");
    void* data = nullptr;
    check(api.GetTensorMutableData(value, &data), ModelError::Code::invalidOutput);
    std::size_t count = 1;
    for (auto d : shape) {
      if (d < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) {
        throw ModelError(ModelError::Code::invalidOutput, "output '" + name + "' has an invalid shape");
      }
    }
    OrtValue* owned = values.release(i);
    // No copy of the result: the array owns the runtime's tensor from here on.
    return MultiArray::wrapContiguous(data, count * elementSize(*type), shape, *type,
                                      [owned](void*) { Ort::GetApi().ReleaseValue(owned); });
  }

  static bool aliasesAny(const MultiArray& backing, std::span<const MultiArray* const> inputs,
                         const StateBuffers* state) {
    for (const auto* in : inputs) {
      if (backing.sharesMemoryWith(*in)) return true;
    }
    if (state) {
      for (const auto& [name, buffer] : state->live) {
        if (backing.sharesMemoryWith(buffer)) return true;
      }
    }
    return false;
  }
  Ort::MemoryInfo memory_;  // converts to the C interface's OrtMemoryInfo*
  std::unique_ptr<Ort::Session> session_;
  std::vector<Input> inputs_;
  std::vector<Output> outputs_;
  std::vector<const char*> inputNames_;
  std::vector<const char*> outputNames_;
  std::unique_ptr<TensorSlot[]> inputSlots_, outputSlots_;
};

}  // namespace

int OrtSessionSettings::intraOpThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw / 2, 1u, 4u));
}

std::unique_ptr<ModelBackend> makeOnnxBackend(const std::filesystem::path& bundle, const BundleManifest& manifest,
                                              const BundleManifest::Function& function, int intraOpThreads) {
  return std::make_unique<OnnxBackend>(bundle, manifest, function, intraOpThreads);
}

}  // namespace platform
