#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

// Element types of a multi-dimensional array. The raw values are the runtime's numeric
// codes, which error messages and stored descriptions carry.
enum class MultiArrayDataType : int32_t {
  Float16 = 65552,
  Float32 = 65568,
  Float64 = 65600,
  Int32 = 131104,
};

int32_t rawValue(MultiArrayDataType type);
std::optional<MultiArrayDataType> multiArrayDataTypeFromRawValue(int32_t raw);
std::size_t elementSize(MultiArrayDataType type);
std::string_view dataTypeName(MultiArrayDataType type);  // "float16", "float32", "float64", "int32"
std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name);

// Exact IEEE 754 binary16 conversions (round to nearest even, NaN and subnormals kept).
float halfToFloat(uint16_t half);
uint16_t floatToHalf(float value);

// A multi-dimensional array over shared memory. Copies of a MultiArray are handles to the
// same memory (like references); views share their source's memory and keep it alive.
// Strides are in elements and may describe padded or non-contiguous layouts.
class MultiArray {
 public:
  static constexpr std::size_t alignment = 64;
  using Deleter = std::function<void(void*)>;

  // An empty rank-0 array with no memory. Exists so that MultiArray can live in containers.
  MultiArray();

  // Fresh zero-filled, 64-byte aligned memory with row-major contiguous strides.
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType);
  // Fresh zero-filled, 64-byte aligned memory with the given strides (e.g. padded rows).
  MultiArray(std::vector<int64_t> shape, MultiArrayDataType dataType, std::vector<int64_t> strides);

  // Fresh 64-byte aligned memory of at least `bytes` bytes, rounded up to a multiple of 64,
  // optionally zero-filled. `bytes` must cover the span of the strides.
  static MultiArray allocate(std::vector<int64_t> shape, MultiArrayDataType dataType,
                             std::vector<int64_t> strides, std::size_t bytes, bool zeroFill);
  // The same, row-major and contiguous, without building vectors: for arrays made per prediction.
  static MultiArray allocate(std::span<const int64_t> shape, MultiArrayDataType dataType, bool zeroFill);

  // An array over caller memory of `bytes` bytes; `deleter` (may be empty) runs when the
  // last handle or view goes.
  static MultiArray wrap(void* data, std::size_t bytes, std::vector<int64_t> shape, MultiArrayDataType dataType,
                         std::vector<int64_t> strides, Deleter deleter);
  // The same over caller memory laid out row-major and contiguous; the shape is copied.
  static MultiArray wrapContiguous(void* data, std::size_t bytes, std::span<const int64_t> shape,
                                   MultiArrayDataType dataType, Deleter deleter);

  // A view sharing this array's memory from an element offset. Throws std::out_of_range
  // when any element of the view would lie outside the memory.
  MultiArray view(int64_t elementOffset, std::vector<int64_t> shape, std::vector<int64_t> strides) const;

  const std::vector<int64_t>& shape() const { return impl_->shape; }
  const std::vector<int64_t>& strides() const { return impl_->strides; }
  MultiArrayDataType dataType() const { return impl_->dataType; }
  std::size_t rank() const { return impl_->shape.size(); }
  int64_t count() const;                     // number of elements (product of the shape)
  bool isContiguous() const;                 // row-major with no padding
  int64_t spanElements() const;              // 1 + largest reachable element offset (0 if empty)
  std::size_t byteCount() const;             // bytes of memory reachable from dataPointer()
  void* dataPointer() const { return impl_->data; }
  template <class T>
  T* data() const { return static_cast<T*>(impl_->data); }
  bool sharesMemoryWith(const MultiArray& other) const;  // overlapping memory ranges
  bool isSameArray(const MultiArray& other) const;       // same memory, shape, strides, type
  // No other handle or view of this array exists (anywhere, on any thread).
  bool isOnlyHandle() const { return impl_.use_count() == 1; }

  // Element offset (in elements from dataPointer()) of a row-major linear index.
  int64_t offsetOfLinearIndex(int64_t linearIndex) const;
  int64_t offsetOf(std::span<const int64_t> index) const;

  // Indexed element access by row-major linear index, through the strides.
  double value(int64_t linearIndex) const;
  void setValue(int64_t linearIndex, double value);
  double valueAt(std::span<const int64_t> index) const;
  void setValueAt(std::span<const int64_t> index, double value);

  // Every element in row-major order as double / float.
  std::vector<float> toFloats() const;
  // Copies every element of a same-shaped array through both arrays' strides, converting types.
  void copyElementsFrom(const MultiArray& source);
  // A new contiguous array with the same values and the given type.
  MultiArray converted(MultiArrayDataType type) const;
  MultiArray contiguousCopy() const { return converted(impl_->dataType); }

  static std::vector<int64_t> contiguousStrides(const std::vector<int64_t>& shape);

 private:
  // One allocation per array: the layout, plus the memory's owner. A view points at the
  // array that owns the memory, which therefore lives as long as any of its views.
  struct Impl {
    std::shared_ptr<const Impl> owner;  // null when this array owns its memory
    void* base = nullptr;               // owned memory (owner == null)
    std::size_t bytes = 0;              // size of the owned memory
    Deleter deleter;
    void* data = nullptr;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
    ~Impl();
    const Impl& root() const { return owner ? *owner : *this; }
  };
  // Arrays come and go with every prediction: their records (and the room of their shape
  // and strides) are kept per thread for reuse instead of going back to the heap.
  struct Recycler {
    void operator()(Impl* impl) const noexcept;
  };
  static std::shared_ptr<Impl> newImpl();
  // A record that owns caller memory through `deleter` (called at once if the record can't be made).
  static std::shared_ptr<Impl> adoptImpl(void* data, std::size_t bytes, Deleter deleter);
  explicit MultiArray(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Calls fn(offsetInElements) for every element in row-major order.
void forEachElementOffset(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
                          const std::function<void(int64_t)>& fn);

}  // namespace platform
