// The matrix–vector and dequantization kernels of every level against a plain reading of the
// bit stream, for every width, group size and scale type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "Platform/LanguageModel/MatVecKernels.hpp"

namespace {

using namespace platform::lm;

// Rebiases the exponent from 127 to 15 and keeps the top 10 mantissa bits. The input must be a
// normal float within half range. For 0.01f, the float exponent field 120 becomes 8.
std::uint16_t toHalf(float f) {
  // Values here are normal and small: round to nearest through the bit pattern.
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const int exp = static_cast<int>((u >> 23) & 0xFF) - 127 + 15;
  const std::uint32_t mant = (u >> 13) & 0x3FFu;
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | mant);
}

// One parameterised case: bit width, values per scale/bias group, and the storage type of scales
// and biases.
struct QuantizedCase {
  int bits, group;
  ScaleType scales;
};

class QuantizedKernels : public ::testing::TestWithParam<QuantizedCase> {};

TEST_P(QuantizedKernels, EveryLevelMatchesTheBitStream) {
  const auto [bits, group, scaleType] = GetParam();
  // 37 rows split unevenly into ranges 0–20 and 20–37. 256 columns divide by every group size, and
  // 256 × bits is a whole number of 32-bit words for every width.
  const int rows = 37, cols = 256;
  // The seed depends only on the case, so each case draws the same data on every run.
  std::mt19937 rng(bits * 1000 + group);
  std::uniform_int_distribution<std::uint32_t> word;
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  // Words per row are cols × bits / 32, e.g. 256 × 3 / 32 = 24 for 3 bits.
  const std::size_t wordsPerRow = static_cast<std::size_t>(cols) * bits / 32;
  std::vector<std::uint32_t> words(rows * wordsPerRow);
  for (auto& w : words) w = word(rng);
  const int groups = cols / group;
  std::vector<float> s(rows * groups), b(rows * groups), x(cols), bias(rows);
  // Scales fall in 0.01–0.06 and are always positive. Biases have a magnitude of 0.1–1 and a
  // random sign.
  for (auto& v : s) v = 0.01f + 0.05f * std::abs(uni(rng));
  for (auto& v : b) v = std::copysign(0.1f + 0.9f * std::abs(uni(rng)), uni(rng));
  for (auto& v : x) v = uni(rng);
  for (auto& v : bias) v = uni(rng);

  // Scales and biases stored in the case's type; the reference uses the stored values.
  std::vector<std::uint16_t> s16(s.size()), b16(b.size());
  // F16 and BF16 values are stored, then read back into s and b, so the reference uses exactly the
  // precision the kernels see. BF16 keeps the top 16 bits of the float.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (scaleType == ScaleType::F16) {
      s16[i] = toHalf(s[i]), b16[i] = toHalf(b[i]);
      s[i] = halfToFloat(s16[i]), b[i] = halfToFloat(b16[i]);
    } else if (scaleType == ScaleType::BF16) {
      std::uint32_t u;
      std::memcpy(&u, &s[i], 4), s16[i] = static_cast<std::uint16_t>(u >> 16), s[i] = bfloat16ToFloat(s16[i]);
      std::memcpy(&u, &b[i], 4), b16[i] = static_cast<std::uint16_t>(u >> 16), b[i] = bfloat16ToFloat(b16[i]);
    }
  }
  LinearWeight w;
  w.rows = rows, w.cols = cols, w.bits = bits, w.groupSize = group;
  w.words = words.data(), w.wordsPerRow = wordsPerRow, w.scaleType = scaleType, w.bias = bias.data();
  // scales and biases point at float data for F32 and at 16-bit patterns otherwise, as scaleType
  // tells the kernels.
  w.scales = scaleType == ScaleType::F32 ? static_cast<const void*>(s.data()) : s16.data();
  w.biases = scaleType == ScaleType::F32 ? static_cast<const void*>(b.data()) : b16.data();

  // Reference: value i of a row from bits i·bits … i·bits+bits-1 of its bytes, read one by one.
  std::vector<double> dense(static_cast<std::size_t>(rows) * cols), yRef(rows), yAbs(rows);
  for (int r = 0; r < rows; ++r) {
    // Values are packed least significant bit first across bytes and may straddle a byte. With 3
    // bits, value 2 uses bits 6 and 7 of byte 0 and bit 0 of byte 1.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data() + r * wordsPerRow);
    double acc = bias[r];
    for (int i = 0; i < cols; ++i) {
      std::uint32_t q = 0;
      for (int k = 0; k < bits; ++k) {
        const std::size_t bit = static_cast<std::size_t>(i) * bits + k;
        q |= static_cast<std::uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
      }
      // Each row has `groups` scale/bias pairs, and column i uses pair i / group of its row.
      const int g = r * groups + i / group;
      dense[static_cast<std::size_t>(r) * cols + i] = static_cast<double>(s[g]) * q + b[g];
      acc += dense[static_cast<std::size_t>(r) * cols + i] * x[i];
      // yAbs sums the magnitudes of the products, so the tolerance grows with the size of the
      // terms, not with a sum that may cancel.
      yAbs[r] += std::abs(dense[static_cast<std::size_t>(r) * cols + i] * x[i]);
    }
    yRef[r] = acc;
  }

  MatVecInput in;
  // The input is prepared once and shared by every level.
  in.prepare(x.data(), cols);
  for (KernelLevel level : {KernelLevel::scalar, KernelLevel::avx2, KernelLevel::avx512}) {
    if (!kernelLevelSupported(level)) continue;
    // -999 marks rows no call wrote, so a row skipped by the range split fails the check.
    std::vector<float> y(rows, -999.0f);
    matVecRows(w, in, y.data(), 0, 20, level);  // two ranges, as the pool hands them out
    matVecRows(w, in, y.data(), 20, rows, level);
    for (int r = 0; r < rows; ++r)
      // The SIMD paths round inputs to 16 bits per run of 32, relative to the run's largest.
      ASSERT_NEAR(y[r], yRef[r], 1e-4 * (1 + yAbs[r])) << kernelLevelName(level) << " row " << r;
    // Rows 3 to 36, that is 34 rows, are dequantized and compared with the reference from row 3
    // onwards.
    std::vector<float> tile(static_cast<std::size_t>(rows - 3) * cols);
    dequantizeRows(w, 3, rows, tile.data(), level);
    for (std::size_t i = 0; i < tile.size(); ++i)
      ASSERT_NEAR(tile[i], dense[3 * static_cast<std::size_t>(cols) + i], 1e-5) << kernelLevelName(level) << " value " << i;
  }
}

