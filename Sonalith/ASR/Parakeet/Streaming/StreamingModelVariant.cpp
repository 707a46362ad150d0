/*
 * Maps each streaming variant to a row of a fixed table and answers every per-variant question
 * from that row: its raw name, display name, engine family, repository and chunking. `row()`
 * indexes the table by the numeric value of the variant's `Case`, so the table order and the enum
 * order must agree. `unifiedConfig()` derives a unified chunking from the row's frame counts.
 * `createManager()` combines the family with those per-family settings to build the matching
 * manager.
 */
#include "Sonalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"

#include <array>

#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"

namespace sonalith {
namespace {

using Family = StreamingModelVariant::EngineFamily;
using C = StreamingModelVariant::Case;

// One variant's settings. `eou` is set only in parakeetEou rows and `nemotron` only in nemotron
// rows; the other families leave them empty.
struct Row {
  std::string_view rawValue;
  std::string_view displayName;
  Family family;
  Repo repo;
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
  // A zero `chunkFrames` is what marks the offline unified row, since `unifiedConfig()` tests only
  // that field.
  int64_t chunkFrames, rightFrames;  // unified streaming cases; 0 elsewhere
};

// Shared by every unified configuration built here, including the fixed one used for the offline
// case.
constexpr int64_t kUnifiedLeftFrames = 70;

// Built once on first use. Row i must describe `Case` value i, because `row()` casts the enum
// straight to an index; inserting a case in the enum without moving its row here shifts every
// answer after it.
const std::array<Row, StreamingModelVariant::caseCount>& rows() {
  static const std::array<Row, StreamingModelVariant::caseCount> table{{
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
       StreamingChunkSize::ms160, std::nullopt, 0, 0},
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
       StreamingChunkSize::ms320, std::nullopt, 0, 0},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou, Repo::parakeetEou1280,
       StreamingChunkSize::ms1280, std::nullopt, 0, 0},
      {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240, std::nullopt,
       NemotronChunkSize::ms2240, 0, 0},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120, std::nullopt,
       NemotronChunkSize::ms1120, 0, 0},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, std::nullopt,
       NemotronChunkSize::ms560, 0, 0},
      {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified, Repo::parakeetUnified,
       std::nullopt, std::nullopt, 13, 13},
      {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified, Repo::parakeetUnified,
       std::nullopt, std::nullopt, 7, 7},
      {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified, Repo::parakeetUnified,
       std::nullopt, std::nullopt, 2, 2},
      {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified, Repo::parakeetUnified,
       std::nullopt, std::nullopt, 7, 1},
      {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified,
       Repo::parakeetUnified, std::nullopt, std::nullopt, 0, 0},
  }};
  return table;
}

// For example, `parakeetUnified640ms` is `Case` 9, so it reads the tenth row, which has 7 chunk
// frames and 1 right frame.
const Row& row(C c) { return rows()[static_cast<size_t>(c)]; }

}  // namespace

// The family names are prefixes of the variants' raw names, but `engineFamilyFromRawValue` only
// accepts the exact family string.
std::string_view StreamingModelVariant::rawValue(EngineFamily family) {
  switch (family) {
    case Family::parakeetEou: return "parakeet-eou";
    case Family::nemotron: return "nemotron";
    case Family::parakeetUnified: return "parakeet-unified";
  }
  return "";
}

// A linear scan over the three families with exact comparison, so "Nemotron" or "nemotron-560ms"
// yields no family.
std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::engineFamilyFromRawValue(
    std::string_view raw) {
  for (Family f : {Family::parakeetEou, Family::nemotron, Family::parakeetUnified}) {
    if (rawValue(f) == raw) return f;
  }
  return std::nullopt;
}

// A linear scan over all eleven cases; raw names are distinct, so at most one can match.
std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
  for (StreamingModelVariant v : allCases()) {
    if (v.rawValue() == raw) return v;
  }
  return std::nullopt;
}

// Listed in the same order as `Case`, so iteration order matches the table order.
std::span<const StreamingModelVariant> StreamingModelVariant::allCases() {
  static const std::array<StreamingModelVariant, caseCount> all{
      parakeetEou160ms,      parakeetEou320ms,      parakeetEou1280ms,    nemotron2240ms,
      nemotron1120ms,        nemotron560ms,         parakeetUnified2080ms, parakeetUnified1120ms,
      parakeetUnified320ms,  parakeetUnified640ms,  parakeetUnifiedOffline15s};
  return all;
}

// Each accessor is a single table lookup; none of them allocates.
std::string_view StreamingModelVariant::rawValue() const { return row(case_).rawValue; }
std::string_view StreamingModelVariant::displayName() const { return row(case_).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const { return row(case_).family; }
Repo StreamingModelVariant::repo() const { return row(case_).repo; }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const { return row(case_).eou; }
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const { return row(case_).nemotron; }

// For example, `parakeetUnified2080ms` gives `standard(70, 13, 13)`, while the offline case has 0
// chunk frames and gives none.
std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
  const Row& r = row(case_);
  if (r.chunkFrames == 0) return std::nullopt;
  return UnifiedConfig::standard(kUnifiedLeftFrames, r.chunkFrames, r.rightFrames);
}

// Picks the concrete manager by engine family. The unified family splits further on whether
// `unifiedConfig()` exists: streaming for the four chunked cases, batch for the offline one.
std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<platform::ModelConfiguration> configuration) const {
  // With no configuration passed, a default-constructed `ModelConfiguration` is used.
  const platform::ModelConfiguration config = configuration.value_or(platform::ModelConfiguration{});
  switch (engineFamily()) {
    case Family::parakeetEou:
      // Every parakeetEou row sets `eou`, so the dereference holds for those cases. The other two
      // arguments are fixed for all EOU variants.
      return std::make_unique<StreamingEouAsrManager>(config, *eouChunkSize(), 1280, false);
    case Family::nemotron:
      // The nemotron chunk size is passed on as an optional, not dereferenced.
      return std::make_unique<StreamingNemotronAsrManager>(config, nemotronChunkSize());
    case Family::parakeetUnified:
      if (const auto unified = unifiedConfig()) {
        return std::make_unique<StreamingUnifiedAsrManager>(config, *unified, UnifiedEncoderPrecision::int8);
      }
      // The offline case always gets the 70/13/13 configuration with int8 encoder precision,
      // regardless of its row's zero frame counts.
      return std::make_unique<UnifiedAsrManager>(config, UnifiedConfig::standard(kUnifiedLeftFrames, 13, 13),
                                                 UnifiedEncoderPrecision::int8);
  }
  // Reached only by a family value outside the three enumerators.
  return nullptr;
}

}  // namespace sonalith
