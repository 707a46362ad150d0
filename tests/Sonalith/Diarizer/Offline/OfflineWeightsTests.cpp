/*
 * Checks linear weight interpolation between row counts and the static shape helpers of
 * OfflineEmbeddingExtractor, using only hand-built ShapeConstraints, with no models loaded.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Sonalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

using namespace sonalith;
using platform::ShapeConstraint;

TEST(WeightInterpolation, Rows) {
  const float a = 2, b = 6;
  // With a=2 and b=6, 2→4 gives 2, 3, 5, 6 with the end rows kept. 4→2 averages pairs, (1+3)/2=2
  // and (5+9)/2=7. 1→3 repeats the one value, and 3→3 is the identity.
  struct Case {
    int in, out;
    std::vector<float> values, expected;
  } cases[] = {
      {2, 4, {a, b}, {a, 0.75f * a + 0.25f * b, 0.25f * a + 0.75f * b, b}},
      {4, 2, {1, 3, 5, 9}, {2, 7}},
      {1, 3, {4}, {4, 4, 4}},
      {3, 3, {1, 2, 3}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    const WeightInterpolation::InterpolationCoefficients k(c.in, c.out);
    const auto got = k.interpolate(c.values);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.in << "->" << c.out << " @" << i;
    // Empty input gives empty output, whatever the row counts.
    EXPECT_TRUE(k.interpolate({}).empty());
  }
  // With one source row, the highest source index is 0.
  EXPECT_EQ(WeightInterpolation::InterpolationCoefficients(1, 5).maxSourceIndex, 0);
}

TEST(OfflineEmbeddingShapes, FromHandBuiltConstraints) {
  using X = OfflineEmbeddingExtractor;
  ShapeConstraint zeroLast = ShapeConstraint::fixedShape({1, 0});
  ShapeConstraint none;
  ShapeConstraint enumerated;
  enumerated.kind = ShapeConstraint::Kind::enumerated;
  enumerated.enumeratedShapes = {{1, 0, 400}, {1, 1, 800}};
  enumerated.shape = {1, 0, 400};
  ShapeConstraint ranges;
  ranges.kind = ShapeConstraint::Kind::range;
  ranges.sizeRanges = {{1, 1}, {0, std::nullopt}, {160000, 160000}};

  // Element counts: the last positive dimension or the one before it, else the fallback.
  EXPECT_EQ(X::resolveElementCount(zeroLast, 589), 1);
  EXPECT_EQ(X::resolveElementCount(none, 589), 589);
  EXPECT_EQ(X::resolveElementCount(std::nullopt, 589), 589);
  EXPECT_EQ(X::resolveElementCount(ShapeConstraint::fixedShape({0, 0}), 7), 7);
  EXPECT_EQ(X::resolveElementCount(ShapeConstraint::fixedShape({1, 1, 80000}), 160000), 80000);

  // Gives the rank of the constraint's shape, and 0 when there is no constraint.
  EXPECT_EQ(X::dimensionHint(enumerated), 3);
  EXPECT_EQ(X::dimensionHint(zeroLast), 2);
  EXPECT_EQ(X::dimensionHint(ranges), 3);
  EXPECT_EQ(X::dimensionHint(none), 0);

  EXPECT_EQ(X::sanitizedShape(zeroLast, {1, 1}), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(X::sanitizedShape(none, {1, 589}), (std::vector<int64_t>{1, 589}));
  EXPECT_EQ(X::sanitizedShape(enumerated, {1, 1, 160000}), (std::vector<int64_t>{1, 1, 400}));
  EXPECT_EQ(X::sanitizedShape(ranges, {1, 5}), (std::vector<int64_t>{1, 5, 160000}));
  EXPECT_EQ(X::sanitizedShape(std::vector<int64_t>{}, {0, -3}), (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(X::sanitizedShape(std::vector<int64_t>{0, 0, 0}, {}), (std::vector<int64_t>{1, 1, 1}));
}
