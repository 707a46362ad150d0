/*
 * Builds neural-runtime arrays whose innermost dimension is padded up to a multiple of 16
 * elements, and checks views, copies and type conversion against that layout. Allocation runs in
 * order: a shape check, then calculateOptimalStrides, then reservedSpan, then a byte count for
 * MultiArray::allocate. Each failing step reports an ANEMemoryError code. ANEMemoryOptimizer turns
 * those codes into DiarizerError and keeps a mutex-guarded map of arrays by key.
 * ZeroCopyDiarizerFeatureProvider serves a fixed name-to-value map, built by chaining another
 * provider's output or by pairing waveforms with masks.
 */
#include "Sonalith/Shared/ANEMemoryUtils.hpp"

#include <algorithm>
#include <new>

#include "Sonalith/Shared/DiarizerError.hpp"

namespace sonalith {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Supplies the error's what() text; a value outside the three cases falls back to the bare type
// name.
const char* codeName(ANEMemoryUtils::ANEMemoryError::Code code) {
  switch (code) {
    case ANEMemoryUtils::ANEMemoryError::Code::allocationFailed: return "ANEMemoryError.allocationFailed";
    case ANEMemoryUtils::ANEMemoryError::Code::invalidShape: return "ANEMemoryError.invalidShape";
    case ANEMemoryUtils::ANEMemoryError::Code::unsupportedDataType: return "ANEMemoryError.unsupportedDataType";
  }
  return "ANEMemoryError";
}

// First stride × first dimension, the span the padded layout reserves (0 for rank 0).
int64_t reservedSpan(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides) {
  if (shape.empty()) return 0;
  int64_t span;
  // An overflowing product is reported as invalidShape instead of wrapping to a wrong span.
  if (__builtin_mul_overflow(strides[0], shape[0], &span)) {
    throw ANEMemoryUtils::ANEMemoryError(ANEMemoryUtils::ANEMemoryError::Code::invalidShape);
  }
  return span;
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Code code) : std::runtime_error(codeName(code)), code_(code) {}

// The innermost stride is 1, and the next stride out is the innermost length rounded up to a whole
// tile. Each stride further out multiplies the previous one by the next inner dimension. Example:
// shape [3, 20] gives s = 35 / 16 * 16 = 32 and strides [32, 1]. A rank-1 shape keeps stride [1]
// and gets no padding, because the loop never runs.
std::vector<int64_t> ANEMemoryUtils::calculateOptimalStrides(const std::vector<int64_t>& shape) {
  if (shape.empty()) return {};
  std::vector<int64_t> strides(shape.size(), 1);
  const int64_t inner = shape.back();
  int64_t s = (inner + aneTileSize - 1) / aneTileSize * aneTileSize;
  for (std::size_t i = shape.size() - 1; i-- > 0;) {
    strides[i] = s;
    if (__builtin_mul_overflow(s, shape[i], &s)) throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  }
  return strides;
}

// Negative dimensions are refused before any stride arithmetic. Example: shape [3, 20] reserves 32
// × 3 = 96 elements, which is 384 bytes at 4 bytes each. bad_alloc maps to allocationFailed and
// invalid_argument maps to invalidShape; other exceptions pass through unchanged.
MultiArray ANEMemoryUtils::createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType,
                                              bool zeroClear) {
  for (auto d : shape) {
    if (d < 0) throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  }
  const auto strides = calculateOptimalStrides(shape);
  const int64_t span = reservedSpan(shape, strides);
  std::size_t bytes;
  if (__builtin_mul_overflow(static_cast<std::size_t>(span), getElementSize(dataType), &bytes)) {
    throw ANEMemoryError(ANEMemoryError::Code::allocationFailed);
  }
  try {
    return MultiArray::allocate(shape, dataType, strides, bytes, zeroClear);
  } catch (const std::bad_alloc&) {
    throw ANEMemoryError(ANEMemoryError::Code::allocationFailed);
  } catch (const std::invalid_argument&) {
    throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  }
}

// The bound check adds offset to the view's first stride × first dimension and compares the sum
// with the source's same span. Example: a [3, 20] source spans 96 elements, and a [2, 20] view
// with padded strides needs 64, so offsets 0 to 32 pass. Failures inside source.view also become
// invalidShape.
MultiArray ANEMemoryUtils::createZeroCopyView(const MultiArray& source, int64_t offset,
                                              const std::vector<int64_t>& shape,
                                              const std::optional<std::vector<int64_t>>& strides) {
  const auto viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (offset < 0 || viewStrides.size() != shape.size()) throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  const int64_t required = reservedSpan(shape, viewStrides);
  const int64_t available = reservedSpan(source.shape(), source.strides());
  int64_t end;
  if (__builtin_add_overflow(offset, required, &end) || end > available) {
    throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  }
  try {
    // The array checks the view against the memory it really has, too.
    return source.view(offset, shape, viewStrides);
  } catch (const std::exception&) {
    throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
  }
}

