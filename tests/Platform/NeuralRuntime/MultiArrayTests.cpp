/*
 * Tests the multi-array type codes, the half-float conversions and the MultiArray buffer:
 * alignment and zeroing, strided addressing, caller memory wrapped with a deleter, views that keep
 * their source alive, reuse of per-thread records and memory blocks, bounds checks and copies
 * across types. Flat element indices in these tests run in row-major order over the logical shape,
 * whatever the strides. It ends with a feature provider that holds arrays by handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {
// Reads a float's bits through memcpy, so a test can step to the next representable float by
// adding 1.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float floatOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
}  // namespace

TEST(MultiArrayDataType, RawCodesAndSizes) {
  struct Case {
    MultiArrayDataType type;
    int32_t raw;
    std::size_t size;
    const char* name;
  };
  for (const auto& c : {Case{MultiArrayDataType::Float16, 65552, 2, "float16"},
                        Case{MultiArrayDataType::Float32, 65568, 4, "float32"},
                        Case{MultiArrayDataType::Float64, 65600, 8, "float64"},
                        Case{MultiArrayDataType::Int32, 131104, 4, "int32"}}) {
    EXPECT_EQ(platform::rawValue(c.type), c.raw);
    EXPECT_EQ(platform::multiArrayDataTypeFromRawValue(c.raw), c.type);
    EXPECT_EQ(platform::elementSize(c.type), c.size);
    EXPECT_EQ(platform::dataTypeFromName(c.name), c.type);
  }
  // A raw code outside the table gives an empty optional instead of throwing.
  EXPECT_FALSE(platform::multiArrayDataTypeFromRawValue(65536).has_value());
}

TEST(HalfFloat, EveryHalfRoundTripsExactly) {
  // All 65536 half bit patterns go to float and back.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = platform::halfToFloat(static_cast<uint16_t>(h));
    // A half is NaN when its five exponent bits are all set and its ten mantissa bits are not all
    // zero; for NaN only the quiet pattern must survive, not the payload.
    const bool nan = ((h >> 10) & 0x1f) == 0x1f && (h & 0x3ff) != 0;
    if (nan) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_EQ(platform::floatToHalf(f) & 0x7e00, 0x7e00) << h;  // stays a quiet NaN
    } else {
      ASSERT_EQ(platform::floatToHalf(f), h) << std::hex << h;
    }
  }
}

TEST(HalfFloat, RoundsToNearestEvenAtEveryBoundary) {
  struct Case {
    float in;
    uint16_t out;
  };
  // 65520 lies halfway between the largest half 65504 and the next step 65536, and ties go to
  // even, so it becomes infinity while 65519.99 stays at the maximum.
  const Case cases[] = {
      {1.0f, 0x3c00},          {-2.0f, 0xc000},          {65504.0f, 0x7bff},
      {65519.99f, 0x7bff},     {65520.0f, 0x7c00},       {1e10f, 0x7c00},
      {std::numeric_limits<float>::infinity(), 0x7c00},  {-0.0f, 0x8000},
      {5.9604645e-8f, 0x0001},  // smallest subnormal
      {2.9802322e-8f, 0x0000},  // exactly half of it: ties to even (0)
      {4.4703484e-8f, 0x0001},  // 0.75 of it rounds up
      {8.940697e-8f, 0x0002},   // 1.5 subnormals: ties to even (2)
      {6.1035156e-5f, 0x0400},  // smallest normal
      {1.0f + 1.0f / 2048, 0x3c00},                       // halfway between 1 and next: even is 1
      {1.0f + 3.0f / 2048, 0x3c02},                       // halfway, odd below: up
      {floatOf(bitsOf(1.0f + 1.0f / 2048) + 1), 0x3c01},  // just over halfway
  };
  for (const auto& c : cases) EXPECT_EQ(platform::floatToHalf(c.in), c.out) << c.in;
#ifdef __FLT16_MAX__
  // The compiler's own conversion is a second, independent reference.
  for (uint32_t b = 0; b < 0xffffffffu - 0x10001; b += 0x10001) {
    const float f = floatOf(b);
    if (std::isnan(f)) continue;
    const _Float16 ref = static_cast<_Float16>(f);
    uint16_t refBits;
    std::memcpy(&refBits, &ref, 2);
    ASSERT_EQ(platform::floatToHalf(f), refBits) << std::hex << b;
  }
#endif
}

TEST(MultiArray, AlignedZeroedAndAddressedThroughStrides) {
  // Strides {8, 1} place row 1 at element 8, so flat index 3 (row 1, column 0) lands at
  // data<float>()[8] and elements 3 to 7 of row 0 are padding.
  MultiArray a({2, 3}, MultiArrayDataType::Float32, {8, 1});  // rows padded to 8
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % 64, 0u);
  EXPECT_EQ(a.count(), 6);
  // The padding makes the layout non-contiguous, while count still gives the 6 logical elements.
  EXPECT_FALSE(a.isContiguous());
  EXPECT_EQ(a.byteCount() % 64, 0u);
  for (int64_t i = 0; i < 6; ++i) EXPECT_EQ(a.value(i), 0.0);
  for (int64_t i = 0; i < 6; ++i) a.setValue(i, static_cast<double>(i));
  EXPECT_EQ(a.data<float>()[8], 3.0f);  // row 1, column 0
  const int64_t idx[] = {1, 2};
  EXPECT_EQ(a.valueAt(idx), 5.0);
  EXPECT_EQ(a.toFloats(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // Flat indices run over the logical count, so 6 is out of range though the padded buffer is
  // larger.
  EXPECT_THROW(a.value(6), std::out_of_range);
  EXPECT_THROW(MultiArray({-1}, MultiArrayDataType::Float32), std::invalid_argument);
  EXPECT_THROW(MultiArray({2, 3}, MultiArrayDataType::Float32, {1, 1, 1}), std::invalid_argument);
  // 2^62 times 8 elements of 8 bytes overflows 64 bits, so the size computation must throw rather
  // than wrap.
  EXPECT_THROW(MultiArray({int64_t{1} << 62, 8}, MultiArrayDataType::Float64), std::invalid_argument);
}

TEST(MultiArray, AllocationFailureThrowsInsteadOfEndingTheProcess) {
  EXPECT_THROW(MultiArray::allocate({1}, MultiArrayDataType::Float32, {1}, std::size_t{1} << 62, false),
               std::bad_alloc);
}

TEST(MultiArray, CallerMemoryIsReleasedOnceByItsDeleterAfterTheLastView) {
  int released = 0;
  auto* mem = new float[12]();
  std::optional<MultiArray> view;
  {
    // The deleter owns mem; with strides {4, 1}, flat index 5 is row 1, column 1, which is element
    // 5 of the memory.
    auto a = MultiArray::wrap(mem, 12 * sizeof(float), {3, 4}, MultiArrayDataType::Float32, {4, 1},
                              [&](void* p) {
                                ++released;
                                delete[] static_cast<float*>(p);
                              });
    a.setValue(5, 7.0);
    // Offset 4 with shape {4} is row 1, so the view's value(1) is the 7 written above.
    view = a.view(4, {4}, {1});
  }
  EXPECT_EQ(released, 0);  // the view keeps its source alive
  EXPECT_EQ(view->value(1), 7.0);
  view.reset();
  EXPECT_EQ(released, 1);

  // Memory too small for the layout: refused, and the deleter still runs.
  auto* small = new float[2];
  // 8 bytes hold two floats while shape {3} needs 12, so wrap throws, and the deleter runs anyway.
  EXPECT_THROW(MultiArray::wrap(small, 8, {3}, MultiArrayDataType::Float32, {1},
                                [&](void* p) {
                                  ++released;
                                  delete[] static_cast<float*>(p);
                                }),
               std::invalid_argument);
  EXPECT_EQ(released, 2);
}

// Array records are reused per thread: a reused record must carry nothing of its past
// life, and arrays that outlive their thread (or die on another) still release once.
TEST(MultiArray, ReusedRecordsStartCleanAcrossThreads) {
  int released = 0;
  auto wrapped = [&](float* mem, std::size_t elements = 6) {
    return MultiArray::wrapContiguous(mem, elements * sizeof(float), std::vector<int64_t>{2, 3}, MultiArrayDataType::Float32,
                                      [&](void* p) {
                                        ++released;
                                        delete[] static_cast<float*>(p);
                                      });
  };
  for (int round = 0; round < 3; ++round) {
    auto a = wrapped(new float[6]());
    // wrapContiguous gives row-major strides, {3, 1} for shape {2, 3}.
    EXPECT_EQ(a.strides(), (std::vector<int64_t>{3, 1}));
    // The view dies before a; each round must release once, only when both are gone.
    auto view = a.view(1, {2}, {3});
  }
  EXPECT_EQ(released, 3);
  // A reused record must show this array's own shape, strides and size; the 32 bytes of four
  // float64 values are reported as 64, matching the 64-byte multiple checked earlier.
  MultiArray fresh({4}, MultiArrayDataType::Float64);  // likely a reused record
  EXPECT_EQ(fresh.shape(), (std::vector<int64_t>{4}));
  EXPECT_EQ(fresh.strides(), (std::vector<int64_t>{1}));
  EXPECT_EQ(fresh.byteCount(), 64u);
  EXPECT_EQ(fresh.value(3), 0.0);

  std::optional<MultiArray> fromThread;
  std::thread([&] {
    std::vector<MultiArray> churn;
    for (int i = 0; i < 100; ++i) churn.emplace_back(std::vector<int64_t>{i + 1}, MultiArrayDataType::Int32);
    churn.clear();  // fills this thread's cache, which goes with the thread
    fromThread = wrapped(new float[6]());
  }).join();
  // The array wrapped on the thread outlives it, so nothing is released when the thread ends.
  EXPECT_EQ(released, 3);
  EXPECT_EQ(fromThread->shape(), (std::vector<int64_t>{2, 3}));
  fromThread.reset();  // released on another thread than the one that made it
  EXPECT_EQ(released, 4);

  auto* small = new float[2];
  EXPECT_THROW(wrapped(small, 2), std::invalid_argument);  // too small: refused, still released
  EXPECT_EQ(released, 5);
}

TEST(MultiArray, MemoryKeptForTheNextArrayComesBackZeroed) {
  // A small block, one of the range kept for a stream's chunks, and one above the blocks kept.
  for (const int64_t elements : {int64_t(16), int64_t(16384), int64_t(3) << 20}) {
    const void* before = nullptr;
    {
      MultiArray used({elements}, MultiArrayDataType::Float32);
      std::fill_n(used.data<float>(), elements, 7.0f);
      before = used.dataPointer();
    }
    MultiArray again({elements}, MultiArrayDataType::Float32);
    if (elements < (int64_t(1) << 20)) EXPECT_EQ(again.dataPointer(), before);  // the same block, taken again
    const float* v = again.data<float>();
    EXPECT_EQ(std::count(v, v + elements, 0.0f), elements) << elements;
    // Freed on another thread, the block is that thread's to keep, and to free when it ends.
    std::optional<MultiArray> moved = std::move(again);
    // Resetting on another thread frees the block there, and the next round's array on this thread
    // must still start zeroed.
    std::thread([&] { moved.reset(); }).join();
  }
}

TEST(MultiArray, ViewsAreBoundsCheckedAgainstTheRealMemory) {
  // A view may reach element 15 at most: offset 12 with four elements fits, offset 13 does not,
  // and strides {16, 1} on shape {2, 2} reach element 17.
  MultiArray a({4, 4}, MultiArrayDataType::Int32);  // 64 bytes: exactly 16 elements
  EXPECT_NO_THROW(a.view(12, {4}, {1}));            // ends at the last element
  EXPECT_THROW(a.view(13, {4}, {1}), std::out_of_range);
  EXPECT_THROW(a.view(0, {2, 2}, {16, 1}), std::out_of_range);
  EXPECT_THROW(a.view(-1, {1}, {1}), std::out_of_range);
  // Offset and stride near 2^62 overflow the end computation; any exception type is accepted.
  EXPECT_ANY_THROW(a.view(int64_t{1} << 62, {2}, {int64_t{1} << 62}));
  // Offset 1 with stride 4 picks elements 1, 5, 9 and 13, so the view's index 3 is the array's
  // flat index 13.
  auto column = a.view(1, {4}, {4});  // a non-contiguous view: the second column
  column.setValue(3, 9);
  EXPECT_EQ(a.value(13), 9.0);
  EXPECT_TRUE(column.sharesMemoryWith(a));
}

TEST(MultiArray, CopyConvertsAcrossTypesAndLayouts) {
  MultiArray src({2, 3}, MultiArrayDataType::Float32);
  for (int64_t i = 0; i < 6; ++i) src.setValue(i, i * 0.5);
  struct Case {
    MultiArrayDataType type;
    std::vector<int64_t> strides;
  };
  // Destinations vary in type and layout: padded rows, contiguous rows, and column-major strides
  // {1, 2}.
  for (const auto& c : {Case{MultiArrayDataType::Float32, {16, 1}}, Case{MultiArrayDataType::Float16, {3, 1}},
                        Case{MultiArrayDataType::Float64, {1, 2}}, Case{MultiArrayDataType::Int32, {16, 1}}}) {
    MultiArray dst({2, 3}, c.type, c.strides);
    dst.copyElementsFrom(src);
    for (int64_t i = 0; i < 6; ++i) {
      // Int32 truncates, so 0.5, 1.5 and 2.5 become 0, 1 and 2, while the float types hold these
      // halves exactly.
      const double expected = c.type == MultiArrayDataType::Int32 ? std::trunc(i * 0.5) : i * 0.5;
      EXPECT_EQ(dst.value(i), expected) << platform::dataTypeName(c.type) << " " << i;
    }
  }
  MultiArray other({3, 2}, MultiArrayDataType::Float32);
  // A 3x2 array has the same six elements as a 2x3 one but another shape, so the copy is refused.
  EXPECT_THROW(other.copyElementsFrom(src), std::invalid_argument);
}

TEST(FeatureValue, HoldsArraysByHandle) {
  MultiArray a({2}, MultiArrayDataType::Float32);
  platform::DictionaryFeatureProvider p({{"x", a}, {"n", platform::FeatureValue::fromInt64(3)}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"n", "x"}));
  auto x = p.multiArray("x");
  ASSERT_TRUE(x);
  // The provider hands back the very array it was given, not a copy.
  EXPECT_TRUE(x->isSameArray(a));
  EXPECT_EQ(p.featureValue("n")->int64Value(), 3);
  // multiArray is empty for a feature of another kind, and featureValue is empty for a missing
  // name.
  EXPECT_FALSE(p.multiArray("n"));
  EXPECT_FALSE(p.featureValue("missing"));
}
