// The catalogue of live recognizers: its rows and the manager each variant makes.
#include <gtest/gtest.h>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace sonalith {
namespace {

using V = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// Every variant is checked in allCases order against its row: raw value and round trip, display
// name, family, repository, and which chunk-size or unified configuration it carries.
TEST(StreamingModelVariant, Rows) {
  struct Row {
    V variant;
    const char* raw;
    const char* display;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    int64_t chunk, right;  // unified streaming frames; 0: no unified configuration
  };
  const Row rows[] = {
      {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
       StreamingChunkSize::ms160, std::nullopt, 0, 0},
      {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
       StreamingChunkSize::ms320, std::nullopt, 0, 0},
      {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
       Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, 0, 0},
      {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
       std::nullopt, NemotronChunkSize::ms2240, 0, 0},
      {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
       std::nullopt, NemotronChunkSize::ms1120, 0, 0},
      {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560,
       std::nullopt, NemotronChunkSize::ms560, 0, 0},
      {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
       Repo::parakeetUnified, std::nullopt, std::nullopt, 13, 13},
      {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
       Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 7},
      {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
       Repo::parakeetUnified, std::nullopt, std::nullopt, 2, 2},
      {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
       Repo::parakeetUnified, std::nullopt, std::nullopt, 7, 1},
      {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
       Family::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, 0, 0},
  };
  // Equal sizes also keep allCases()[i] within range for every row.
  ASSERT_EQ(V::allCases().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(V::allCases()[i], r.variant);
    EXPECT_EQ(r.variant.rawValue(), r.raw);
    EXPECT_EQ(V::fromRawValue(r.raw), r.variant);
    EXPECT_EQ(r.variant.displayName(), r.display);
    EXPECT_EQ(r.variant.engineFamily(), r.family);
    EXPECT_EQ(r.variant.repo(), r.repo);
    EXPECT_EQ(r.variant.eouChunkSize(), r.eou);
    EXPECT_EQ(r.variant.nemotronChunkSize(), r.nemotron);
    // Unified streaming configs are standard(70, chunk, right) with latency (chunk + right) * 80
    // ms; e.g. 640 ms = (7 + 1) * 80 and 2080 ms = (13 + 13) * 80.
    if (r.chunk == 0) {
      EXPECT_FALSE(r.variant.unifiedConfig());
    } else {
      const auto u = r.variant.unifiedConfig();
      ASSERT_TRUE(u);
      EXPECT_EQ(*u, UnifiedConfig::standard(70, r.chunk, r.right));
      EXPECT_EQ(u->latencyMs(), (r.chunk + r.right) * 80);
      EXPECT_EQ(u->sampleRate, 16000);
      EXPECT_EQ(u->maxSymbolsPerFrame, 10);
      EXPECT_EQ(u->blankIdx, 1024);
    }
  }
  // Lookup is exact: no case folding, no trimming, and a family name alone is not a variant.
  for (const char* raw : {"Nemotron-560ms", "nemotron", "", "parakeet-eou-160ms "}) {
    EXPECT_FALSE(V::fromRawValue(raw)) << raw;
  }
  // Family raw values are distinct from variant raw values and parse only in exact case.
  EXPECT_EQ(V::rawValue(Family::parakeetEou), "parakeet-eou");
  EXPECT_EQ(V::rawValue(Family::nemotron), "nemotron");
  EXPECT_EQ(V::rawValue(Family::parakeetUnified), "parakeet-unified");
  EXPECT_EQ(V::engineFamilyFromRawValue("parakeet-unified"), Family::parakeetUnified);
  EXPECT_FALSE(V::engineFamilyFromRawValue("Nemotron"));
}

// Every variant yields a new manager on each call, of the same dynamic type with or without an
// explicit configuration, and the explicit compute units reach the manager.
TEST(StreamingModelVariant, CreateManagerPerFamily) {
  platform::ModelConfiguration explicitConfig;
  explicitConfig.computeUnits = platform::ComputeUnits::cpuOnly;
  for (V v : V::allCases()) {
    SCOPED_TRACE(std::string(v.rawValue()));
    const auto a = v.createManager();
    const auto b = v.createManager(explicitConfig);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(typeid(*a), typeid(*b));
    switch (v.engineFamily()) {
      case Family::parakeetEou: {
        const auto* eou = dynamic_cast<StreamingEouAsrManager*>(a.get());
        ASSERT_TRUE(eou);
        EXPECT_EQ(eou->chunkSize(), *v.eouChunkSize());
        EXPECT_EQ(eou->eouDebounceMs(), 1280);
        EXPECT_FALSE(eou->debugFeatures());
        EXPECT_EQ(dynamic_cast<StreamingEouAsrManager*>(b.get())->configuration().computeUnits,
                  platform::ComputeUnits::cpuOnly);
        break;
      }
      case Family::nemotron:
        EXPECT_TRUE(dynamic_cast<StreamingNemotronAsrManager*>(a.get()));
        break;
      case Family::parakeetUnified:
        // The offline variant has no unifiedConfig() of its own, yet its manager is a
        // UnifiedAsrManager built with standard(70, 13, 13).
        if (v == V::parakeetUnifiedOffline15s) {
          const auto* offline = dynamic_cast<UnifiedAsrManager*>(a.get());
          ASSERT_TRUE(offline);
          EXPECT_EQ(offline->config(), UnifiedConfig::standard(70, 13, 13));
        } else {
          // Streaming unified managers take the variant's own configuration and an int8 encoder.
          const auto* streaming = dynamic_cast<StreamingUnifiedAsrManager*>(a.get());
          ASSERT_TRUE(streaming);
          EXPECT_EQ(streaming->config(), *v.unifiedConfig());
          EXPECT_EQ(streaming->encoderPrecision(), UnifiedEncoderPrecision::int8);
          EXPECT_EQ(dynamic_cast<StreamingUnifiedAsrManager*>(b.get())->mlConfiguration().computeUnits,
                    platform::ComputeUnits::cpuOnly);
        }
        break;
    }
  }
}

}  // namespace
}  // namespace sonalith