// A rank-0 source returns without copying.
void ANEMemoryUtils::strideAwareCopy(const MultiArray& from, MultiArray& to) {
  if (from.rank() == 0) return;
  to.copyElementsFrom(from);
}

// Only Float32 input is accepted; the output is allocated without zero-clearing, and the copy
// writes only logical elements.
MultiArray ANEMemoryUtils::convertToFloat16(const MultiArray& source) {
  if (source.dataType() != MultiArrayDataType::Float32) {
    throw ANEMemoryError(ANEMemoryError::Code::unsupportedDataType);
  }
  auto out = createAlignedArray(source.shape(), MultiArrayDataType::Float16, false);
  // Through both arrays' strides: the padded rows of the two arrays differ in byte length.
  out.copyElementsFrom(source);
  return out;
}

// Reading into a volatile keeps both loads from being optimised away; empty arrays and null data
// pointers are skipped.
void prefetchToNeuralEngine(const MultiArray& array) {
  const int64_t n = array.count();
  if (n <= 0 || array.dataPointer() == nullptr) return;
  volatile double sink = array.value(0);
  sink = array.value(n - 1);
  (void)sink;
}

// Always zero-clears, and any failure, an invalid shape included, becomes memoryAllocationFailed.
MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (const std::exception&) {
    throw DiarizerError(DiarizerError::Code::memoryAllocationFailed);
  }
}

// A match needs the same shape vector and data type; otherwise a new array replaces the entry.
// Allocation happens under the lock, so a throw leaves the pool unchanged.
MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                               MultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

// Always allocates and overwrites the entry, even when a matching array is already pooled.
MultiArray ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                      MultiArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto array = createAlignedArray(shape, dataType);
  bufferPool_[key] = array;
  return array;
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

// Copies n = min(count − offset, from.size()) floats and drops the rest of the source. Example: 10
// elements, offset 4 and 8 floats copy 6, leaving nothing to pad. An offset equal to count copies
// nothing.
void ANEMemoryOptimizer::optimizedCopy(std::span<const float> from, MultiArray& to, int64_t offset, bool pad) {
  if (to.dataType() != MultiArrayDataType::Float32) return;
  const int64_t count = to.count();
  if (offset < 0 || offset > count) throw std::out_of_range("optimizedCopy: offset beyond the destination");
  const int64_t n = std::min<int64_t>(count - offset, static_cast<int64_t>(from.size()));
  float* dst = to.data<float>();
  if (to.isContiguous()) {
    std::copy_n(from.data(), n, dst + offset);
    if (pad) std::fill(dst + offset + n, dst + count, 0.0f);
    return;
  }
  // Padded or strided destination: logical index i lives at the strided offset of i.
  for (int64_t i = 0; i < n; ++i) dst[to.offsetOfLinearIndex(offset + i)] = from[static_cast<std::size_t>(i)];
  if (pad) {
    for (int64_t i = offset + n; i < count; ++i) dst[to.offsetOfLinearIndex(i)] = 0.0f;
  }
}

// Takes shape before offset, unlike ANEMemoryUtils::createZeroCopyView. It always uses the padded
// default strides and turns any exception into invalidArrayBounds.
MultiArray ANEMemoryOptimizer::createZeroCopyView(const MultiArray& source, const std::vector<int64_t>& shape,
                                                  int64_t offset) {
  try {
    return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
  } catch (const std::exception&) {
    throw DiarizerError(DiarizerError::Code::invalidArrayBounds);
  }
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<platform::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

// additionalFeatures is taken by value, so the caller's map is untouched. The forwarded value
// overwrites any entry already named `to`, and a missing outputName gives nullopt.
std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::FeatureProvider& from, const std::string& outputName, const std::string& to,
    std::map<std::string, platform::FeatureValue> additionalFeatures) {
  auto value = from.featureValue(outputName);
  if (!value) return std::nullopt;
  additionalFeatures[to] = *value;
  return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

// Pairs arrays by index under "waveform" and "mask" and ignores the longer list's extras, so 3
// waveforms and 2 masks give 2 providers.
std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<MultiArray>& waveforms, const std::vector<MultiArray>& masks) {
  std::vector<ZeroCopyDiarizerFeatureProvider> out;
  const std::size_t n = std::min(waveforms.size(), masks.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back(std::map<std::string, platform::FeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}});
  }
  return out;
}

}  // namespace sonalith
