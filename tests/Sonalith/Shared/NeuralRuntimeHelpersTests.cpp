/*
 * Tests the array cache, which reuses returned arrays per shape and element type. It also tests
 * the helpers that reset, copy and read multi-dimensional arrays in logical order whatever their
 * strides and element types. The remaining tests cover the default model configuration, the
 * XDG-based models folder and the provider that passes one output on under a new name. Each
 * environment override is scoped, so a case sees only the variables it sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "Base/Environment.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Catalog/Repo.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

using platform::MultiArray;
using platform::MultiArrayDataType;
using sonalith::MLArrayCache;
// Shorthand for the element type most tests use.
constexpr auto F32 = MultiArrayDataType::Float32;

TEST(MLArrayCache, HandsBackReturnedArraysWithTheirContents) {
  MLArrayCache cache;
  auto a = cache.getArray({1, 20}, F32);
  // New arrays are zero-filled and their innermost size 20 is padded to a row of 32.
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{32, 1}));  // aligned and padded
  for (float v : a.toFloats()) EXPECT_EQ(v, 0.0f);
  a.setValue(3, 7);
  cache.returnArray(a);
  auto b = cache.getArray({1, 20}, F32);
  // A returned array goes back on the stack for its shape and type and is handed out again with
  // its contents unchanged.
  EXPECT_TRUE(b.isSameArray(a));
  EXPECT_EQ(b.value(3), 7.0);
  // Once the single cached array is taken, a new one is allocated.
  EXPECT_FALSE(cache.getArray({1, 20}, F32).isSameArray(a));  // the stack is empty again
  EXPECT_FALSE(cache.getArray({1, 20}, MultiArrayDataType::Int32).isSameArray(a));
  EXPECT_THROW(cache.getArray({-1}, F32), std::exception);
}

TEST(MLArrayCache, StacksShrinkAsKeysGrowAndPrewarmSplitsTheCapacity) {
  MLArrayCache cache;
  for (int64_t k = 1; k <= 3; ++k) cache.returnArray(MultiArray({k}, F32));
  for (int i = 0; i < 50; ++i) cache.returnArray(MultiArray({1}, F32));
  // Three keys split the capacity of 100, so each stack keeps at most 100 / 3 = 33 of the 51
  // arrays returned for shape {1}.
  EXPECT_EQ(cache.cachedCount({1}, F32), 33u);  // 100 / 3 keys

  struct Case {
    std::size_t pairs;
    std::size_t each;
  };
  // Prewarming gives each pair 100 / pairs arrays, but no more than 5. One pair gets 5, 30 pairs
  // get 3 and 101 pairs get 0, yet every pair still becomes a key.
  for (auto c : {Case{1, 5}, Case{30, 3}, Case{101, 0}}) {
    MLArrayCache fresh;
    std::vector<std::pair<std::vector<int64_t>, MultiArrayDataType>> shapes;
    for (std::size_t i = 0; i < c.pairs; ++i) shapes.push_back({{static_cast<int64_t>(i + 1)}, F32});
    fresh.prewarm(shapes);
    EXPECT_EQ(fresh.keyCount(), c.pairs);
    EXPECT_EQ(fresh.cachedCount({1}, F32), c.each) << c.pairs;
  }

  MLArrayCache failing;
  failing.returnArray(MultiArray({4}, F32));
  failing.prewarm({{{-4}, F32}, {{4}, F32}});  // the bad pair is skipped, silently
  // The good key ends with 5 arrays, counting the one already returned, and the bad shape adds no
  // key.
  EXPECT_EQ(failing.cachedCount({4}, F32), 5u);
  EXPECT_EQ(failing.keyCount(), 1u);
  // Every call returns the same shared instance, with a capacity of 100.
  EXPECT_EQ(&sonalith::sharedMLArrayCache(), &sonalith::sharedMLArrayCache());
  EXPECT_EQ(sonalith::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MultiArrayHelpers, ResetFillsEveryElementOfEveryLayout) {
  for (auto type : {MultiArrayDataType::Float16, F32, MultiArrayDataType::Float64, MultiArrayDataType::Int32}) {
    // One layout is contiguous and one has padded rows. Reset must reach each logical element in
    // both.
    for (auto strides : {std::vector<int64_t>{3, 1}, std::vector<int64_t>{16, 1}}) {
      MultiArray a({2, 3}, type, strides);
      sonalith::resetData(a, 1);
      EXPECT_EQ(a.toFloats(), std::vector<float>(6, 1.0f)) << platform::dataTypeName(type);
      sonalith::resetData(a, 0);
      EXPECT_EQ(a.toFloats(), std::vector<float>(6, 0.0f));
    }
  }
}

TEST(MultiArrayHelpers, CopyMatchesAcrossStridesAndRefusesAShortSource) {
  MultiArray src({2, 3}, F32, {16, 1});
  for (int64_t i = 0; i < 6; ++i) src.setValue(i, static_cast<double>(i));
  MultiArray dst({2, 3}, F32);
  sonalith::copyData(dst, src);
  EXPECT_EQ(dst.toFloats(), src.toFloats());

  MultiArray flat({6}, MultiArrayDataType::Float64);
  sonalith::copyData(flat, src);  // other shape: index by index
  EXPECT_EQ(flat.toFloats(), src.toFloats());

  MultiArray big({7}, F32);
  // A 7-element destination cannot be filled from 6 source elements.
  EXPECT_THROW(sonalith::copyData(big, src), std::invalid_argument);
}

TEST(MultiArrayHelpers, ReadFloatsGivesLogicalOrderForEveryTypeAndLayout) {
  // [2, 3, 4] holding 0..23 in logical order, stored contiguously, with padded rows, padded
  // planes and as a transposed view.
  const std::vector<int64_t> shape{2, 3, 4};
  std::vector<float> expected(24);
  for (int i = 0; i < 24; ++i) expected[static_cast<size_t>(i)] = static_cast<float>(i) - 11.5f;
  for (auto type : {MultiArrayDataType::Float16, F32, MultiArrayDataType::Float64, MultiArrayDataType::Int32}) {
    // The Int32 case writes floored values, so -11.5 is stored as -12. Every expected value is
    // then exactly representable in each type.
    auto value = [&](size_t i) { return type == MultiArrayDataType::Int32 ? std::floor(expected[i]) : expected[i]; };
    std::vector<float> want(24);
    for (size_t i = 0; i < 24; ++i) want[i] = value(i);
    // Three layouts: contiguous, rows padded to 8 in planes of 24, and elements two apart in rows
    // of 16 and planes of 64.
    for (auto strides : {std::vector<int64_t>{12, 4, 1}, std::vector<int64_t>{24, 8, 1}, std::vector<int64_t>{64, 16, 2}}) {
      MultiArray a(shape, type, strides);
      for (int64_t i = 0; i < 24; ++i) a.setValue(i, value(static_cast<size_t>(i)));
      EXPECT_EQ(sonalith::readFloats(a), want) << platform::dataTypeName(type) << " stride " << strides[0];
      // The count argument stops after the first 7 logical elements.
      EXPECT_EQ(sonalith::readFloats(a, 7), std::vector<float>(want.begin(), want.begin() + 7));
    }
    // Axis 1 and 2 of a [1, 4, 3] storage read as [1, 3, 4]: the transpose.
    MultiArray storage({1, 4, 3}, type);
    for (int64_t i = 0; i < 12; ++i) storage.setValue(i, static_cast<double>(i));
    // With strides {12, 1, 3}, logical element (0, i, j) reads storage index i + 3j, so the first
    // row reads 0, 3, 6, 9.
    const auto transposed = storage.view(0, {1, 3, 4}, {12, 1, 3});
    EXPECT_EQ(sonalith::readFloats(transposed), (std::vector<float>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
  }
  // Half floats convert exactly, subnormals and infinities included.
  MultiArray half({4}, MultiArrayDataType::Float16);
  // 65504 is the largest finite half and 5.9604645e-08 the smallest subnormal (2^-24).
  for (auto [i, v] : {std::pair{0, 65504.0f}, {1, 5.9604645e-08f}, {2, -INFINITY}, {3, 0.333251953125f}}) half.setValue(i, v);
  EXPECT_EQ(sonalith::readFloats(half), (std::vector<float>{65504.0f, 5.9604645e-08f, -INFINITY, 0.333251953125f}));

  // Every half value, contiguous (the block conversion) and strided (element by element).
  MultiArray every({65536 + 3}, MultiArrayDataType::Float16);
  // Writes every 16-bit pattern; the last three elements wrap around to patterns 0, 1 and 2.
  for (uint32_t bits = 0; bits < 65536 + 3; ++bits) every.data<uint16_t>()[bits] = static_cast<uint16_t>(bits);
  // With stride 2, view element i holds pattern 2i, so the view covers the even patterns.
  const auto strided = every.view(0, {32768}, {2});
  for (const auto& [array, step] : {std::pair{every, 1u}, std::pair{strided, 2u}}) {
    const auto floats = sonalith::readFloats(array);
    for (size_t i = 0; i < floats.size(); ++i) {
      const float want = platform::halfToFloat(static_cast<uint16_t>(i * step));
      // NaN patterns only need to read back as some NaN, since NaN never equals itself.
      if (std::isnan(want) ? !std::isnan(floats[i]) : floats[i] != want) {
        ADD_FAILURE() << "half bits " << i * step;
        break;
      }
    }
  }

  // A shape with no axes holds one element.
  MultiArray scalar({}, F32);
  scalar.setValue(0, 2.5);
  EXPECT_EQ(sonalith::readFloats(scalar), std::vector<float>{2.5f});
  EXPECT_TRUE(sonalith::readFloats(MultiArray({2, 3}, F32), 0).empty());
  // A count above the 6 elements, or below zero, throws.
  EXPECT_THROW(sonalith::readFloats(MultiArray({2, 3}, F32), 7), std::invalid_argument);
  EXPECT_THROW(sonalith::readFloats(MultiArray({2, 3}, F32), -1), std::invalid_argument);
}

TEST(MultiArrayHelpers, ReadRowsTakesTheLeadingFramesOfAxesOneAndTwo) {
  MultiArray logits({1, 3, 2}, MultiArrayDataType::Float16, {64, 8, 1});
  for (int64_t i = 0; i < 6; ++i) logits.setValue(i, static_cast<double>(i));
  // Two frames of axis 1, each with both values of axis 2, give 4 values. The padded strides do
  // not matter.
  EXPECT_EQ(sonalith::readRows(logits, 2), (std::vector<float>{0, 1, 2, 3}));
  EXPECT_TRUE(sonalith::readRows(logits, 0).empty());
  EXPECT_THROW(sonalith::readRows(logits, 4), std::invalid_argument);
  EXPECT_THROW(sonalith::readRows(logits, -1), std::invalid_argument);
  // Asking for 4 frames of 3 throws, and so does a rank-2 array.
  EXPECT_THROW(sonalith::readRows(MultiArray({3, 2}, F32), 1), std::invalid_argument);
}

TEST(MLModelConfigurationUtils, DefaultsAndModelsFolder) {
  auto config = sonalith::MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(config.computeUnits, platform::ComputeUnits::cpuOnly);
  // The requested compute units are kept, and low-precision GPU accumulation is allowed.
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(platform::rawValue(platform::ComputeUnits::cpuAndNeuralEngine), 3);

  sonalith::Environment::ScopedOverride env({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}});
  // An absolute XDG_DATA_HOME gives $XDG_DATA_HOME/Sonalith/Models, and a repo folder name adds
  // its own subfolders below it.
  EXPECT_EQ(sonalith::MLModelConfigurationUtils::defaultModelsDirectory(), "/data/Sonalith/Models");
  EXPECT_EQ(sonalith::MLModelConfigurationUtils::defaultModelsDirectory(sonalith::Repo(sonalith::Repo::lseendAmi).folderName()),
            "/data/Sonalith/Models/ls-eend/ami");
  // The second override holds only HOME and hides the first one's XDG_DATA_HOME, so the folder
  // falls back to $HOME/.local/share.
  sonalith::Environment::ScopedOverride noXdg(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  EXPECT_EQ(sonalith::MLModelConfigurationUtils::defaultModelsDirectory(), "/home/u/.local/share/Sonalith/Models");
}

// Recognizer and VAD models must land in one tree whatever the environment says.
TEST(MLModelConfigurationUtils, ModelsRootFollowsTheXdgRules) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> root;
  };
  // A relative or empty XDG_DATA_HOME is treated as unset. With no usable XDG_DATA_HOME and no
  // HOME there is no root.
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/Sonalith/Models"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/Sonalith/Models"},
      {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Sonalith/Models"},
      {"XDG_DATA_HOME unset", {{"HOME", "/home/u"}}, "/home/u/.local/share/Sonalith/Models"},
      {"HOME unset", {{"XDG_DATA_HOME", "/data"}}, "/data/Sonalith/Models"},
      {"relative XDG_DATA_HOME, HOME unset", {{"XDG_DATA_HOME", "data"}}, std::nullopt},
      {"neither set", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    sonalith::Environment::ScopedOverride env(c.env);
    using sonalith::MLModelConfigurationUtils;
    const auto root = MLModelConfigurationUtils::modelsRoot();
    EXPECT_EQ(root ? std::optional(root->string()) : std::nullopt, c.root) << c.name;
    // Without a root, defaultModelsDirectory falls back to this relative path.
    const std::string fallback = "./.local/share/Sonalith/Models";
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("fsmn-vad"),
              std::filesystem::path(c.root.value_or(fallback)) / "fsmn-vad")
        << c.name;
  }
}

TEST(ZeroCopyFeatureProvider, ChainsOneValueUnderANewName) {
  MultiArray a({2}, F32);
  sonalith::ZeroCopyFeatureProvider out({{"encoder", a}, {"other", platform::FeatureValue::fromInt64(1)}});
  EXPECT_EQ(out.featureNames(), (std::set<std::string>{"encoder", "other"}));
  auto next = sonalith::ZeroCopyFeatureProvider::chain(out, "encoder", "input");
  ASSERT_TRUE(next);
  // The chained provider holds only the renamed value, so "other" is dropped.
  EXPECT_EQ(next->featureNames(), std::set<std::string>{"input"});
  EXPECT_TRUE(next->featureValue("input")->multiArrayValue()->isSameArray(a));
  EXPECT_FALSE(sonalith::ZeroCopyFeatureProvider::chain(out, "missing", "input"));
}
