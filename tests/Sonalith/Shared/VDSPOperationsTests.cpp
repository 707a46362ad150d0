#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonalith/Shared/VDSPOperations.hpp"

namespace {

namespace VDSPOperations = sonalith::VDSPOperations;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(VDSPOperations, L2NormalizeRows) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},  // the norm floor of 1e-12 keeps zeros at zero
      {{-2}, {-1}},
  };
  for (const auto& c : cases) {
    const auto out = VDSPOperations::l2Normalize(c.in);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
  }
}

TEST(VDSPOperations, L2NormalizeMultipliesByTheReciprocalAndFloorsTheNorm) {
  // Every element is x × (1 / norm), bit for bit, not x / norm.
  const std::vector<float> x{0.3f, 0.7f, 1.1f, -2.9f, 5.3f};
  float s = 0;
  for (float v : x) s += v * v;
  const float scale = 1.0f / std::sqrt(s);
  const auto out = VDSPOperations::l2Normalize(x);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[i], x[i] * scale);

  // Below the floor the vector is scaled by 1e12 and stays shorter than one.
  const std::vector<float> tiny{1e-14f, 0.0f};
  const auto t = VDSPOperations::l2Normalize(tiny);
  EXPECT_NEAR(t[0], 1e-14f * (1.0f / 1e-12f), 1e-6f);
  EXPECT_LT(t[0], 0.5f);

  const auto n = VDSPOperations::l2Normalize(std::vector<float>{1, kNaN, 2});
  for (float v : n) EXPECT_TRUE(std::isnan(v));
}

TEST(VDSPOperations, LogSumExpRows) {
  EXPECT_EQ(VDSPOperations::logSumExp({}), -kInf);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{2.5f}), 2.5f);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f));
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{-1, 0, 1}), std::log(std::exp(-1.f) + 1 + std::exp(1.f)),
              1e-6);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-kInf, 0}), 0.0f);
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{-kInf, -kInf})));
  // A NaN after the first element never becomes the maximum, but it still reaches the sum.
  EXPECT_TRUE(std::isnan(VDSPOperations::logSumExp(std::vector<float>{0, kNaN})));
}

}  // namespace
