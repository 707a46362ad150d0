/*
 * Computes matrix-vector products y = W·x for a range of LinearWeight rows, along with float dot
 * products and axpy, each in scalar, AVX2 and AVX-512 forms chosen by a KernelLevel. For quantized
 * weights, MatVecInput::prepare first turns the input vector into int16 runs of 32 with one scale
 * per run, an even/odd reordering for 4-bit weights, per-group input sums and float copies of
 * outlier runs. matVecRows then sends the row range to a kernel built for the scale type, group
 * size and bit width, or to the float reference when the shape does not fit. Kernels read the
 * prepared input without changing it and write only y[rowBegin, rowEnd).
 */
#include "Platform/LanguageModel/MatVecKernels.hpp"

// GCC 12's AVX-512 headers trip its own uninitialized-value warnings (_mm512_undefined_*).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::lm {

// These attributes let single functions use the listed instruction sets while the rest of the file
// targets the baseline, so they must be reached only through a KernelLevel that bestKernelLevel()
// allows.
#define LM_AVX2 __attribute__((target("avx2,fma,f16c")))
#define LM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

// Converts IEEE half precision to float by rebuilding the bit fields.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  const std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  // A zero exponent covers both zero and subnormals, whose value is mant·2^-24; for example,
  // 0x0001 gives 2^-24.
  if (exp == 0) {
    float f = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -f : f;
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // Moves the exponent bias from 15 to 127 (adding 112) and widens the mantissa from 10 to 23
    // bits. For example, 0x3C00 has exp 15, which becomes 127, giving 1.0f.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Counts values or packed words, plus scales and biases (the factor 2), plus the optional bias.
// For example, with 4096 rows, wordsPerRow 512, 64 groups and F16: 4096·512·4 + 2·4096·64·2 =
// 9,437,184 bytes.
std::uint64_t LinearWeight::bytes() const {
  const std::uint64_t r = static_cast<std::uint64_t>(rows);
  std::uint64_t total = bias ? r * 4 : 0;
  if (!quantized()) return total + r * static_cast<std::uint64_t>(cols) * 4;
  const std::uint64_t scaleBytes = scaleType == ScaleType::F32 ? 4 : 2;
  return total + r * wordsPerRow * 4 + 2 * r * static_cast<std::uint64_t>(groups()) * scaleBytes;
}

// The CPU is probed once, on the first call, through a static initializer. AVX-512 is chosen only
// when AVX2, FMA and F16C are present as well.
KernelLevel bestKernelLevel() {
  static const KernelLevel best = [] {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))
      return KernelLevel::avx512;
    return avx2 ? KernelLevel::avx2 : KernelLevel::scalar;
  }();
  return best;
}

