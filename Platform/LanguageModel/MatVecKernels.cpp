#include "Platform/LanguageModel/MatVecKernels.hpp"

// GCC 12's AVX-512 headers trip its own uninitialized-value warnings (_mm512_undefined_*).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace platform::lm {

#define LM_AVX2 __attribute__((target("avx2,fma,f16c")))
#define LM_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    float f = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -f : f;
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::uint64_t LinearWeight::bytes() const {
  const std::uint64_t r = static_cast<std::uint64_t>(rows);
  std::uint64_t total = bias ? r * 4 : 0;
  if (!quantized()) return total + r * static_cast<std::uint64_t>(cols) * 4;
  const std::uint64_t scaleBytes = scaleType == ScaleType::F32 ? 4 : 2;
  return total + r * wordsPerRow * 4 + 2 * r * static_cast<std::uint64_t>(groups()) * scaleBytes;
}

KernelLevel bestKernelLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c"))
    return KernelLevel::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
    return KernelLevel::avx2;
  return KernelLevel::scalar;
}

bool kernelLevelSupported(KernelLevel level) { return static_cast<int>(level) <= static_cast<int>(bestKernelLevel()); }

const char* kernelLevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::scalar: return "scalar";
    case KernelLevel::avx2: return "avx2";
    case KernelLevel::avx512: return "avx512";
  }
  return "?";
}

// ---- input preparation ----

void MatVecInput::prepare(const float* x, int cols) {
  x_ = x;
  cols_ = cols;
  const int runs = cols / 32;
  permuted_.resize(static_cast<std::size_t>(runs) * 32);
  for (int r = 0; r < runs; ++r) {
    const float* src = x + r * 32;
    float* dst = permuted_.data() + r * 32;
    for (int i = 0; i < 16; ++i) {
      dst[i] = src[2 * i];
      dst[16 + i] = src[2 * i + 1];
    }
  }
  sums32_.assign(static_cast<std::size_t>(runs), 0.0f);
  for (int r = 0; r < runs; ++r) {
    float s = 0;
    for (int i = 0; i < 32; ++i) s += x[r * 32 + i];
    sums32_[r] = s;
  }
  sums64_.assign(static_cast<std::size_t>(cols / 64), 0.0f);
  for (std::size_t i = 0; i < sums64_.size(); ++i) sums64_[i] = sums32_[2 * i] + sums32_[2 * i + 1];
  sums128_.assign(static_cast<std::size_t>(cols / 128), 0.0f);
  for (std::size_t i = 0; i < sums128_.size(); ++i) sums128_[i] = sums64_[2 * i] + sums64_[2 * i + 1];
}

const float* MatVecInput::groupSums(int groupSize) const {
  switch (groupSize) {
    case 32: return sums32_.data();
    case 64: return sums64_.data();
    default: return sums128_.data();
  }
}

