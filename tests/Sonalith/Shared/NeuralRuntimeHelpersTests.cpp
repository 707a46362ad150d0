#include <gtest/gtest.h>

#include "Sonalith/Shared/Environment.hpp"
#include "Sonalith/Shared/MLArrayCache.hpp"
#include "Sonalith/Shared/MLModelConfigurationUtils.hpp"
#include "Sonalith/Repo.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

using platform::MultiArray;
using platform::MultiArrayDataType;
using sonalith::MLArrayCache;
constexpr auto F32 = MultiArrayDataType::Float32;

TEST(MLArrayCache, HandsBackReturnedArraysWithTheirContents) {
  MLArrayCache cache;
  auto a = cache.getArray({1, 20}, F32);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{32, 1}));  // aligned and padded
  for (float v : a.toFloats()) EXPECT_EQ(v, 0.0f);
  a.setValue(3, 7);
  cache.returnArray(a);
  auto b = cache.getArray({1, 20}, F32);
  EXPECT_TRUE(b.isSameArray(a));
  EXPECT_EQ(b.value(3), 7.0);
  EXPECT_FALSE(cache.getArray({1, 20}, F32).isSameArray(a));  // the stack is empty again
  EXPECT_FALSE(cache.getArray({1, 20}, MultiArrayDataType::Int32).isSameArray(a));
  EXPECT_THROW(cache.getArray({-1}, F32), std::exception);
}

TEST(MLArrayCache, StacksShrinkAsKeysGrowAndPrewarmSplitsTheCapacity) {
  MLArrayCache cache;
  for (int64_t k = 1; k <= 3; ++k) cache.returnArray(MultiArray({k}, F32));
  for (int i = 0; i < 50; ++i) cache.returnArray(MultiArray({1}, F32));
  EXPECT_EQ(cache.cachedCount({1}, F32), 33u);  // 100 / 3 keys

  struct Case {
    std::size_t pairs;
    std::size_t each;
  };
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
  EXPECT_EQ(failing.cachedCount({4}, F32), 5u);
  EXPECT_EQ(failing.keyCount(), 1u);
  EXPECT_EQ(&sonalith::sharedMLArrayCache(), &sonalith::sharedMLArrayCache());
  EXPECT_EQ(sonalith::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MultiArrayHelpers, ResetFillsEveryElementOfEveryLayout) {
  for (auto type : {MultiArrayDataType::Float16, F32, MultiArrayDataType::Float64, MultiArrayDataType::Int32}) {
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
  EXPECT_THROW(sonalith::copyData(big, src), std::invalid_argument);
}

TEST(MLModelConfigurationUtils, DefaultsAndModelsFolder) {
  auto config = sonalith::MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(config.computeUnits, platform::ComputeUnits::cpuOnly);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(platform::rawValue(platform::ComputeUnits::cpuAndNeuralEngine), 3);

  sonalith::Environment::ScopedOverride env({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}});
  EXPECT_EQ(sonalith::MLModelConfigurationUtils::defaultModelsDirectory(), "/data/Sonalith/Models");
  EXPECT_EQ(sonalith::MLModelConfigurationUtils::defaultModelsDirectory(sonalith::Repo(sonalith::Repo::lseendAmi).folderName()),
            "/data/Sonalith/Models/ls-eend/ami");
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
  EXPECT_EQ(next->featureNames(), std::set<std::string>{"input"});
  EXPECT_TRUE(next->featureValue("input")->multiArrayValue()->isSameArray(a));
  EXPECT_FALSE(sonalith::ZeroCopyFeatureProvider::chain(out, "missing", "input"));
}
