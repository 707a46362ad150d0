/*
 * Maps each language variant and model stage to its fixed properties through two constant tables
 * indexed by the enum's value. Each accessor reads one row. The raw-value parsers scan the list of
 * all values and compare names exactly. Returned spans and views point into static constant
 * storage and stay valid for the whole program.
 */
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneVariant.hpp"

#include <array>

#include "Sonalith/Catalog/ModelNames.hpp"
#include "Sonalith/TTS/KokoroAne/Core/KokoroAneConstants.hpp"

namespace sonalith {
namespace {

namespace K = KokoroAneConstants;
using V = KokoroAneVariant;
using S = KokoroAneStage;

struct VariantRow {
  std::string_view raw;
  Repo repo;
  std::string_view defaultVoice;
  bool useVoicesSubdir;
  std::span<const std::string_view> voices;
};

// Rows must stay in the enum's declared order because row() indexes by the enum value; Spanish and
// French reuse the English repository.
constexpr std::array<VariantRow, 5> kVariants{{
    {"english", Repo::kokoroAne, K::defaultVoice, false, K::englishVoices},
    {"mandarin", Repo::kokoroAneZh, K::defaultVoiceMandarin, true, K::mandarinVoices},
    {"japanese", Repo::kokoroAneJa, K::defaultVoiceJapanese, true, K::japaneseVoices},
    {"spanish", Repo::kokoroAne, K::defaultVoiceSpanish, false, K::spanishVoices},
    {"french", Repo::kokoroAne, K::defaultVoiceFrench, false, K::frenchVoices},
}};
// Order used by allKokoroAneVariants() and by the raw-value parser.
constexpr std::array<V, 5> kAllVariants{V::english, V::mandarin, V::japanese, V::spanish, V::french};

struct StageRow {
  std::string_view raw;
  std::string_view bundle;
};

// Same order rule as the variant table: kStages[n] must describe the stage whose value is n.
constexpr std::array<StageRow, 7> kStages{{
    {"albert", ModelNames::KokoroAne::albert},
    {"postAlbert", ModelNames::KokoroAne::postAlbert},
    {"alignment", ModelNames::KokoroAne::alignment},
    {"prosody", ModelNames::KokoroAne::prosody},
    {"noise", ModelNames::KokoroAne::noise},
    {"vocoder", ModelNames::KokoroAne::vocoder},
    {"tail", ModelNames::KokoroAne::tail},
}};
constexpr std::array<S, 7> kAllStages{S::albert, S::postAlbert, S::alignment, S::prosody, S::noise, S::vocoder, S::tail};

const VariantRow& row(V v) { return kVariants[static_cast<size_t>(v)]; }

}  // namespace

std::span<const KokoroAneVariant> allKokoroAneVariants() { return kAllVariants; }
std::string_view rawValue(KokoroAneVariant variant) { return row(variant).raw; }
Repo repo(KokoroAneVariant variant) { return row(variant).repo; }
std::string_view defaultVoice(KokoroAneVariant variant) { return row(variant).defaultVoice; }
// True only for Mandarin and Japanese, per the table.
bool useVoicesSubdir(KokoroAneVariant variant) { return row(variant).useVoicesSubdir; }
std::span<const std::string_view> knownVoices(KokoroAneVariant variant) { return row(variant).voices; }

// Linear scan of the five names, case-sensitive, so "English" does not match.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) {
  for (V v : kAllVariants) {
    if (row(v).raw == raw) return v;
  }
  return std::nullopt;
}

std::span<const KokoroAneStage> allKokoroAneStages() { return kAllStages; }
// Indexes kStages directly, so the returned name depends on the table order matching the enum.
std::string_view rawValue(KokoroAneStage stage) { return kStages[static_cast<size_t>(stage)].raw; }
std::string_view bundleName(KokoroAneStage stage) { return kStages[static_cast<size_t>(stage)].bundle; }

// Tries every stage in pipeline order; returns nothing when no name is equal.
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) {
  for (S s : kAllStages) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

}  // namespace sonalith