namespace {

// ---- scalar ----

inline float scaleAt(ScaleType type, const void* p, std::size_t i) {
  switch (type) {
    case ScaleType::F32: return static_cast<const float*>(p)[i];
    case ScaleType::F16: return halfToFloat(static_cast<const std::uint16_t*>(p)[i]);
    case ScaleType::BF16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
  }
  return 0;
}

// Value i of a row's bit stream.
inline std::uint32_t unpack(const std::uint32_t* words, std::size_t i, int bits, std::uint32_t mask) {
  const std::size_t pos = i * static_cast<std::size_t>(bits);
  const std::size_t w = pos >> 5;
  const unsigned shift = static_cast<unsigned>(pos & 31);
  std::uint32_t v = words[w] >> shift;
  if (shift + static_cast<unsigned>(bits) > 32) v |= words[w + 1] << (32 - shift);
  return v & mask;
}

float dotScalar(const float* a, const float* b, int n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

void rowsQuantizedScalar(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  const int g = w.groupSize;
  const int groups = w.groups();
  const std::uint32_t mask = w.bits == 32 ? 0xFFFFFFFFu : ((1u << w.bits) - 1);
  const float* x = in.x();
  const float* sums = in.groupSums(g);
  for (int r = r0; r < r1; ++r) {
    const std::uint32_t* words = w.words + static_cast<std::size_t>(r) * w.wordsPerRow;
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    float acc = 0;
    for (int j = 0; j < groups; ++j) {
      float dot = 0;
      const std::size_t base = static_cast<std::size_t>(j) * g;
      for (int i = 0; i < g; ++i) dot += static_cast<float>(unpack(words, base + i, w.bits, mask)) * x[base + i];
      acc += scaleAt(w.scaleType, w.scales, si + j) * dot + scaleAt(w.scaleType, w.biases, si + j) * sums[j];
    }
    y[r] = acc + (w.bias ? w.bias[r] : 0.0f);
  }
}

// ---- AVX2 ----

template <ScaleType T>
__attribute__((target("f16c"))) inline float scaleOf(const void* p, std::size_t i) {
  if constexpr (T == ScaleType::F32) return static_cast<const float*>(p)[i];
  else if constexpr (T == ScaleType::F16) return _cvtsh_ss(static_cast<const std::uint16_t*>(p)[i]);
  else return bfloat16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
}

LM_AVX2 inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

LM_AVX2 inline __m256 bytesToFloats(__m128i b) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)); }

template <int G>
LM_AVX2 inline __m256 group4Avx2(const std::uint8_t* q, const float* xp) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
#pragma GCC unroll 4
  for (int c = 0; c < G / 32; ++c) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * c));
    const __m128i lo = _mm_and_si128(b, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), nibble);
    const float* x = xp + 32 * c;
    a0 = _mm256_fmadd_ps(bytesToFloats(lo), _mm256_loadu_ps(x), a0);
    a1 = _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(lo, 8)), _mm256_loadu_ps(x + 8), a1);
    a2 = _mm256_fmadd_ps(bytesToFloats(hi), _mm256_loadu_ps(x + 16), a2);
    a3 = _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(hi, 8)), _mm256_loadu_ps(x + 24), a3);
  }
  return _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
}

template <int G>
LM_AVX2 inline __m256 group8Avx2(const std::uint8_t* q, const float* x) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int c = 0; c < G / 16; ++c) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * c));
    a0 = _mm256_fmadd_ps(bytesToFloats(b), _mm256_loadu_ps(x + 16 * c), a0);
    a1 = _mm256_fmadd_ps(bytesToFloats(_mm_srli_si128(b, 8)), _mm256_loadu_ps(x + 16 * c + 8), a1);
  }
  return _mm256_add_ps(a0, a1);
}

// Rows of `Bits`-bit values (4 or 8): per group the dot product of its values and inputs,
// scaled, plus the bias times the group's input sum.
template <ScaleType T, int G, int Bits>
LM_AVX2 void rowsAvx2(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  const int groups = w.groups();
  const float* sums = in.groupSums(G);
  const float* x0 = Bits == 4 ? in.permuted() : in.x();
  for (int r = r0; r < r1; ++r) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(w.words + static_cast<std::size_t>(r) * w.wordsPerRow);
    const float* x = x0;
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    __m256 total = _mm256_setzero_ps();
    float biasSum = 0;
    for (int j = 0; j < groups; ++j, q += G * Bits / 8, x += G) {
      const __m256 dot = Bits == 4 ? group4Avx2<G>(q, x) : group8Avx2<G>(q, x);
      total = _mm256_fmadd_ps(_mm256_set1_ps(scaleOf<T>(w.scales, si + j)), dot, total);
      biasSum += scaleOf<T>(w.biases, si + j) * sums[j];
    }
    y[r] = hsum256(total) + biasSum + (w.bias ? w.bias[r] : 0.0f);
  }
}
template <ScaleType T, int G>
LM_AVX2 void rows4Avx2(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  rowsAvx2<T, G, 4>(w, in, y, r0, r1);
}
template <ScaleType T, int G>
LM_AVX2 void rows8Avx2(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  rowsAvx2<T, G, 8>(w, in, y, r0, r1);
}

