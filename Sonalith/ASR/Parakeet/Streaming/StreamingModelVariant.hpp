#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Platform/NeuralRuntime/ModelConfiguration.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {

// The catalogue of live recognizers: each variant names its repository, engine family and
// chunking, and makes a new, unloaded manager for itself. A value type, like Repo.
class StreamingModelVariant {
 public:
  enum class Case : std::uint8_t {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
  };
  static constexpr std::size_t caseCount = 11;

  enum class EngineFamily : std::uint8_t { parakeetEou, nemotron, parakeetUnified };
  static std::string_view rawValue(EngineFamily family);  // "parakeet-eou", "nemotron", "parakeet-unified"
  static std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view raw);

  constexpr StreamingModelVariant(Case c) : case_(c) {}  // NOLINT: implicit so a Case reads as a variant
  constexpr Case value() const { return case_; }
  constexpr operator Case() const { return case_; }  // lets `switch (variant)` work

  // Exact, case-sensitive.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
  static std::span<const StreamingModelVariant> allCases();

  std::string_view rawValue() const;  // "parakeet-eou-160ms"
  std::string_view displayName() const;  // "Parakeet EOU 120M (160ms)"
  EngineFamily engineFamily() const;
  Repo repo() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;
  // The four unified streaming cases; none for the offline one, which runs with 70/13/13.
  std::optional<UnifiedConfig> unifiedConfig() const;

  // A new manager of the variant's engine; nothing is downloaded or loaded. No configuration
  // means a default one.
  std::unique_ptr<StreamingAsrManager> createManager(
      std::optional<platform::ModelConfiguration> configuration = std::nullopt) const;

  friend constexpr bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.case_ == b.case_; }
  friend constexpr bool operator==(StreamingModelVariant a, Case b) { return a.case_ == b; }

  static const StreamingModelVariant parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron2240ms,
      nemotron1120ms, nemotron560ms, parakeetUnified2080ms, parakeetUnified1120ms, parakeetUnified320ms,
      parakeetUnified640ms, parakeetUnifiedOffline15s;

 private:
  Case case_;
};

inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou160ms{Case::parakeetEou160ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou320ms{Case::parakeetEou320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetEou1280ms{Case::parakeetEou1280ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron2240ms{Case::nemotron2240ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron1120ms{Case::nemotron1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::nemotron560ms{Case::nemotron560ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified2080ms{Case::parakeetUnified2080ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified1120ms{Case::parakeetUnified1120ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified320ms{Case::parakeetUnified320ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnified640ms{Case::parakeetUnified640ms};
inline constexpr StreamingModelVariant StreamingModelVariant::parakeetUnifiedOffline15s{
    Case::parakeetUnifiedOffline15s};

}  // namespace sonalith

template <>
struct std::hash<sonalith::StreamingModelVariant> {
  std::size_t operator()(sonalith::StreamingModelVariant v) const noexcept {
    return static_cast<std::size_t>(v.value());
  }
};