// 6 widths × 3 group sizes with F16, plus 2 scale types × 3 widths at group 64: 24 cases.
std::vector<QuantizedCase> allCases() {
  std::vector<QuantizedCase> out;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) out.push_back({bits, group, ScaleType::F16});
  for (ScaleType t : {ScaleType::F32, ScaleType::BF16})
    for (int bits : {3, 4, 8}) out.push_back({bits, 64, t});
  return out;
}

// Names each instance by its parameters, e.g. bits4_group64_f16.
INSTANTIATE_TEST_SUITE_P(Widths, QuantizedKernels, ::testing::ValuesIn(allCases()), [](const auto& info) {
  const char* t = info.param.scales == ScaleType::F32 ? "f32" : info.param.scales == ScaleType::F16 ? "f16" : "bf16";
  return "bits" + std::to_string(info.param.bits) + "_group" + std::to_string(info.param.group) + "_" + t;
});

// Real decoders' activations have outlier channels; one channel hundreds of times the rest
// must not cost the other inputs of its run their precision on the SIMD paths.
TEST(QuantizedKernelsWithOutliers, LogitsStayNearTheFloatOnes) {
  const int rows = 64, cols = 2048;
  for (int bits : {4, 8}) {
    std::mt19937 rng(bits);
    std::uniform_int_distribution<std::uint32_t> word;
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    const std::size_t wordsPerRow = static_cast<std::size_t>(cols) * bits / 32;
    std::vector<std::uint32_t> words(rows * wordsPerRow);
    for (auto& w : words) w = word(rng);
    const int group = 64, groups = cols / group;
    std::vector<float> s(rows * groups), b(rows * groups), x(cols);
    // 4 bits: 15 steps of 0.2 span 3.0, and the bias −0.2 × 15 / 2 = −1.5 centres it. 8 bits: 255
    // × 0.012 ≈ 3.06, and the bias is ≈ −1.53.
    const float step = bits == 4 ? 0.2f : 0.012f;  // weights spread over about ±1.5
    for (auto& v : s) v = step;
    for (auto& v : b) v = -step * ((1 << bits) - 1) / 2.0f;
    for (auto& v : x) v = uni(rng);
    // Two channels become 400 times larger.
    for (int c : {300, 1337}) x[c] *= 400.0f;
    LinearWeight w;
    w.rows = rows, w.cols = cols, w.bits = bits, w.groupSize = group;
    w.words = words.data(), w.wordsPerRow = wordsPerRow, w.scaleType = ScaleType::F32;
    w.scales = s.data(), w.biases = b.data();

    std::vector<float> dense(static_cast<std::size_t>(cols));
    std::vector<double> yRef(rows);
    for (int r = 0; r < rows; ++r) {
      // The reference is built from the scalar dequantizer, so this test checks only the
      // matrix–vector paths against those values.
      dequantizeRows(w, r, r + 1, dense.data(), KernelLevel::scalar);
      for (int i = 0; i < cols; ++i) yRef[r] += static_cast<double>(dense[i]) * x[i];
    }
    MatVecInput in;
    in.prepare(x.data(), cols);
    for (KernelLevel level : {KernelLevel::scalar, KernelLevel::avx2, KernelLevel::avx512}) {
      if (!kernelLevelSupported(level)) continue;
      std::vector<float> y(rows);
      matVecRows(w, in, y.data(), 0, rows, level);
      // Absolute: logits of a few hundred, where a shift of 1e-2 already moves sampling.
      for (int r = 0; r < rows; ++r) ASSERT_NEAR(y[r], yRef[r], 1e-2) << kernelLevelName(level) << " bits " << bits << " row " << r;
    }
  }
}

