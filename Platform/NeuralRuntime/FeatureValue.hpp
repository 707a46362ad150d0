#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "Platform/NeuralRuntime/MultiArray.hpp"

namespace platform {

enum class FeatureType { invalid, int64, double_, string, multiArray };

// One value handed to or returned by a model. Multi-arrays are held by handle: a feature
// value never copies the array's memory.
class FeatureValue {
 public:
  FeatureValue() = default;
  FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit on purpose
  static FeatureValue fromInt64(int64_t v) { return FeatureValue(Storage(v)); }
  static FeatureValue fromDouble(double v) { return FeatureValue(Storage(v)); }
  static FeatureValue fromString(std::string v) { return FeatureValue(Storage(std::move(v))); }

  FeatureType type() const;
  // The held array, or nothing when the value is not a multi-array.
  const MultiArray* multiArrayValue() const { return std::get_if<MultiArray>(&value_); }
  MultiArray* multiArrayValue() { return std::get_if<MultiArray>(&value_); }
  std::optional<int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }

 private:
  using Storage = std::variant<std::monostate, int64_t, double, std::string, MultiArray>;
  explicit FeatureValue(Storage s) : value_(std::move(s)) {}
  Storage value_;
};

// Hands named feature values to a model, or carries a model's results. Subclass it to
// supply values lazily; DictionaryFeatureProvider holds them in a map.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<FeatureValue> featureValue(const std::string& name) const = 0;
};

class DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue> features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, FeatureValue>& dictionary() const { return features_; }
  void set(const std::string& name, FeatureValue value) { features_[name] = std::move(value); }

  // The multi-array under `name`, or nothing.
  std::optional<MultiArray> multiArray(const std::string& name) const;

 private:
  std::map<std::string, FeatureValue> features_;
};

}  // namespace platform
