#pragma once

#include <stdexcept>
#include <vector>

namespace sonalith {

// The clusterers index every vector by the first one's length; a shorter one would be read past its end.
inline void requireUniformDimension(const std::vector<std::vector<double>>& vectors) {
  if (vectors.empty()) return;
  const auto dimension = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != dimension) throw std::invalid_argument("Every embedding must be as long as the first");
  }
}

}  // namespace sonalith