// Compares by the enum's numeric order, so a level is supported when it is not above the best one.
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
  // Only the pointer to x is kept, because the plain, scalar and outlier paths read it; x must
  // stay valid and unchanged while this input is used.
  x_ = x;
  cols_ = cols;
  // Inputs after the last full run of 32 are neither quantized nor summed.
  const int runs = cols / 32;
  natural_.resize(static_cast<std::size_t>(runs) * 32);
  evenOdd_.resize(static_cast<std::size_t>(cols / 64) * 64);
  runScales_.resize(static_cast<std::size_t>(runs));
  sums32_.resize(static_cast<std::size_t>(runs));
  float magnitude = 0;
  for (int i = 0; i < runs * 32; ++i) magnitude += std::abs(x[i]);
  // A run whose largest entry stands far above the vector's mean magnitude (an outlier
  // channel, as real decoders have) would round its other entries too coarsely: it is
  // left out of the integer products and taken in float instead.
  const float outlierBound = runs > 0 ? outlierRatio * magnitude / static_cast<float>(runs * 32) : 0.0f;
  floatRuns_.clear();
  floatNatural_.clear();
  floatEvenOdd_.clear();
  for (int r = 0; r < runs; ++r) {
    const float* v = x + r * 32;
    float largest = 0, sum = 0;
    for (int i = 0; i < 32; ++i) {
      largest = std::max(largest, std::abs(v[i]));
      sum += v[i];
    }
    // The sum is taken before the outlier test, so the group sums include float runs too, because
    // the bias term needs every input.
    sums32_[r] = sum;
    if (largest > outlierBound && outlierBound > 0) {
      floatRuns_.push_back(r);
      floatNatural_.insert(floatNatural_.end(), v, v + 32);
      for (int i = 0; i < 32; i += 2) floatEvenOdd_.push_back(v[i]);
      for (int i = 1; i < 32; i += 2) floatEvenOdd_.push_back(v[i]);
      // A zero scale and zeroed int16 values make the run's integer product vanish; floatRunsDot
      // adds it back from the float copies, stored in floatRuns_ order.
      runScales_[r] = 0;
      std::fill_n(natural_.begin() + r * 32, 32, std::int16_t{0});
      continue;
    }
    // The largest entry maps to ±32767, so every entry fits in int16. For example, if the largest
    // is 2.0 then an entry of 1.0 becomes lrintf(16383.5) = 16384. An all-zero run gets scale 0
    // and inv 0.
    const float scale = largest / 32767.0f;
    runScales_[r] = scale;
    const float inv = scale > 0 ? 1.0f / scale : 0.0f;
    for (int i = 0; i < 32; ++i) natural_[r * 32 + i] = static_cast<std::int16_t>(std::lrintf(v[i] * inv));
  }
  laneScales_.resize(static_cast<std::size_t>(cols / 64) * 16);
  // Within each chunk of 64, the even inputs 0,2,…,62 come first and the odd ones 1,3,…,63 follow.
  // This matches 4-bit packing, where a byte holds an even-index value in its low nibble and the
  // next value in its high nibble.
  for (int c = 0; c < cols / 64; ++c) {
    for (int i = 0; i < 32; ++i) {
      evenOdd_[c * 64 + i] = natural_[c * 64 + 2 * i];
      evenOdd_[c * 64 + 32 + i] = natural_[c * 64 + 2 * i + 1];
    }
    // Sixteen lane scales per chunk: lanes 0-7 carry the first run's scale and lanes 8-15 the
    // second's, matching the AVX-512 accumulator layout.
    for (int i = 0; i < 16; ++i) laneScales_[c * 16 + i] = runScales_[2 * c + i / 8];
  }
  sums64_.resize(static_cast<std::size_t>(cols / 64));
  // Pairwise sums give the group sums for groups of 64 and 128 from those of 32.
  for (std::size_t i = 0; i < sums64_.size(); ++i) sums64_[i] = sums32_[2 * i] + sums32_[2 * i + 1];
  sums128_.resize(static_cast<std::size_t>(cols / 128));
  for (std::size_t i = 0; i < sums128_.size(); ++i) sums128_[i] = sums64_[2 * i] + sums64_[2 * i + 1];
}

// Returns one input sum per group; any size other than 32 or 64 gets the 128-input sums.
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
  // Reads element i of a scale or bias array in its stored format.
  switch (type) {
    case ScaleType::F32: return static_cast<const float*>(p)[i];
    case ScaleType::F16: return halfToFloat(static_cast<const std::uint16_t*>(p)[i]);
    case ScaleType::BF16: return bfloat16ToFloat(static_cast<const std::uint16_t*>(p)[i]);
  }
  return 0;
}

// Value i of a row's bit stream.
inline std::uint32_t unpack(const std::uint32_t* words, std::size_t i, int bits, std::uint32_t mask) {
  // Value i starts at bit i·bits. When it crosses a word boundary, the next word supplies the high
  // bits. For example, with bits 3 and i 10, pos is 30, so bits 30-31 come from word 0 and one
  // more bit comes from word 1.
  const std::size_t pos = i * static_cast<std::size_t>(bits);
  const std::size_t w = pos >> 5;
  const unsigned shift = static_cast<unsigned>(pos & 31);
  std::uint32_t v = words[w] >> shift;
  if (shift + static_cast<unsigned>(bits) > 32) v |= words[w + 1] << (32 - shift);
  return v & mask;
}

float dotScalar(const float* a, const float* b, int n) {
  // Four accumulators shorten the dependency chain. The summation order differs from a single
  // running sum, so results can differ in the last bits.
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

// Every width, in float: the reference the SIMD paths are held to.
void rowsQuantizedScalar(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  const int g = w.groupSize;
  const int groups = w.groups();
  const std::uint32_t mask = (1u << w.bits) - 1;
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
      // Since w = s·q + b, Σw·x = s·Σq·x + b·Σx, so one prepared group sum takes the place of
      // adding the bias to every input.
      acc += scaleAt(w.scaleType, w.scales, si + j) * dot + scaleAt(w.scaleType, w.biases, si + j) * sums[j];
    }
    y[r] = acc + (w.bias ? w.bias[r] : 0.0f);
  }
}

