#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The language packs; French exists only with 24 layers.
enum class PocketTtsLanguage {
  english, french24L, german, german24L, italian, italian24L, portuguese, portuguese24L, spanish, spanish24L
};

inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

std::string_view rawValue(PocketTtsLanguage language);
// Exact match of the raw value ("french_24l"), else nothing.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view raw);
// The pack's folder in the model repository: "v2.1/<raw value>".
std::string repoSubdirectory(PocketTtsLanguage language);
int transformerLayers(PocketTtsLanguage language);

}  // namespace sonalith
