/*
 * Serves a fixed, name-keyed map of feature values to the model runtime, and builds such a map
 * from one output of another provider so that one model can feed the next.
 */
#include "Sonalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace sonalith {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  // Names come back sorted, as std::set orders them.
  for (const auto& [k, v] : features_) names.insert(k);
  return names;
}

std::optional<platform::FeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::FeatureProvider& from,
                                                                      const std::string& outputName,
                                                                      const std::string& to) {
  auto value = from.featureValue(outputName);
  if (!value) return std::nullopt;
  // The new provider holds only `to`; every other output of `from` is dropped.
  return ZeroCopyFeatureProvider({{to, *value}});
}

}  // namespace sonalith