LM_AVX2 float dotAvx2(const float* a, const float* b, int n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float s = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

LM_AVX2 void axpyAvx2(float a, const float* x, float* y, int n) {
  const __m256 va = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// ---- AVX-512 ----

LM_AVX512 inline __m512 bytesToFloats512(__m128i b) { return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(b)); }

// One group of G 4-bit values: 16 bytes hold 32 values, even ones in the low nibbles.
template <int G>
LM_AVX512 inline __m512 group4Avx512(const std::uint8_t* q, const float* xp) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int c = 0; c < G / 32; ++c) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * c));
    a = _mm512_fmadd_ps(bytesToFloats512(_mm_and_si128(v, nibble)), _mm512_loadu_ps(xp + 32 * c), a);
    b = _mm512_fmadd_ps(bytesToFloats512(_mm_and_si128(_mm_srli_epi16(v, 4), nibble)), _mm512_loadu_ps(xp + 32 * c + 16), b);
  }
  return _mm512_add_ps(a, b);
}

template <int G>
LM_AVX512 inline __m512 group8Avx512(const std::uint8_t* q, const float* x) {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
#pragma GCC unroll 4
  for (int c = 0; c < G / 32; ++c) {
    a = _mm512_fmadd_ps(bytesToFloats512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * c))),
                        _mm512_loadu_ps(x + 32 * c), a);
    b = _mm512_fmadd_ps(bytesToFloats512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 32 * c + 16))),
                        _mm512_loadu_ps(x + 32 * c + 16), b);
  }
  return _mm512_add_ps(a, b);
}

template <ScaleType T, int G, int Bits>
LM_AVX512 void rowsAvx512(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  const int groups = w.groups();
  const float* sums = in.groupSums(G);
  const float* x0 = Bits == 4 ? in.permuted() : in.x();
  for (int r = r0; r < r1; ++r) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(w.words + static_cast<std::size_t>(r) * w.wordsPerRow);
    const float* x = x0;
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    __m512 total = _mm512_setzero_ps();
    float biasSum = 0;
    for (int j = 0; j < groups; ++j, q += G * Bits / 8, x += G) {
      const __m512 dot = Bits == 4 ? group4Avx512<G>(q, x) : group8Avx512<G>(q, x);
      total = _mm512_fmadd_ps(_mm512_set1_ps(scaleOf<T>(w.scales, si + j)), dot, total);
      biasSum += scaleOf<T>(w.biases, si + j) * sums[j];
    }
    y[r] = _mm512_reduce_add_ps(total) + biasSum + (w.bias ? w.bias[r] : 0.0f);
  }
}
template <ScaleType T, int G>
LM_AVX512 void rows4Avx512(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  rowsAvx512<T, G, 4>(w, in, y, r0, r1);
}
template <ScaleType T, int G>
LM_AVX512 void rows8Avx512(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  rowsAvx512<T, G, 8>(w, in, y, r0, r1);
}

LM_AVX512 float dotAvx512(const float* a, const float* b, int n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  if (i + 16 <= n) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    i += 16;
  }
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

using RowsFn = void (*)(const LinearWeight&, const MatVecInput&, float*, int, int);

template <ScaleType T>
RowsFn pickSimd(int bits, int group, KernelLevel level) {
  // Group sizes as constants, so that a group's loop unrolls.
  auto sized = [group](RowsFn g32, RowsFn g64, RowsFn g128) { return group == 32 ? g32 : group == 64 ? g64 : g128; };
  if (level == KernelLevel::avx512) {
    if (bits == 4) return sized(rows4Avx512<T, 32>, rows4Avx512<T, 64>, rows4Avx512<T, 128>);
    return sized(rows8Avx512<T, 32>, rows8Avx512<T, 64>, rows8Avx512<T, 128>);
  }
  if (bits == 4) return sized(rows4Avx2<T, 32>, rows4Avx2<T, 64>, rows4Avx2<T, 128>);
  return sized(rows8Avx2<T, 32>, rows8Avx2<T, 64>, rows8Avx2<T, 128>);
}

