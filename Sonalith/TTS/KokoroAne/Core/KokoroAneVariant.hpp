#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "Sonalith/Catalog/Repo.hpp"

namespace sonalith {

// The engine's language variants. Spanish and French use the English model repository under
// their own front ends and voices.
enum class KokoroAneVariant { english, mandarin, japanese, spanish, french };

std::span<const KokoroAneVariant> allKokoroAneVariants();
std::string_view rawValue(KokoroAneVariant variant);
// Exact, case-sensitive match.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw);
Repo repo(KokoroAneVariant variant);
std::string_view defaultVoice(KokoroAneVariant variant);
// Whether the variant's voice packs lie in a "voices/" folder of its repository.
bool useVoicesSubdir(KokoroAneVariant variant);
std::span<const std::string_view> knownVoices(KokoroAneVariant variant);

// The seven model stages, in the order the pipeline runs and the store loads them.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

std::span<const KokoroAneStage> allKokoroAneStages();
// Names the stage in error payloads.
std::string_view rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw);
// The compiled-model folder the store loads the stage from.
std::string_view bundleName(KokoroAneStage stage);

}  // namespace sonalith
