/*
 * Builds and reads the multi-arrays the Kokoro stages pass between them, converting between
 * float32 and float16 in bulk. Every array comes from makeArray, which checks the element count
 * and the byte size for overflow. A bad shape, a count mismatch or an overflow aborts the process
 * rather than throwing. Copies and reads use memcpy or a bulk conversion when both sides are
 * contiguous, and fall back to element access through strides otherwise. The float16 conversions
 * handle eight values at a time with AVX and F16C when the processor has both, and finish the
 * remainder with the platform's scalar conversions.
 */
#include "Sonalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

namespace sonalith::KokoroAneArrays {

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

// Product of the dimensions; a negative dimension or a size_t overflow aborts. An empty shape
// gives 1, and any zero dimension gives 0.
std::size_t checkedCount(const std::vector<int64_t>& shape) {
  std::size_t count = 1;
  for (const auto d : shape) {
    if (d < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) std::abort();
  }
  return count;
}

bool hasF16C() {
  // Probed once through static initialization. Both features are required because the 256-bit
  // loads and stores are AVX instructions.
  static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return has;
}

// Converts whole blocks of eight with round-to-nearest and returns how many it did. For example n
// = 20 gives 16, leaving 4 for the scalar loop in floatsToHalves.
__attribute__((target("avx,f16c"))) std::size_t floatsToHalvesF16C(const float* s, uint16_t* t, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(s + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), h);
  }
  return i;
}

__attribute__((target("avx,f16c"))) std::size_t halvesToFloatsF16C(const uint16_t* s, float* t, std::size_t n) {
  std::size_t i = 0;
  const __m128i expMask = _mm_set1_epi16(0x7c00);
  const __m128i mantMask = _mm_set1_epi16(0x03ff);
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // The instruction quiets signalling NaNs; the exact conversion keeps their payload, so a
    // block holding a NaN goes the scalar way.
    const __m128i isSpecial = _mm_cmpeq_epi16(_mm_and_si128(h, expMask), expMask);
    // hasMant is the inverse of "mantissa is zero", since SSE has no not-equal compare. An
    // all-ones exponent with a nonzero mantissa is a NaN; infinities have a zero mantissa and
    // still take the fast path.
    const __m128i hasMant = _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(h, mantMask), _mm_setzero_si128()),
                                          _mm_set1_epi16(-1));
    if (_mm_movemask_epi8(_mm_and_si128(isSpecial, hasMant)) != 0) {
      // Only the block holding a NaN falls back. The loop's increment still moves i on by eight.
      for (std::size_t k = i; k < i + 8; ++k) t[k] = platform::halfToFloat(s[k]);
      continue;
    }
    _mm256_storeu_ps(t + i, _mm256_cvtph_ps(h));
  }
  return i;
}

// Element-wise copy through both arrays' strides, in logical order.
void genericCopy(const MultiArray& source, MultiArray& target, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto index = static_cast<int64_t>(i);
    target.setValue(index, static_cast<float>(source.value(index)));
  }
}

MultiArray copyInto(const std::vector<int64_t>& shape, const MultiArray& source, MultiArrayDataType type) {
  MultiArray target = makeArray(shape, type);
  const std::size_t count = checkedCount(shape);
  // Only the element counts are compared, so a [1, 6] source fills a [2, 3] target in logical
  // order; any other count aborts.
  if (static_cast<std::size_t>(source.count()) != count) std::abort();
  if (isContiguous(source) && isContiguous(target)) {
    const auto from = source.dataType();
    if (from == type) {
      // The zero check keeps memcpy away from empty buffers.
      if (count) std::memcpy(target.dataPointer(), source.dataPointer(), count * platform::elementSize(type));
      return target;
    }
    if (from == MultiArrayDataType::Float32 && type == MultiArrayDataType::Float16) {
      floatsToHalves(source.data<const float>(), target.data<uint16_t>(), count);
      return target;
    }
    if (from == MultiArrayDataType::Float16 && type == MultiArrayDataType::Float32) {
      halvesToFloats(source.data<const uint16_t>(), target.data<float>(), count);
      return target;
    }
  }
  // Other type pairs, such as int32 into float16, and any strided array go element by element
  // through float.
  genericCopy(source, target, count);
  return target;
}

}  // namespace

