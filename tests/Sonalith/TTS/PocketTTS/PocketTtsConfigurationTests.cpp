// Languages, placements, compute units and the error descriptions.
#include <gtest/gtest.h>

#include "Sonalith/Catalog/ModelOptions.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonalith/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace {

using namespace sonalith;
using Units = platform::ComputeUnits;
using L = PocketTtsLanguage;

// Checks the PocketTTS configuration types by what they return: parsing and round-tripping raw
// strings for languages and model placements, resolving compute units per stage for a placement,
// equality and hashing of compute-unit sets, labels for raw unit values, and the text of
// PocketTTSError. Where possible the tests are table-driven, and each case streams its raw string
// or name into the failure message so a failing row names itself.
TEST(PocketTtsLanguageTest, RawValuesAndPacks) {
  struct Case {
    const char* raw;
    std::optional<L> language;
  } cases[] = {{"french", std::nullopt}, {"french_24l", L::french24L}, {"English", std::nullopt},
               {"english", L::english},  {"spanish_24l", L::spanish24L}, {"", std::nullopt}};
  // Parsing is exact. "English" with a capital fails. Bare "french" fails because only the
  // 24-layer "french_24l" form is listed. The empty string maps to no language.
  for (const auto& c : cases) EXPECT_EQ(pocketTtsLanguageFromRawValue(c.raw), c.language) << c.raw;
  EXPECT_EQ(repoSubdirectory(L::german24L), "v2.1/german_24l");
  EXPECT_EQ(transformerLayers(L::spanish), 6);
  EXPECT_EQ(transformerLayers(L::portuguese24L), 24);
  EXPECT_EQ(allPocketTtsLanguages.front(), L::english);
  // Every listed language must round-trip through rawValue and the parser, so a language added
  // without a matching raw string fails here.
  for (auto language : allPocketTtsLanguages) EXPECT_EQ(pocketTtsLanguageFromRawValue(rawValue(language)), language);
}

TEST(PocketTtsPlacementTest, RawValues) {
  EXPECT_EQ(pocketTtsModelPlacementFromRawValue("aneState"), std::nullopt);
  // Placements parse only from the hyphenated form; the enum spelling "aneState" is refused.
  EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
  EXPECT_EQ(pocketTtsModelPlacementFromRawValue("gpu"), PocketTtsModelPlacement::gpu);
  EXPECT_EQ(rawValue(PocketTtsModelPlacement::ane), "ane");
}

TEST(PocketTtsComputeUnitsTest, ResolvedFillsEachStageDefault) {
  using R = PocketTtsComputeUnits::Resolved;
  using P = PocketTtsModelPlacement;
  struct Case {
    const char* name;
    PocketTtsComputeUnits units;
    P placement;
    R resolved;
  } cases[] = {
      {"default ane", PocketTtsComputeUnits::defaults(), P::ane,
       {Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuOnly}},
      {"default gpu", PocketTtsComputeUnits::defaults(), P::gpu, {Units::all, Units::all, Units::all, Units::cpuOnly}},
      {"default ane-state", PocketTtsComputeUnits::defaults(), P::aneState,
       {Units::all, Units::all, Units::all, Units::cpuOnly}},
      {"avoid neural engine on ane", PocketTtsComputeUnits::avoidNeuralEngine(), P::ane,
       {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly}},
      {"one override", {.mimiDecoder = Units::all}, P::gpu, {Units::all, Units::all, Units::all, Units::all}},
  };
  // Defaults depend on the placement: only ane gives the second stage cpuAndNeuralEngine. A field
  // that is set overrides the default. In the last row, only mimiDecoder is set to all on gpu, and
  // the last slot becomes all instead of the gpu default cpuOnly.
  for (const auto& c : cases) EXPECT_EQ(c.units.resolved(c.placement), c.resolved) << c.name;
}

TEST(PocketTtsComputeUnitsTest, EqualityAndHashing) {
  const PocketTtsComputeUnits allCpu{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly};
  EXPECT_EQ(PocketTtsComputeUnits::uniform(Units::cpuOnly), allCpu);
  EXPECT_NE(PocketTtsComputeUnits::uniform(Units::cpuOnly), PocketTtsComputeUnits::defaults());
  PocketTtsComputeUnits otherEncoder = allCpu;
  // Clearing one field must break equality, so an absent field never compares equal to a set one.
  otherEncoder.mimiEncoder = std::nullopt;
  EXPECT_NE(otherEncoder, allCpu);
  const PocketTtsComputeUnitsHash hash;
  EXPECT_EQ(hash(allCpu), hash(PocketTtsComputeUnits::uniform(Units::cpuOnly)));
  // An absent field and cpuOnly (raw value 0) hash differently.
  EXPECT_NE(hash(PocketTtsComputeUnits{.conditioner = Units::cpuOnly}), hash(PocketTtsComputeUnits::defaults()));
}

TEST(PocketTtsComputeUnitsTest, Labels) {
  EXPECT_EQ(pocketTtsLabel(Units::cpuOnly), "cpuOnly");
  EXPECT_EQ(pocketTtsLabel(Units::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  // Raw values outside the known set, negatives included, are labeled with their number rather
  // than refused.
  EXPECT_EQ(pocketTtsLabel(7), "unknown(7)");
  EXPECT_EQ(pocketTtsLabel(-1), "unknown(-1)");
}

TEST(PocketTTSErrorTest, Descriptions) {
  using K = PocketTTSError::Kind;
  struct Case {
    K kind;
    const char* detail;
    const char* description;
  } cases[] = {{K::corruptedModel, "x", "Model x is corrupted"},
               {K::downloadFailed, "", "Download failed: "},
               {K::modelNotFound, "PocketTTS model not initialized", "Model PocketTTS model not initialized not found"},
               {K::processingFailed, "m", "Processing failed: m"}};
  for (const auto& c : cases) {
    const PocketTTSError error(c.kind, c.detail);
    // Each kind wraps the detail in its own sentence. An empty detail still keeps the prefix with
    // its trailing space, as in the downloadFailed row. detail() returns the text unchanged.
    EXPECT_STREQ(error.what(), c.description);
    EXPECT_EQ(error.detail(), c.detail);
  }
}

}  // namespace
