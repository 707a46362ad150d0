/*
 * Converts model arrays of any supported element type and layout to floats, and fills or copies
 * arrays element-wise. readFloats picks a typed readInLogicalOrder, which walks the array row by
 * row. convertRow converts each row, using memcpy for contiguous floats and batched half
 * conversion (F16C on capable x86-64) for contiguous halves. readRows builds a strided view and
 * reads it the same way.
 */
#include "Sonalith/Shared/MultiArrayHelpers.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonalith {

using platform::MultiArrayDataType;

namespace {

#if defined(__x86_64__)
// The processor's own half conversion, eight at a time; exact like halfToFloat (NaNs stay NaN).
__attribute__((target("avx,f16c"))) void halvesToFloatsF16C(const uint16_t* in, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Whole groups of eight go through the vector instruction; the remaining 0–7 elements use the
    // scalar conversion.
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  for (; i < n; ++i) out[i] = platform::halfToFloat(in[i]);
}
#endif

void halvesToFloats(const uint16_t* in, float* out, int64_t n) {
#if defined(__x86_64__)
  // The static is initialized once, in a thread-safe way, so the CPU check runs on the first call
  // only.
  static const bool f16c = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  if (f16c) {
    halvesToFloatsF16C(in, out, n);
    return;
  }
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = platform::halfToFloat(in[i]);
}

// `n` elements `stride` apart as floats.
template <class T>
void convertRow(const T* in, int64_t stride, float* out, int64_t n) {
  if constexpr (std::is_same_v<T, float>) {
    if (stride == 1) {
      std::memcpy(out, in, static_cast<size_t>(n) * sizeof(float));
      return;
    }
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    if (stride == 1) {
      halvesToFloats(in, out, n);
      return;
    }
    for (int64_t j = 0; j < n; ++j) out[j] = platform::halfToFloat(in[j * stride]);
    return;
  }
  // Strided floats, doubles and int32 values are converted by value.
  for (int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(in[j * stride]);
}

// Row by row of the innermost dimension, so a padded or transposed layout costs one index
// step per row rather than per element.
template <class T>
void readInLogicalOrder(const platform::MultiArray& array, std::span<float> out) {
  const T* data = array.data<T>();
  const auto n = static_cast<int64_t>(out.size());
  if (n == 0) return;
  if (array.isContiguous()) {
    convertRow(data, 1, out.data(), n);
    return;
  }
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  const size_t rank = shape.size();
  const int64_t inner = shape[rank - 1];
  const int64_t innerStride = strides[rank - 1];
  std::vector<int64_t> index(rank, 0);
  int64_t base = 0;
  for (int64_t written = 0; written < n;) {
    // When out is shorter than the array, the last row is cut short.
    const int64_t take = std::min(inner, n - written);
    convertRow(data + base, innerStride, out.data() + written, take);
    written += take;
    // Acts like an odometer over the outer axes, from the second-to-last inward. For shape [2,3]
    // with strides [4,1], row 0 starts at 0; then d=0 adds 4 and stops, so row 1 starts at element
    // 4, skipping the padding.
    for (size_t d = rank - 1; d-- > 0;) {
      base += strides[d];
      if (++index[d] < shape[d]) break;
      base -= strides[d] * shape[d];
      index[d] = 0;
    }
  }
}

}  // namespace

void readFloats(const platform::MultiArray& array, std::span<float> out) {
  if (static_cast<int64_t>(out.size()) > array.count()) {
    throw std::invalid_argument("readFloats: " + std::to_string(out.size()) + " elements asked of " +
                                std::to_string(array.count()));
  }
  if (out.empty()) return;
  // A rank-0 array has no shape to walk; its one element is read through value().
  if (array.rank() == 0) {
    out[0] = static_cast<float>(array.value(0));
    return;
  }
  switch (array.dataType()) {
    case MultiArrayDataType::Float32: readInLogicalOrder<float>(array, out); return;
    case MultiArrayDataType::Float16: readInLogicalOrder<uint16_t>(array, out); return;
    case MultiArrayDataType::Float64: readInLogicalOrder<double>(array, out); return;
    case MultiArrayDataType::Int32: readInLogicalOrder<int32_t>(array, out); return;
  }
}

std::vector<float> readFloats(const platform::MultiArray& array, std::optional<int64_t> count) {
  const int64_t n = count.value_or(array.count());
  if (n < 0) throw std::invalid_argument("readFloats: negative count");
  if (n > array.count()) {
    throw std::invalid_argument("readFloats: " + std::to_string(n) + " elements asked of " +
                                std::to_string(array.count()));
  }
  std::vector<float> out(static_cast<size_t>(n));
  readFloats(array, out);
  return out;
}

std::vector<float> readRows(const platform::MultiArray& array, int64_t rows) {
  if (array.rank() < 3) throw std::invalid_argument("readRows: rank " + std::to_string(array.rank()) + " below 3");
  const auto& shape = array.shape();
  if (rows < 0 || rows > shape[1]) {
    throw std::invalid_argument("readRows: " + std::to_string(rows) + " rows asked of " + std::to_string(shape[1]));
  }
  if (rows == 0 || array.count() == 0) return {};
  const auto& strides = array.strides();
  // The view starts at element 0 and has rows along axis 1 and columns along axis 2. For shape
  // [1,10,5] and rows=3, the result is 15 floats.
  return readFloats(array.view(0, {rows, shape[2]}, {strides[1], strides[2]}));
}

void resetData(platform::MultiArray& array, double value) {
  const int64_t count = array.count();
  if (count == 0) return;
  if (array.isContiguous() && array.dataPointer() != nullptr) {
    // All-zero bytes are zero for int32, float16, float and double alike, so one memset covers
    // every type.
    if (value == 0) {
      std::memset(array.dataPointer(), 0, static_cast<std::size_t>(count) * platform::elementSize(array.dataType()));
      return;
    }
    switch (array.dataType()) {
      case MultiArrayDataType::Int32:
        std::fill_n(array.data<int32_t>(), count,
                    value != value ? 0 : static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0)));
        return;
      case MultiArrayDataType::Float64: std::fill_n(array.data<double>(), count, value); return;
      case MultiArrayDataType::Float32: std::fill_n(array.data<float>(), count, static_cast<float>(value)); return;
      case MultiArrayDataType::Float16: break;
    }
  }
  // Float16 and non-contiguous arrays are set element by element.
  for (int64_t i = 0; i < count; ++i) array.setValue(i, value);
}

void copyData(platform::MultiArray& receiver, const platform::MultiArray& source) {
  const int64_t count = receiver.count();
  if (source.count() < count) {
    throw std::invalid_argument("copyData: the source has fewer elements than the receiver");
  }
  if (source.shape() == receiver.shape()) {
    receiver.copyElementsFrom(source);  // one block when types and strides agree
    return;
  }
  // With different shapes, flat row-major index i maps to index i. A [2,3] source fills a [6]
  // receiver in order.
  for (int64_t i = 0; i < count; ++i) receiver.setValue(i, source.value(i));
}

platform::DictionaryFeatureProvider compatPrediction(const platform::Model& model,
                                                     const platform::FeatureProvider& input,
                                                     const platform::PredictionOptions& options) {
  return model.prediction(input, options);
}

}  // namespace sonalith