void floatsToHalves(const float* source, uint16_t* target, std::size_t count) {
  // The vector path returns how many values it converted. The scalar loop finishes the rest, or
  // does all of them when F16C is absent.
  std::size_t i = hasF16C() ? floatsToHalvesF16C(source, target, count) : 0;
  for (; i < count; ++i) target[i] = platform::floatToHalf(source[i]);
}

void halvesToFloats(const uint16_t* source, float* target, std::size_t count) {
  std::size_t i = hasF16C() ? halvesToFloatsF16C(source, target, count) : 0;
  for (; i < count; ++i) target[i] = platform::halfToFloat(source[i]);
}

bool isContiguous(const MultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.size() != strides.size()) return false;
  int64_t expected = 1;
  // Walks from the last dimension outward. A dimension of size 0 or 1 has its stride ignored and
  // counts as 1 in the running product, so shape [2, 1, 3] needs strides [3, any, 1].
  for (std::size_t k = shape.size(); k-- > 0;) {
    if (shape[k] >= 2 && strides[k] != expected) return false;
    expected *= std::max<int64_t>(shape[k], 1);
  }
  return true;
}

MultiArray makeArray(const std::vector<int64_t>& shape, MultiArrayDataType dataType) {
  const std::size_t count = checkedCount(shape);
  std::size_t bytes;
  // tailBytes of slack are added after the elements, and that sum is checked for overflow as well.
  if (__builtin_mul_overflow(count, platform::elementSize(dataType), &bytes) ||
      __builtin_add_overflow(bytes, tailBytes, &bytes)) {
    std::abort();
  }
  return MultiArray::allocate(shape, dataType, MultiArray::contiguousStrides(shape), bytes, true);
}

MultiArray int32Array(const std::vector<int64_t>& shape, std::span<const int32_t> values) {
  MultiArray array = makeArray(shape, MultiArrayDataType::Int32);
  if (values.size() != checkedCount(shape)) std::abort();
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
  return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, std::span<const float> values) {
  MultiArray array = makeArray(shape, MultiArrayDataType::Float16);
  if (values.size() != checkedCount(shape)) std::abort();
  floatsToHalves(values.data(), array.data<uint16_t>(), values.size());
  return array;
}

MultiArray float32Array(const std::vector<int64_t>& shape, std::span<const float> values) {
  MultiArray array = makeArray(shape, MultiArrayDataType::Float32);
  if (values.size() != checkedCount(shape)) std::abort();
  if (!values.empty()) std::memcpy(array.dataPointer(), values.data(), values.size_bytes());
  return array;
}

MultiArray float16Array(const std::vector<int64_t>& shape, const MultiArray& source) {
  return copyInto(shape, source, MultiArrayDataType::Float16);
}

MultiArray float32Array(const std::vector<int64_t>& shape, const MultiArray& source) {
  return copyInto(shape, source, MultiArrayDataType::Float32);
}

std::vector<float> readFloats(const MultiArray& array) {
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> out(count);
  // An empty array returns at once, so the copy paths below never see a zero count.
  if (count == 0) return out;
  if (isContiguous(array)) {
    if (array.dataType() == MultiArrayDataType::Float32) {
      std::memcpy(out.data(), array.dataPointer(), count * sizeof(float));
      return out;
    }
    if (array.dataType() == MultiArrayDataType::Float16) {
      halvesToFloats(array.data<const uint16_t>(), out.data(), count);
      return out;
    }
  }
  // Strided arrays, and other types such as int32, are read one value at a time and cast to float.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(array.value(static_cast<int64_t>(i)));
  return out;
}

}  // namespace sonalith::KokoroAneArrays
