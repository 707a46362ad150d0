/*
 * Reads typed values out of a FeatureValue's variant, and looks up named values in a
 * DictionaryFeatureProvider's map.
 */
#include "Platform/NeuralRuntime/FeatureValue.hpp"

namespace platform {

FeatureType FeatureValue::type() const {
  // The indices follow Storage's order; index 0, the monostate of a default-constructed value, is
  // invalid.
  switch (value_.index()) {
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    case 3: return FeatureType::string;
    case 4: return FeatureType::multiArray;
    default: return FeatureType::invalid;
  }
}

std::optional<int64_t> FeatureValue::int64Value() const {
  if (auto* v = std::get_if<int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const {
  if (auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  // The names come out sorted and without repeats, since they are the map's keys.
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<MultiArray> DictionaryFeatureProvider::multiArray(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  // A name bound to a value that is not a multi-array gives nothing, just like an absent name.
  if (auto* a = it->second.multiArrayValue()) return *a;
  return std::nullopt;
}

}  // namespace platform