void rowsPlain(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1, KernelLevel level) {
  for (int r = r0; r < r1; ++r)
    y[r] = dotProduct(w.values + static_cast<std::size_t>(r) * w.cols, in.x(), w.cols, level) + (w.bias ? w.bias[r] : 0.0f);
}

}  // namespace

void matVecRows(const LinearWeight& w, const MatVecInput& in, float* y, int rowBegin, int rowEnd, KernelLevel level) {
  if (!w.quantized()) return rowsPlain(w, in, y, rowBegin, rowEnd, level);
  if (level == KernelLevel::scalar || (w.bits != 4 && w.bits != 8))
    return rowsQuantizedScalar(w, in, y, rowBegin, rowEnd);
  RowsFn fn = nullptr;
  switch (w.scaleType) {
    case ScaleType::F32: fn = pickSimd<ScaleType::F32>(w.bits, w.groupSize, level); break;
    case ScaleType::F16: fn = pickSimd<ScaleType::F16>(w.bits, w.groupSize, level); break;
    case ScaleType::BF16: fn = pickSimd<ScaleType::BF16>(w.bits, w.groupSize, level); break;
  }
  fn(w, in, y, rowBegin, rowEnd);
}

void dequantizeRows(const LinearWeight& w, int rowBegin, int rowEnd, float* out, KernelLevel level) {
  const std::size_t cols = static_cast<std::size_t>(w.cols);
  if (!w.quantized()) {
    std::memcpy(out, w.values + static_cast<std::size_t>(rowBegin) * cols,
                static_cast<std::size_t>(rowEnd - rowBegin) * cols * sizeof(float));
    return;
  }
  const int g = w.groupSize;
  const int groups = w.groups();
  const std::uint32_t mask = (1u << w.bits) - 1;
  for (int r = rowBegin; r < rowEnd; ++r) {
    const std::uint32_t* words = w.words + static_cast<std::size_t>(r) * w.wordsPerRow;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words);
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    float* o = out + static_cast<std::size_t>(r - rowBegin) * cols;
    for (int j = 0; j < groups; ++j) {
      const float s = scaleAt(w.scaleType, w.scales, si + j);
      const float b = scaleAt(w.scaleType, w.biases, si + j);
      const std::size_t base = static_cast<std::size_t>(j) * g;
      if (w.bits == 4) {
        for (int i = 0; i < g; i += 2) {
          const std::uint8_t v = bytes[(base + i) / 2];
          o[base + i] = s * static_cast<float>(v & 0x0F) + b;
          o[base + i + 1] = s * static_cast<float>(v >> 4) + b;
        }
      } else if (w.bits == 8) {
        for (int i = 0; i < g; ++i) o[base + i] = s * static_cast<float>(bytes[base + i]) + b;
      } else {
        for (int i = 0; i < g; ++i) o[base + i] = s * static_cast<float>(unpack(words, base + i, w.bits, mask)) + b;
      }
    }
  }
  (void)level;
}

float dotProduct(const float* a, const float* b, int n, KernelLevel level) {
  switch (level) {
    case KernelLevel::avx512: return dotAvx512(a, b, n);
    case KernelLevel::avx2: return dotAvx2(a, b, n);
    case KernelLevel::scalar: break;
  }
  return dotScalar(a, b, n);
}

void axpy(float a, const float* x, float* y, int n, KernelLevel level) {
  if (level != KernelLevel::scalar) return axpyAvx2(a, x, y, n);
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace platform::lm