// ---- shared by the SIMD paths ----

// A row's scales (or biases) as floats, and Σ biases·group sums.
template <ScaleType T>
LM_AVX2 const float* rowFloats(const void* p, std::size_t at, int n, float* out) {
  // F32 scales are returned in place and `out` is untouched. The 16-bit types are converted eight
  // at a time into `out`, which must hold n floats.
  if constexpr (T == ScaleType::F32) {
    return static_cast<const float*>(p) + at;
  } else {
    const auto* h = static_cast<const std::uint16_t*>(p) + at;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
      const __m256 f = T == ScaleType::F16 ? _mm256_cvtph_ps(v)
                                           : _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
      _mm256_storeu_ps(out + i, f);
    }
    for (; i < n; ++i) out[i] = T == ScaleType::F16 ? _cvtsh_ss(h[i]) : bfloat16ToFloat(h[i]);
    return out;
  }
}

// Adds the eight lanes by folding the halves together: 8 to 4, then 2, then 1.
LM_AVX2 inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Uses four 8-wide accumulators over 32 floats per step, then single 8-wide steps, then a scalar
// tail.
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

// Computes y += a·x, 8 floats per step.
LM_AVX2 void axpyAvx2(float a, const float* x, float* y, int n) {
  const __m256 va = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// Each run of 32 inputs gives an integer dot product, times the run's weight scale (that of
// its group, sc[run·32 / G]) and its input scale.

LM_AVX2 inline __m256 eightBytesAsFloats(__m128i b) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)); }

// Σ over the runs the input takes in float of the run's weight scale times Σ q·x. 4-bit runs
// are 16 bytes, even values in the low nibbles; 8-bit runs are 32 bytes in order.
template <int G, int Bits>
LM_AVX2 inline float floatRunsDot(const std::uint8_t* q, const float* sc, const MatVecInput& in) {
  // Float copy k belongs to runs[k], so copies and run numbers are read in step.
  const std::vector<int>& runs = in.floatRuns();
  float s = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const int run = runs[k];
    __m256 acc;
    if constexpr (Bits == 4) {
      const float* x = in.floatEvenOdd() + k * 32;
      const __m128i nibble = _mm_set1_epi8(0x0F);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + run * 16));
      // The low nibbles are the run's even values and pair with the first 16 even-ordered floats:
      // bytes 0-7 with x[0..8], and bytes 8-15, after the byte shift, with x[8..16]. The high
      // nibbles (odd values) pair with x[16..32].
      const __m128i lo = _mm_and_si128(v, nibble);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
      acc = _mm256_mul_ps(eightBytesAsFloats(lo), _mm256_loadu_ps(x));
      acc = _mm256_fmadd_ps(eightBytesAsFloats(_mm_srli_si128(lo, 8)), _mm256_loadu_ps(x + 8), acc);
      acc = _mm256_fmadd_ps(eightBytesAsFloats(hi), _mm256_loadu_ps(x + 16), acc);
      acc = _mm256_fmadd_ps(eightBytesAsFloats(_mm_srli_si128(hi, 8)), _mm256_loadu_ps(x + 24), acc);
    } else {
      const float* x = in.floatNatural() + k * 32;
      const std::uint8_t* b = q + run * 32;
      auto eight = [b](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)); };
      acc = _mm256_mul_ps(eightBytesAsFloats(eight(0)), _mm256_loadu_ps(x));
      acc = _mm256_fmadd_ps(eightBytesAsFloats(eight(8)), _mm256_loadu_ps(x + 8), acc);
      acc = _mm256_fmadd_ps(eightBytesAsFloats(eight(16)), _mm256_loadu_ps(x + 16), acc);
      acc = _mm256_fmadd_ps(eightBytesAsFloats(eight(24)), _mm256_loadu_ps(x + 24), acc);
    }
    // The weight scale is that of the run's group, for example G 128 and run 5 give group 1. No
    // input scale is applied because x is float, and no bias because the group sums already
    // include these inputs.
    s += sc[run * 32 / G] * hsum256(acc);
  }
  return s;
}

// The hardware prefetchers stop at page boundaries, and a product's loop holds too few loads in
// flight to cover the memory latency alone: the weights are fetched a page ahead (the rows of a
// matrix lie one after the other) and the scales a few rows ahead.
constexpr int kWeightBytesAhead = 4096;
// The scales are fetched for the row this many rows ahead of the one being computed.
constexpr int kScaleRowsAhead = 4;

