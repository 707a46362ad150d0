/*
 * Answers questions about a loaded model's description: ShapeConstraint checks a candidate shape
 * against its fixed, enumerated or ranged rule, ModelDescription looks features and metadata up by
 * name with linear scans in declared order, and shapeText renders shapes for messages.
 */
#include "Platform/NeuralRuntime/ModelDescription.hpp"

#include <algorithm>

namespace platform {

ShapeConstraint ShapeConstraint::fixedShape(std::vector<int64_t> shape) {
  ShapeConstraint c;
  c.kind = Kind::fixed;
  c.shape = std::move(shape);
  return c;
}

// A range constraint's rank is its count of size ranges; fixed and enumerated constraints use the
// length of `shape`.
std::size_t ShapeConstraint::rank() const {
  if (kind == Kind::range) return sizeRanges.size();
  return shape.size();
}

bool ShapeConstraint::allows(const std::vector<int64_t>& candidate) const {
  switch (kind) {
    case Kind::fixed: return candidate == shape;
    case Kind::enumerated:
      return std::find(enumeratedShapes.begin(), enumeratedShapes.end(), candidate) != enumeratedShapes.end();
    // Both bounds are inclusive: ranges {1..none, 80..80} allow {3, 80} but reject {3, 81} and {0,
    // 80}.
    case Kind::range:
      if (candidate.size() != sizeRanges.size()) return false;
      for (std::size_t i = 0; i < candidate.size(); ++i) {
        if (candidate[i] < sizeRanges[i].lower) return false;
        if (sizeRanges[i].upper && candidate[i] > *sizeRanges[i].upper) return false;
      }
      return true;
  }
  // Reached only for a kind value outside the three enumerators.
  return false;
}

namespace {
// Returns a pointer into `list`: the first match when names repeat, or null when none matches.
const FeatureDescription* find(const std::vector<FeatureDescription>& list, const std::string& name) {
  for (const auto& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
}  // namespace

const FeatureDescription* ModelDescription::input(const std::string& name) const { return find(inputs, name); }
const FeatureDescription* ModelDescription::output(const std::string& name) const { return find(outputs, name); }
const FeatureDescription* ModelDescription::state(const std::string& name) const { return find(states, name); }

std::optional<std::string> ModelDescription::metadataValue(const std::string& key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  if (shape.empty()) return "scalar";
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += 'x';
    out += std::to_string(shape[i]);
  }
  return out;
}

}  // namespace platform
