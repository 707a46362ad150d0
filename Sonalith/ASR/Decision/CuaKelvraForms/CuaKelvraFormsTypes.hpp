#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NeuralRuntime/FeatureValue.hpp"

namespace sonalith {

namespace CuaKelvraFormsLimits {
inline constexpr size_t contextByteLimit = 224;
inline constexpr size_t optionByteLimit = 96;
inline constexpr size_t maximumOptions = 32;
inline constexpr size_t minimumOptions = 2;
}  // namespace CuaKelvraFormsLimits

class CuaKelvraFormsError : public std::runtime_error {
 public:
  enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

  static CuaKelvraFormsError invalidOptionCount(int64_t received);
  static CuaKelvraFormsError emptyOption(int64_t index);
  static CuaKelvraFormsError invalidModel(std::string detail);
  static CuaKelvraFormsError invalidOutput(std::string detail);
  static CuaKelvraFormsError emptyContext();

  Kind kind() const { return kind_; }
  int64_t number() const { return number_; }             // the count or index, when the case has one
  const std::string& detail() const { return detail_; }  // the detail, when the case has one
  bool operator==(const CuaKelvraFormsError& other) const {
    return kind_ == other.kind_ && number_ == other.number_ && detail_ == other.detail_;
  }

 private:
  CuaKelvraFormsError(Kind kind, int64_t number, std::string detail, const std::string& description);
  Kind kind_;
  int64_t number_ = 0;
  std::string detail_;
};

// One request as the model reads it: UTF-8 bytes b as ids b + 1, 0 for no byte.
struct CuaKelvraFormsInput {
  std::array<int32_t, CuaKelvraFormsLimits::contextByteLimit> contextIds{};
  std::vector<int32_t> optionIds;  // 32 rows of 96, row after row
  std::array<int32_t, CuaKelvraFormsLimits::maximumOptions> optionMask{};
  bool contextWasTruncated = false;
  std::vector<int64_t> truncatedOptionIndices;  // ascending

  // Throws CuaKelvraFormsError: emptyContext, invalidOptionCount, emptyOption, in that order.
  CuaKelvraFormsInput(std::string_view context, std::span<const std::string> options);
};

// The checked outputs of the live slots, with probabilities recomputed from the logits.
struct CuaKelvraFormsOutput {
  int64_t selectedIndex = 0;  // the first of the highest probabilities
  std::vector<float> logits;
  std::vector<float> probabilities;
  std::vector<float> rawProbabilities;

  // Throws CuaKelvraFormsError::invalidOutput for a size, nonfinite value, probability out of
  // [0, 1] or mass in a padding slot.
  CuaKelvraFormsOutput(std::span<const float> allLogits, std::span<const float> allRawProbabilities,
                       int64_t optionCount);
};

struct CuaKelvraFormsResult {
  int64_t selectedIndex = 0;
  std::string selectedOption;  // the caller's whole option
  std::vector<float> probabilities;
  std::vector<float> rawProbabilities;
  std::vector<float> logits;
  bool contextWasTruncated = false;
  std::vector<int64_t> truncatedOptionIndices;
  bool operator==(const CuaKelvraFormsResult&) const = default;
};

// The 32 values of a float32 [1, 32] output; anything else is invalidOutput naming it.
std::vector<float> readFormsOutput(const std::string& name, const platform::FeatureProvider& outputs);

}  // namespace sonalith
