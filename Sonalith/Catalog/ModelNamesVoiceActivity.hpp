#pragma once

// File names of the voice-activity models and the sets their repositories need.

#include <string_view>

#include "Sonalith/Catalog/ModelNameSet.hpp"

namespace sonalith {
namespace ModelNames {

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace FsmnVad

}  // namespace ModelNames
}  // namespace sonalith
