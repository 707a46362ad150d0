#pragma once

#include <map>
#include <string>

namespace sonalith {

// Token identifier → vocabulary piece.
using Vocabulary = std::map<int, std::string>;

}  // namespace sonalith
