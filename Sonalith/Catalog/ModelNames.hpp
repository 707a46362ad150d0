#pragma once

// File names of every model family inside its repository folder (see Repo), and the sets of files
// each repository needs, one header per domain. These names are the on-disk and on-hub vocabulary
// of the models: they must stay exactly as written, case, underscores and sub-folders included.

#include <optional>
#include <string_view>

#include "Sonalith/Catalog/ModelNameSet.hpp"
#include "Sonalith/Catalog/ModelNamesDiarization.hpp"
#include "Sonalith/Catalog/ModelNamesRecognition.hpp"
#include "Sonalith/Catalog/ModelNamesSynthesis.hpp"
#include "Sonalith/Catalog/ModelNamesVoiceActivity.hpp"

namespace sonalith::ModelNames {

// The files a repository needs, for an optional variant text (exact, case-sensitive; a text a
// repository does not understand counts as none, and so does one that would make an unsafe path).
// Each repository's rule is a column of the Repo table.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace sonalith::ModelNames
