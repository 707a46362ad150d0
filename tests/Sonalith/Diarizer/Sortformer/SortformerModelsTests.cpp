/*
 * Tests the streaming model wrapper: how it reads its geometry from metadata, which compute units
 * it recommends for a given memory size, that renamed outputs give the same result, that a package
 * is compiled on load, and how it downloads. The download tests use a loopback hub server that the
 * fixture fills with every file of the generated hub tree. The fixture's teardown restores the
 * process-wide registry and offline flag, so each test starts from the defaults.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <vector>

#include "Sonalith/Catalog/ModelRegistry.hpp"
#include "Base/CancellationError.hpp"
#include "Sonalith/Download/ModelHub.hpp"
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"
#include "tests/Sonalith/Diarizer/Sortformer/SortformerFixtures.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHubServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parlune::testing;
using sonalith::SortformerConfig;
using sonalith::SortformerError;
using sonalith::SortformerModels;
using sonalith::ModelNames::Sortformer::ModelPrecision;
using sonalith::ModelNames::Sortformer::Variant;

TEST(SortformerModels, TheEmbeddedGeometryIsReadFromPlainDecimalMetadata) {
  // These are the published values, and each row below changes at most one key. A single leading
  // sign is accepted, so "+7" reads as 7 and "-188" stays negative.
  const std::vector<std::pair<std::string, std::string>> good = {{"chunk_len", "6"},
                                                                 {"chunk_left_context", "1"},
                                                                 {"chunk_right_context", "+7"},
                                                                 {"fifo_len", "40"},
                                                                 {"spkcache_len", "-188"}};
  struct Row {
    const char* what;
    std::string key;
    std::optional<std::string> value;  // none: the key is left out
    bool present;
  };
  // The first row's empty key matches no metadata key, so all good values are kept. The other rows
  // drop a key or replace its value with text that must be refused: whitespace, a decimal point,
  // two signs, or a number past the integer range.
  for (const auto& r : std::vector<Row>{{"as published", "", std::nullopt, true},
                                        {"a key missing", "fifo_len", std::nullopt, false},
                                        {"a leading space", "chunk_len", " 6", false},
                                        {"a decimal point", "chunk_len", "6.0", false},
                                        {"two signs", "chunk_len", "+-6", false},
                                        {"overflowing", "chunk_len", "99999999999999999999", false}}) {
    SCOPED_TRACE(r.what);
    platform::ModelDescription description;
    for (const auto& [key, value] : good) {
      // A matching key gets the row's value, or is left out when the row has none.
      if (key != r.key) description.metadata.emplace_back(key, value);
      else if (r.value) description.metadata.emplace_back(key, *r.value);
    }
    const auto parsed = SortformerModels::parseEmbeddedConfig(description);
    ASSERT_EQ(parsed.has_value(), r.present);
    // Every accepted row parses to the same five numbers.
    if (parsed) EXPECT_EQ(*parsed, (SortformerModels::EmbeddedConfig{6, 1, 7, 40, -188}));
  }
  // A description with no metadata at all gives no geometry.
  EXPECT_FALSE(SortformerModels::parseEmbeddedConfig(platform::ModelDescription{}));
  // The generated default bundle carries the positive cache length 188.
  EXPECT_EQ(sortformerModels().embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  EXPECT_FALSE(sortformerModels("variants/NoMetadata.mlmodelc").embeddedConfig());
}

// Below 8 GiB, only the fp16 form of either high-context variant is kept on the CPU. At exactly
// 8.0 GiB, with palettized weights, with the balanced variant, or with no variant, every unit is
// allowed.
TEST(SortformerModels, OnlyTheLargeHalfPrecisionHeadStaysOnTheProcessorBelowEightGiB) {
  constexpr double gib = 1024.0 * 1024.0 * 1024.0;
  auto withPrecision = [](Variant v, ModelPrecision p) {
    auto c = SortformerConfig::preset(v);
    c.precision = p;
    return c;
  };
  auto noVariant = SortformerConfig::defaults();
  // With no variant there is no large head, so even 4 GiB keeps all units.
  noVariant.modelVariant.reset();
  struct Row {
    SortformerConfig config;
    double memoryGiB;
    platform::ComputeUnits units;
  };
  for (const auto& r : std::vector<Row>{
           {withPrecision(Variant::highContextV2_1, ModelPrecision::fp16), 7.9, platform::ComputeUnits::cpuOnly},
           {withPrecision(Variant::highContextV2, ModelPrecision::fp16), 7.9, platform::ComputeUnits::cpuOnly},
           {withPrecision(Variant::highContextV2_1, ModelPrecision::fp16), 8.0, platform::ComputeUnits::all},
           {withPrecision(Variant::highContextV2_1, ModelPrecision::palettized), 7.9, platform::ComputeUnits::all},
           {withPrecision(Variant::balancedV2_1, ModelPrecision::fp16), 7.9, platform::ComputeUnits::all},
           {noVariant, 4.0, platform::ComputeUnits::all}}) {
    // The memory size reaches the function through a callback, so each row supplies its own byte
    // count without touching the real machine.
    const auto bytes = static_cast<uint64_t>(r.memoryGiB * gib);
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(r.config, [&] { return bytes; }), r.units);
  }
}

TEST(SortformerModels, PlainOutputNamesAndHalfPrecisionEmbeddingsGiveTheSameStep) {
  const auto config = SortformerConfig::defaults();
  const auto audio = voiceAudio({{1, 0.0, 1.2}}, 1.2, 16000);
  sonalith::SortformerFeatureLoader loader(config, audio);
  const auto chunk = loader.next();
  ASSERT_TRUE(chunk);
  // The empty arrays and zero lengths give a first step with no earlier state.
  const auto published = sortformerModels().runMainModel(chunk->chunkFeatures, chunk->chunkLength, {}, 0, {}, 0, config);
  const auto plain = sortformerModels("variants/PlainNames.mlmodelc")
                         .runMainModel(chunk->chunkFeatures, chunk->chunkLength, {}, 0, {}, 0, config);
  // Both bundles must agree value for value, so the output lookup and the half-precision
  // embeddings change nothing.
  EXPECT_EQ(plain.predictions, published.predictions);
  EXPECT_EQ(plain.chunkEmbeddings, published.chunkEmbeddings);
  EXPECT_EQ(plain.chunkLength, 13);  // 104 mel frames
  EXPECT_EQ(published.chunkLength, 13);
  // The voice is heard from the first frame, in slot 0.
  EXPECT_EQ(published.predictions[0], 1.0f);
  // Longer input is cut at the array's size, a shorter one padded with zeros.
  std::vector<float> longer(200 * 128, -16.0f);
  // The same factor of 8 that maps 104 mel frames to 13 maps the stated 112 frames to 14, even
  // though the array holds 200 frames of 128 values.
  EXPECT_EQ(sortformerModels().runMainModel(longer, 112, {}, 0, {}, 0, config).chunkLength, 14);
}

TEST(SortformerModels, APackageIsCompiledWhenLoaded) {
  const auto models = SortformerModels::load(SortformerConfig::defaults(),
                                             sortformerVariant("Sortformer_v2.1.mlpackage"), platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  // Only checks that a duration was recorded; zero is accepted.
  EXPECT_GE(models.compilationDuration(), 0);
}

// The generated hub tree of "diar-streaming-sortformer-coreml", served by the loopback hub.
class SortformerHubLoad : public ::testing::Test {
 protected:
  // Points the registry at the loopback server and publishes each file of the generated hub tree
  // under its relative path. The path uses forward slashes, so keys look the same on every
  // platform.
  void SetUp() override {
    sonalith::ModelRegistry::setBaseURL(hub.baseURL());
    for (const auto& entry : fs::recursive_directory_iterator(sortformerHubRoot())) {
      if (!entry.is_regular_file()) continue;
      hub.setFile("Corvanti/diar-streaming-sortformer-coreml",
                  fs::relative(entry.path(), sortformerHubRoot()).generic_string(), readFile(entry.path()));
    }
  }
  // Undoes the global changes that SetUp and the tests make, so later tests see the default
  // registry and online mode.
  void TearDown() override {
    sonalith::ModelHub::setOfflineMode(false);
    sonalith::ModelRegistry::resetForTesting();
  }
  // The path where a download puts a bundle's network file in the temporary cache. Tests corrupt
  // or check this file.
  fs::path bundleFile(const std::string& bundle) const { return dir / "sortformer" / "v3" / "fp16" / bundle / "model.onnx"; }

  TestHubServer hub;
  TempDir dir{"sortformer-hub"};
};

TEST_F(SortformerHubLoad, TheStreamingLoaderFetchesOnlyItsVariantAndRepairsACorruptBundleOnce) {
  int reports = 0;
  // The progress callback counts its reports; the first download must give at least one.
  auto models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), dir.path(),
                                                      platform::ComputeUnits::cpuOnly, [&](const auto&) { ++reports; });
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(fs::exists(bundleFile("Sortformer_v2.1.mlmodelc")));
  // Only the requested variant is downloaded; the other two bundles stay absent.
  EXPECT_FALSE(fs::exists(dir / "sortformer" / "v3" / "fp16" / "SortformerNvidiaHigh_v2.1.mlmodelc"));
  EXPECT_FALSE(fs::exists(dir / "sortformer" / "v3" / "fp16" / "SortformerOffline_v2.1.mlmodelc"));

  // Corrupting the cached network forces the second load to detect it, download the file again and
  // load. The request log shows the new fetch.
  writeFile(bundleFile("Sortformer_v2.1.mlmodelc"), "not a network");
  // Clearing the log leaves only the second load's requests to inspect.
  hub.clearLog();
  models = SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), dir.path(), platform::ComputeUnits::cpuOnly);
  EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  EXPECT_FALSE(hub.requestsFor("Sortformer_v2.1.mlmodelc/model.onnx").empty());
}

TEST_F(SortformerHubLoad, OfflineModeAndCancellationKeepTheCache) {
  SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), dir.path(), platform::ComputeUnits::cpuOnly);
  const auto file = bundleFile("Sortformer_v2.1.mlmodelc");
  writeFile(file, "not a network");
  // In offline mode the corrupt cache cannot be repaired, so the load throws and must leave the
  // file as it was.
  sonalith::ModelHub::setOfflineMode(true);
  EXPECT_ANY_THROW(SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), dir.path(),
                                                         platform::ComputeUnits::cpuOnly));
  EXPECT_EQ(readFile(file), "not a network");
  sonalith::ModelHub::setOfflineMode(false);
  std::stop_source stop;
  // The stop is requested before the call, so the load must end in a cancellation, again without
  // rewriting the cached file.
  stop.request_stop();
  try {
    SortformerModels::loadFromHuggingFace(SortformerConfig::defaults(), dir.path(), platform::ComputeUnits::cpuOnly, {},
                                          stop.get_token());
    // Reached only if the load returned instead of throwing.
    ADD_FAILURE();
  } catch (...) {
    EXPECT_TRUE(sonalith::isCancellation(std::current_exception()));
  }
  EXPECT_EQ(readFile(file), "not a network");
}

TEST_F(SortformerHubLoad, AConfigurationWithoutAVariantFetchesNothing) {
  auto config = SortformerConfig::defaults();
  // With no variant there is no bundle to fetch. The error is raised before any request, as the
  // empty request log proves.
  config.modelVariant.reset();
  try {
    SortformerModels::loadFromHuggingFace(config, dir.path(), platform::ComputeUnits::cpuOnly);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(SortformerHubLoad, TheOfflineLoaderFetchesOnlyTheOfflineBundle) {
  sonalith::OfflineSortformerDiarizer d;
  // The offline loader downloads only its own bundle; the streaming bundle stays absent.
  d.initializeFromHuggingFace(platform::ComputeUnits::cpuOnly, {}, dir.path());
  EXPECT_TRUE(d.isAvailable());
  EXPECT_TRUE(fs::exists(bundleFile("SortformerOffline_v2.1.mlmodelc")));
  EXPECT_FALSE(fs::exists(dir / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc"));
}

}  // namespace