template <ScaleType T>
inline void prefetchRowScales(const LinearWeight& w, int r, int r1) {
  // Rows past the range end are not prefetched.
  if (r >= r1) return;
  constexpr std::size_t size = T == ScaleType::F32 ? 4 : 2;
  const std::size_t bytes = static_cast<std::size_t>(w.groups()) * size, at = static_cast<std::size_t>(r) * bytes;
  // Issues one prefetch per 64-byte line of the row's scales and biases.
  for (std::size_t i = 0; i < bytes; i += 64) {
    _mm_prefetch(static_cast<const char*>(w.scales) + at + i, _MM_HINT_T0);
    _mm_prefetch(static_cast<const char*>(w.biases) + at + i, _MM_HINT_T0);
  }
}

// ---- AVX2 ----

template <ScaleType T, int G, int Bits>
LM_AVX2 void rowsAvx2(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  // For each row, sums each run's integer dot product times its weight scale and input scale, then
  // adds the biases' dot with the group sums, the float runs and the layer bias.
  const int groups = w.groups();
  const int runs = w.cols / 32;
  const float* sums = in.groupSums(G);
  const float* xs = in.runScales();
  const std::int16_t* xq = Bits == 4 ? in.evenOdd() : in.natural();
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // Stack buffers for converted 16-bit scales hold up to 2048 groups; matVecRows sends wider rows
  // to the scalar path.
  float scaleBuffer[2048], biasBuffer[2048];
  for (int r = r0; r < r1; ++r) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(w.words + static_cast<std::size_t>(r) * w.wordsPerRow);
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    const float* sc = rowFloats<T>(w.scales, si, groups, scaleBuffer);
    const float* bi = rowFloats<T>(w.biases, si, groups, biasBuffer);
    __m256 total = _mm256_setzero_ps();
    prefetchRowScales<T>(w, r + kScaleRowsAhead, r1);
    for (int run = 0; run < runs; ++run) {
      // Issues one prefetch per 64 bytes of weights: a 4-bit run is 16 bytes, so every fourth run,
      // and an 8-bit run is 32 bytes, so every second.
      if ((run & (Bits == 8 ? 1 : 3)) == 0) _mm_prefetch(reinterpret_cast<const char*>(q + run * Bits * 4 + kWeightBytesAhead), _MM_HINT_T0);
      __m256i acc;
      if constexpr (Bits == 4) {
        // Run `run` is half h of 64-run c: its even inputs at 16h, its odd ones at 32 + 16h.
        const std::int16_t* x = xq + (run / 2) * 64 + (run % 2) * 16;
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + run * 16));
        // Widens the 16 even values to int16; madd multiplies them with the even inputs and adds
        // adjacent pairs into 8 int32 lanes.
        const __m256i lo = _mm256_cvtepu8_epi16(_mm_and_si128(v, nibble));
        const __m256i hi = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(v, 4), nibble));
        acc = _mm256_add_epi32(_mm256_madd_epi16(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))),
                               _mm256_madd_epi16(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32))));
      } else {
        const std::int16_t* x = xq + run * 32;
        const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + run * 32)));
        const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + run * 32 + 16)));
        acc = _mm256_add_epi32(_mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x))),
                               _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16))));
      }
      // The combined factor turns the integer sum back into Σq·x; for a floated run xs is 0, so
      // the term drops out.
      total = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc), _mm256_set1_ps(sc[run * 32 / G] * xs[run]), total);
    }
    __m256 biasTotal = _mm256_setzero_ps();
    int j = 0;
    // The bias term is computed 8 groups at a time, with a scalar tail for the rest.
    for (; j + 8 <= groups; j += 8)
      biasTotal = _mm256_fmadd_ps(_mm256_loadu_ps(bi + j), _mm256_loadu_ps(sums + j), biasTotal);
    float biasSum = hsum256(biasTotal);
    for (; j < groups; ++j) biasSum += bi[j] * sums[j];
    // Taken only when prepare found outlier runs.
    const float wide = in.floatRuns().empty() ? 0.0f : floatRunsDot<G, Bits>(q, sc, in);
    y[r] = hsum256(total) + wide + biasSum + (w.bias ? w.bias[r] : 0.0f);
  }
}

// ---- AVX-512 ----