// Plain float weights set through `values`. The lengths are not multiples of the SIMD widths, so
// the tail handling is exercised.
TEST(PlainKernels, DotAndRowsOfOddLengthsAgreeAcrossLevels) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  for (int n : {1, 7, 16, 33, 100}) {
    std::vector<float> a(n), x(n);
    for (auto& v : a) v = uni(rng);
    for (auto& v : x) v = uni(rng);
    double ref = 0;
    for (int i = 0; i < n; ++i) ref += static_cast<double>(a[i]) * x[i];
    LinearWeight w;
    w.rows = 1, w.cols = n, w.values = a.data();
    MatVecInput in;
    in.prepare(x.data(), n);
    for (KernelLevel level : {KernelLevel::scalar, KernelLevel::avx2, KernelLevel::avx512}) {
      if (!kernelLevelSupported(level)) continue;
      float y = 0;
      matVecRows(w, in, &y, 0, 1, level);
      EXPECT_NEAR(y, ref, 1e-5) << kernelLevelName(level) << " n " << n;
      std::vector<float> acc(x);
      // axpy adds 0.5 × a to acc in place. acc starts as a copy of x, so each element must equal x
      // + 0.5a.
      axpy(0.5f, a.data(), acc.data(), n, level);
      for (int i = 0; i < n; ++i) ASSERT_FLOAT_EQ(acc[i], x[i] + 0.5f * a[i]);
    }
  }
}

}  // namespace
