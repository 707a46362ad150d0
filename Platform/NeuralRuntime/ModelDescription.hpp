#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"
#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

// The shapes a multi-array feature accepts: one fixed shape, a list of shapes, or a size
// range per dimension (an absent upper bound is unbounded).
struct ShapeConstraint {
  enum class Kind { fixed, enumerated, range };
  struct SizeRange {
    int64_t lower = 0;
    std::optional<int64_t> upper;
    bool operator==(const SizeRange&) const = default;
  };

  Kind kind = Kind::fixed;
  std::vector<int64_t> shape;                         // fixed: the shape; otherwise the first allowed one
  std::vector<std::vector<int64_t>> enumeratedShapes;  // enumerated
  std::vector<SizeRange> sizeRanges;                   // range, one per dimension

  static ShapeConstraint fixedShape(std::vector<int64_t> shape);
  bool allows(const std::vector<int64_t>& candidate) const;
  std::size_t rank() const;
  bool operator==(const ShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
  MultiArrayDataType dataType = MultiArrayDataType::Float32;
  ShapeConstraint shapeConstraint;
  bool operator==(const MultiArrayConstraint&) const = default;
};

struct FeatureDescription {
  std::string name;
  FeatureType type = FeatureType::multiArray;
  MultiArrayConstraint multiArrayConstraint;
  bool operator==(const FeatureDescription&) const = default;
};

// What a loaded model (one function of its bundle) takes and gives, in declared order.
struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::vector<FeatureDescription> states;
  std::vector<std::pair<std::string, std::string>> metadata;  // creator-defined, in bundle order
  std::vector<std::string> functionNames;                     // every function of the bundle
  std::string functionName;                                   // the function this description is of

  const FeatureDescription* input(const std::string& name) const;
  const FeatureDescription* output(const std::string& name) const;
  const FeatureDescription* state(const std::string& name) const;
  std::optional<std::string> metadataValue(const std::string& key) const;
};

std::string shapeText(const std::vector<int64_t>& shape);  // "1x80x3000", "scalar" for rank 0

}  // namespace platform