template <ScaleType T, int G, int Bits>
LM_AVX512 void rowsAvx512(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1) {
  // Works on chunks of 64 inputs (two runs), with 16 int32 lanes, and reduces the lanes once per
  // row.
  const int groups = w.groups();
  const int chunks = w.cols / 64;
  const float* sums = in.groupSums(G);
  const float* lanes = in.laneScales();
  const std::int16_t* xq = Bits == 4 ? in.evenOdd() : in.natural();
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  alignas(64) float scaleBuffer[2048], biasBuffer[2048];
  for (int r = r0; r < r1; ++r) {
    const auto* q = reinterpret_cast<const std::uint8_t*>(w.words + static_cast<std::size_t>(r) * w.wordsPerRow);
    const std::size_t si = static_cast<std::size_t>(r) * groups;
    const float* sc = rowFloats<T>(w.scales, si, groups, scaleBuffer);
    const float* bi = rowFloats<T>(w.biases, si, groups, biasBuffer);
    __m512 total = _mm512_setzero_ps();
    prefetchRowScales<T>(w, r + kScaleRowsAhead, r1);
    for (int c = 0; c < chunks; ++c) {
      // A 4-bit chunk is 32 bytes, so every other chunk is prefetched; an 8-bit chunk is 64 bytes,
      // so every chunk is.
      if (Bits == 8 || (c & 1) == 0) _mm_prefetch(reinterpret_cast<const char*>(q + c * Bits * 8 + kWeightBytesAhead), _MM_HINT_T0);
      // Lanes 0-7 hold the chunk's first run of 32 inputs, lanes 8-15 the second.
      __m512 weightScale;
      // With groups of 32 the two runs have their own scales, and mask 0xFF00 puts sc[2c+1] in
      // lanes 8-15. Larger groups cover the whole chunk with one scale; for example, G 128 and c 3
      // give group 1.
      if constexpr (G == 32)
        weightScale = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(sc[2 * c]), _mm512_set1_ps(sc[2 * c + 1]));
      else
        weightScale = _mm512_set1_ps(sc[c * 64 / G]);
      const std::int16_t* x = xq + c * 64;
      __m512i acc;
      if constexpr (Bits == 4) {
        // 32 bytes: 64 values, the even ones in the low nibbles; lane k covers values 4k…4k+3.
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + c * 32));
        const __m512i lo = _mm512_cvtepu8_epi16(_mm256_and_si256(v, nibble));
        const __m512i hi = _mm512_cvtepu8_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
        acc = _mm512_madd_epi16(lo, _mm512_loadu_si512(x));
        // The VNNI multiply-add adds the odd values' products with the odd inputs into the same
        // lanes.
        acc = _mm512_dpwssd_epi32(acc, hi, _mm512_loadu_si512(x + 32));
      } else {
        // 64 bytes: pairs of each run of 32 folded into 8 lanes, the first run low, the second high.
        const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + c * 64)));
        const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + c * 64 + 32)));
        const __m512i pa = _mm512_madd_epi16(a, _mm512_loadu_si512(x));
        const __m512i pb = _mm512_madd_epi16(b, _mm512_loadu_si512(x + 32));
        // Lanes i and i+8 of pa both belong to the first run, so adding the halves leaves its 8
        // partial sums.
        const __m256i ra = _mm256_add_epi32(_mm512_castsi512_si256(pa), _mm512_extracti64x4_epi64(pa, 1));
        const __m256i rb = _mm256_add_epi32(_mm512_castsi512_si256(pb), _mm512_extracti64x4_epi64(pb, 1));
        acc = _mm512_inserti64x4(_mm512_castsi256_si512(ra), rb, 1);
      }
      // Each lane's factor is the weight scale times the input scale of the run that lane belongs
      // to.
      total = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc), _mm512_mul_ps(weightScale, _mm512_loadu_ps(lanes + c * 16)), total);
    }
    __m512 biasTotal = _mm512_setzero_ps();
    for (int j = 0; j < groups; j += 16) {
      // The last step loads only the remaining groups; for example, with 20 groups the step at j
      // 16 uses mask 0xF.
      const __mmask16 m = groups - j >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (groups - j)) - 1);
      biasTotal = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, bi + j), _mm512_maskz_loadu_ps(m, sums + j), biasTotal);
    }
    const float wide = in.floatRuns().empty() ? 0.0f : floatRunsDot<G, Bits>(q, sc, in);
    y[r] = _mm512_reduce_add_ps(total) + wide + _mm512_reduce_add_ps(biasTotal) + (w.bias ? w.bias[r] : 0.0f);
  }
}

