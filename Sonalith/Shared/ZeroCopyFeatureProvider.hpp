#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "Platform/NeuralRuntime/FeatureValue.hpp"

namespace sonalith {

// Hands feature values to a model as given, without copying arrays. Immutable.
class ZeroCopyFeatureProvider : public platform::FeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::FeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::FeatureValue>& features() const { return features_; }

  // The output `outputName` of `from` as the one feature `to`, for feeding one model's
  // output straight into the next; nothing when `from` lacks it.
  static std::optional<ZeroCopyFeatureProvider> chain(const platform::FeatureProvider& from,
                                                      const std::string& outputName, const std::string& to);

 private:
  std::map<std::string, platform::FeatureValue> features_;
};

}  // namespace sonalith
