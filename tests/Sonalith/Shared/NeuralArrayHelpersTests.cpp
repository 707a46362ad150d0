/*
 * Tests the aligned array helpers. They compute padded strides, allocate zero-filled aligned
 * arrays, make bounds-checked views that share the source's storage, copy by strides and convert
 * to half precision. The file also tests a pool that keeps one buffer per key, offset copying into
 * aligned arrays, feature providers that pass arrays through without copying, and the fixed error
 * messages.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Sonalith/Shared/ANEMemoryUtils.hpp"
#include "Sonalith/Shared/DiarizerError.hpp"

using platform::MultiArray;
using platform::MultiArrayDataType;
using sonalith::ANEMemoryOptimizer;
using sonalith::ANEMemoryUtils;
using sonalith::DiarizerError;

TEST(ANEMemoryUtils, PaddedStrides) {
  using V = std::vector<int64_t>;
  // The innermost size 20 is padded to 32 while 32 already fits, so axis 0 of {1,3,20} strides 3 ×
  // 32 = 96. A one-dimensional shape keeps stride 1.
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({1, 3, 20}), (V{96, 32, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({2, 32}), (V{32, 1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({5}), (V{1}));
  EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides({}), V{});
}

TEST(ANEMemoryUtils, AlignedArraysReserveWholePaddedRows) {
  auto a = ANEMemoryUtils::createAlignedArray({1, 3, 20}, MultiArrayDataType::Float32, true);
  // Three padded rows of 32 floats take 96 × 4 = 384 bytes, starting on a 64-byte boundary.
  EXPECT_EQ(a.byteCount(), 384u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % 64, 0u);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{96, 32, 1}));
  for (int i = 0; i < 96; ++i) EXPECT_EQ(a.data<float>()[i], 0.0f);
  // Even one 2-byte element, or an empty shape, reserves 64 bytes.
  EXPECT_EQ(ANEMemoryUtils::createAlignedArray({1}, MultiArrayDataType::Float16, true).byteCount(), 64u);
  EXPECT_EQ(ANEMemoryUtils::createAlignedArray({}, MultiArrayDataType::Float32, false).byteCount(), 64u);

  try {
    ANEMemoryUtils::createAlignedArray({-2}, MultiArrayDataType::Float32, true);
    FAIL();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    EXPECT_EQ(e.code(), ANEMemoryUtils::ANEMemoryError::Code::invalidShape);
  }
  try {
    // 2^60 eight-byte elements would need 2^63 bytes. This is reported as allocationFailed, not as
    // invalidShape.
    ANEMemoryUtils::createAlignedArray({int64_t{1} << 40, int64_t{1} << 20}, MultiArrayDataType::Float64, false);
    FAIL();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    EXPECT_EQ(e.code(), ANEMemoryUtils::ANEMemoryError::Code::allocationFailed);
  }
}

TEST(ANEMemoryUtils, ViewsMustFitTheSourceAndKeepItAlive) {
  std::optional<MultiArray> view;
  {
    auto src = ANEMemoryUtils::createAlignedArray({4, 16}, MultiArrayDataType::Float32, true);
    // Index 63 is the last element of the unpadded 4 × 16 array.
    src.setValue(63, 5.0);
    // Offset 49 plus 16 elements reaches 65, past the 64 elements. Offset 48 ends exactly at 64.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(src, 49, {16}), ANEMemoryUtils::ANEMemoryError);
    view = ANEMemoryUtils::createZeroCopyView(src, 48, {16});  // ends exactly at the end
    // Two strides for a one-dimensional shape do not match its rank.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(src, 0, {2}, std::vector<int64_t>{1, 1}),
                 ANEMemoryUtils::ANEMemoryError);
  }
  // The view's element 15 is the source's element 63, and it is still readable after src leaves
  // scope.
  EXPECT_EQ(view->value(15), 5.0);  // the source is gone, its memory is not

  ANEMemoryOptimizer optimizer;
  auto src = optimizer.createAlignedArray({1, 64}, MultiArrayDataType::Float32);
  // The optimizer takes the shape before the offset and reports overflow as a DiarizerError. Here
  // 32 + 32 fits and 33 + 32 does not.
  EXPECT_NO_THROW(optimizer.createZeroCopyView(src, {32}, 32));
  try {
    optimizer.createZeroCopyView(src, {32}, 33);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.code(), DiarizerError::Code::invalidArrayBounds);
    EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
  }
}

TEST(ANEMemoryUtils, StrideAwareCopyAndHalfConversionFollowPaddedRows) {
  // An innermost size of 20 pads rows to 32 for the aligned array; a flat copy would shift rows.
  MultiArray src({3, 20}, MultiArrayDataType::Float32);
  for (int64_t i = 0; i < 60; ++i) src.setValue(i, static_cast<double>(i) + 0.25);
  auto padded = ANEMemoryUtils::createAlignedArray({3, 20}, MultiArrayDataType::Float32, true);
  ANEMemoryUtils::strideAwareCopy(src, padded);
  // toFloats reads in logical order, so padding does not count. Raw element 32 starts row two and
  // holds logical element 20.
  EXPECT_EQ(padded.toFloats(), src.toFloats());
  EXPECT_EQ(padded.data<float>()[32], 20.25f);

  auto half = ANEMemoryUtils::convertToFloat16(padded);
  EXPECT_EQ(half.dataType(), MultiArrayDataType::Float16);
  // The values 0.25 to 59.25 in steps of 0.25 need at most 8 significant bits, which half
  // precision holds exactly.
  EXPECT_EQ(half.toFloats(), src.toFloats());  // all values are exact in half precision

  try {
    // A half-precision input is rejected.
    ANEMemoryUtils::convertToFloat16(half);
    FAIL();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    EXPECT_EQ(e.code(), ANEMemoryUtils::ANEMemoryError::Code::unsupportedDataType);
  }
}

// The pool hands back the buffer stored under a key while shape and type match. A change of either
// replaces the entry under that key.
TEST(ANEMemoryOptimizer, PoolHandsBackTheSameArrayUntilTheShapeChanges) {
  ANEMemoryOptimizer optimizer;
  auto a = optimizer.getPooledBuffer("k", {2, 16}, MultiArrayDataType::Float32);
  auto b = optimizer.getPooledBuffer("k", {2, 16}, MultiArrayDataType::Float32);
  EXPECT_TRUE(a.isSameArray(b));
  auto c = optimizer.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Float32);
  EXPECT_FALSE(c.isSameArray(a));
  EXPECT_TRUE(optimizer.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Float32).isSameArray(c));
  EXPECT_FALSE(optimizer.getPooledBuffer("k", {3, 16}, MultiArrayDataType::Int32).isSameArray(c));
  EXPECT_FALSE(optimizer.initializePooledBuffer("k", {3, 16}, MultiArrayDataType::Int32)
                   .isSameArray(optimizer.getPooledBuffer("j", {3, 16}, MultiArrayDataType::Int32)));
  // Only keys k and j exist, because replacing an entry does not add one.
  EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
  EXPECT_THROW(optimizer.getPooledBuffer("bad", {-1}, MultiArrayDataType::Float32), DiarizerError);
  // A failed allocation leaves no entry behind.
  EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
  optimizer.clearBufferPool();
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyOffsetsPadsAndFollowsStrides) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> values(10);
  std::iota(values.begin(), values.end(), 1.0f);

  auto flat = optimizer.createAlignedArray({16}, MultiArrayDataType::Float32);
  for (int64_t i = 0; i < 16; ++i) flat.setValue(i, -1);
  // The 10 values land at positions 4 to 13. The elements before the offset keep -1, and with
  // padding on the two after the values become 0.
  optimizer.optimizedCopy(values, flat, 4, true);
  std::vector<float> expected{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
  EXPECT_EQ(flat.toFloats(), expected);

  // Padded rows (2 × 5 in rows of 16): logical element 5 is the first of row two.
  auto padded = optimizer.createAlignedArray({2, 5}, MultiArrayDataType::Float32);
  optimizer.optimizedCopy(values, padded, 0, false);
  // With rows padded to 16, logical element 5 (value 6) sits at raw index 16.
  EXPECT_EQ(padded.data<float>()[16], 6.0f);
  EXPECT_EQ(padded.toFloats(), values);

  auto ints = optimizer.createAlignedArray({16}, MultiArrayDataType::Int32);
  // For an Int32 destination none of the float values are written, and with padding on all 16
  // elements read 0.
  optimizer.optimizedCopy(values, ints, 0, true);
  for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(ints.value(i), 0.0);

  // An offset equal to the length is accepted, while one past it throws out_of_range.
  EXPECT_NO_THROW(optimizer.optimizedCopy(values, flat, 16, true));
  EXPECT_THROW(optimizer.optimizedCopy(values, flat, 17, true), std::out_of_range);
}

TEST(ZeroCopyDiarizerFeatureProvider, ChainsAndBatchesWithoutCopying) {
  MultiArray w1({4}, MultiArrayDataType::Float32), w2({4}, MultiArrayDataType::Float32),
      w3({4}, MultiArrayDataType::Float32), m1({4}, MultiArrayDataType::Float32), m2({4}, MultiArrayDataType::Float32);
  // Waveforms and masks pair by position and stop at the shorter list, so 3 waveforms and 2 masks
  // give 2 providers.
  auto batch = sonalith::ZeroCopyDiarizerFeatureProvider::batchProvider({w1, w2, w3}, {m1, m2});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].featureNames(), (std::set<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(batch[1].featureValue("waveform")->multiArrayValue()->isSameArray(w2));

  EXPECT_FALSE(sonalith::ZeroCopyDiarizerFeatureProvider::chain(batch[0], "missing", "x"));
  // The renamed value from the source provider wins over the extra entry of the same name, and
  // "extra" is added beside it, giving two names.
  auto chained = sonalith::ZeroCopyDiarizerFeatureProvider::chain(
      batch[0], "mask", "input", {{"input", w3}, {"extra", platform::FeatureValue::fromInt64(1)}});
  ASSERT_TRUE(chained);
  EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->isSameArray(m1));
  EXPECT_EQ(chained->featureNames().size(), 2u);
}

TEST(DiarizerError, FixedMessages) {
  EXPECT_STREQ(DiarizerError(DiarizerError::Code::memoryAllocationFailed).what(),
               "Failed to allocate ANE-aligned memory.");
  // The detail is appended after "Processing failed: ", even when it is empty.
  EXPECT_STREQ(DiarizerError::processingFailed("").what(), "Processing failed: ");
  EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
}