// Runs 32 floats per step, then one 16-wide step, then a masked tail; for example, n 21 gives one
// 16-wide step and mask 0x1F.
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

template <ScaleType T, int Bits>
RowsFn pickSimd(int group, KernelLevel level) {
  // Group sizes as constants, so that a run's scale index is a shift.
  auto sized = [group](RowsFn g32, RowsFn g64, RowsFn g128) { return group == 32 ? g32 : group == 64 ? g64 : g128; };
  if (level == KernelLevel::avx512)
    return sized(rowsAvx512<T, 32, Bits>, rowsAvx512<T, 64, Bits>, rowsAvx512<T, 128, Bits>);
  return sized(rowsAvx2<T, 32, Bits>, rowsAvx2<T, 64, Bits>, rowsAvx2<T, 128, Bits>);
}

template <ScaleType T>
RowsFn pickSimd(int bits, int group, KernelLevel level) {
  // Any width other than 4 takes the 8-bit kernels; matVecRows passes only 4 or 8.
  return bits == 4 ? pickSimd<T, 4>(group, level) : pickSimd<T, 8>(group, level);
}

// Plain weights use the float dot product on the unprepared x, row by row.
void rowsPlain(const LinearWeight& w, const MatVecInput& in, float* y, int r0, int r1, KernelLevel level) {
  for (int r = r0; r < r1; ++r)
    y[r] = dotProduct(w.values + static_cast<std::size_t>(r) * w.cols, in.x(), w.cols, level) + (w.bias ? w.bias[r] : 0.0f);
}

}  // namespace

void matVecRows(const LinearWeight& w, const MatVecInput& in, float* y, int rowBegin, int rowEnd, KernelLevel level) {
  // For plain weights, only the pointer kept by prepare is used.
  if (!w.quantized()) return rowsPlain(w, in, y, rowBegin, rowEnd, level);
  // The SIMD paths take 4 and 8 bits over whole runs of 64 inputs; the rest is generic.
  if (level == KernelLevel::scalar || (w.bits != 4 && w.bits != 8) || w.cols % 64 != 0 || w.groups() > 2048)
    return rowsQuantizedScalar(w, in, y, rowBegin, rowEnd);
  RowsFn fn = nullptr;
  switch (w.scaleType) {
    case ScaleType::F32: fn = pickSimd<ScaleType::F32>(w.bits, w.groupSize, level); break;
    case ScaleType::F16: fn = pickSimd<ScaleType::F16>(w.bits, w.groupSize, level); break;
    case ScaleType::BF16: fn = pickSimd<ScaleType::BF16>(w.bits, w.groupSize, level); break;
  }
  // Each of the three scale types sets fn in its own case.
  fn(w, in, y, rowBegin, rowEnd);
}

// Writes the rows as floats into `out`, which must hold (rowEnd − rowBegin)·cols values; this path
// is scalar whatever the level.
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
      // A 4-bit value i is the low nibble of byte i/2 when i is even and the high nibble when it
      // is odd, following the low-bits-first stream.
      if (w.bits == 4) {
        for (int i = 0; i < g; i += 2) {
          const std::uint8_t v = bytes[(base + i) / 2];
          o[base + i] = s * static_cast<float>(v & 0x0F) + b;
          o[base + i + 1] = s * static_cast<float>(v >> 4) + b;
        }
      } else if (w.bits == 8) {
        for (int i = 0; i < g; ++i) o[base + i] = s * static_cast<float>(bytes[base + i]) + b;
      } else {
        // Other widths go through unpack one value at a time.
        for (int i = 0; i < g; ++i) o[base + i] = s * static_cast<float>(unpack(words, base + i, w.bits, mask)) + b;
      }
    }
  }
  (void)level;
}

// Dispatches on the level; scalar, and any value without a case, falls through to the portable
// loop.
float dotProduct(const float* a, const float* b, int n, KernelLevel level) {
  switch (level) {
    case KernelLevel::avx512: return dotAvx512(a, b, n);
    case KernelLevel::avx2: return dotAvx2(a, b, n);
    case KernelLevel::scalar: break;
  }
  return dotScalar(a, b, n);
}

void axpy(float a, const float* x, float* y, int n, KernelLevel level) {
  // The AVX-512 level also uses the AVX2 axpy, since that level implies AVX2 support.
  if (level != KernelLevel::scalar) return axpyAvx2(a, x, y, n);
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

}  // namespace platform::lm
