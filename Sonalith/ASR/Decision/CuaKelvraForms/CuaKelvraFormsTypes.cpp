/*
 * Turns a context and its options into the model's fixed int32 inputs, checks and renormalizes the
 * model's outputs, and builds the errors both steps throw. CuaKelvraFormsInput encodes each string
 * byte by byte into zero-filled buffers and marks the live option slots. CuaKelvraFormsOutput
 * keeps only the live slots, rejects malformed outputs, and recomputes probabilities with a
 * softmax over the live logits. readFormsOutput sits between the model and that check, copying
 * each named [1, 32] float32 output into a plain vector.
 */
#include "Sonalith/ASR/Decision/CuaKelvraForms/CuaKelvraFormsTypes.hpp"

#include <algorithm>
#include <cmath>

namespace sonalith {

namespace Limits = CuaKelvraFormsLimits;

// number_ is the option count or index where the kind has one and 0 otherwise; detail_ keeps only
// the caller's text, while the runtime_error message adds the prefix.
CuaKelvraFormsError::CuaKelvraFormsError(Kind kind, int64_t number, std::string detail, const std::string& description)
    : std::runtime_error(description), kind_(kind), number_(number), detail_(std::move(detail)) {}

CuaKelvraFormsError CuaKelvraFormsError::invalidOptionCount(int64_t received) {
  return {Kind::invalidOptionCount, received, {},
          "CUA-KELVRA-FORMS requires 2\u201332 options; received " + std::to_string(received) + "."};
}

CuaKelvraFormsError CuaKelvraFormsError::emptyOption(int64_t index) {
  return {Kind::emptyOption, index, {}, "CUA-KELVRA-FORMS option " + std::to_string(index) + " is empty."};
}

CuaKelvraFormsError CuaKelvraFormsError::invalidModel(std::string detail) {
  const std::string description = "Invalid CUA-KELVRA-FORMS model: " + detail;
  return {Kind::invalidModel, 0, std::move(detail), description};
}

CuaKelvraFormsError CuaKelvraFormsError::invalidOutput(std::string detail) {
  const std::string description = "Invalid CUA-KELVRA-FORMS output: " + detail;
  return {Kind::invalidOutput, 0, std::move(detail), description};
}

CuaKelvraFormsError CuaKelvraFormsError::emptyContext() {
  return {Kind::emptyContext, 0, {}, "CUA-KELVRA-FORMS requires a nonempty context."};
}

namespace {

// Ids of the first bytes of `text`, cut at `limit` even inside a character; whether it was cut.
bool writeIds(std::string_view text, size_t limit, int32_t* out) {
  // Only the first min(size, limit) ids are written, and the rest of the row is left untouched, so
  // the buffer must already be zero: option "ab" fills 98 and 99 and leaves 94 zeros. A 225-byte
  // context cut at 224 returns true.
  const size_t n = std::min(text.size(), limit);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<int32_t>(static_cast<unsigned char>(text[k])) + 1;
  return text.size() > limit;
}

}  // namespace

CuaKelvraFormsInput::CuaKelvraFormsInput(std::string_view context, std::span<const std::string> options) {
  if (context.empty()) throw CuaKelvraFormsError::emptyContext();
  if (options.size() < Limits::minimumOptions || options.size() > Limits::maximumOptions) {
    throw CuaKelvraFormsError::invalidOptionCount(static_cast<int64_t>(options.size()));
  }
  // All 32 rows are zeroed up front, because writeIds fills only the bytes present and unused
  // slots must read as no byte.
  optionIds.assign(Limits::maximumOptions * Limits::optionByteLimit, 0);
  contextWasTruncated = writeIds(context, Limits::contextByteLimit, contextIds.data());
  for (size_t i = 0; i < options.size(); ++i) {
    if (options[i].empty()) throw CuaKelvraFormsError::emptyOption(static_cast<int64_t>(i));
    if (writeIds(options[i], Limits::optionByteLimit, optionIds.data() + i * Limits::optionByteLimit)) {
      truncatedOptionIndices.push_back(static_cast<int64_t>(i));
    }
    // The mask stays 0 for slots past options.size(); the first empty option throws with its
    // index, even when later options are fine.
    optionMask[i] = 1;
  }
}

CuaKelvraFormsOutput::CuaKelvraFormsOutput(std::span<const float> allLogits, std::span<const float> allRawProbabilities,
                                           int64_t optionCount) {
  const auto slots = static_cast<int64_t>(Limits::maximumOptions);
  if (optionCount < static_cast<int64_t>(Limits::minimumOptions) || optionCount > slots ||
      allLogits.size() != Limits::maximumOptions || allRawProbabilities.size() != Limits::maximumOptions) {
    throw CuaKelvraFormsError::invalidOutput("Unexpected output size");
  }
  const auto finite = [](float v) { return std::isfinite(v); };
  if (!std::all_of(allLogits.begin(), allLogits.end(), finite) ||
      !std::all_of(allRawProbabilities.begin(), allRawProbabilities.end(), finite)) {
    throw CuaKelvraFormsError::invalidOutput("Model outputs contain a nonfinite value");
  }
  if (std::any_of(allRawProbabilities.begin(), allRawProbabilities.end(), [](float p) { return p < 0.0f || p > 1.0f; })) {
    throw CuaKelvraFormsError::invalidOutput("Probabilities must be between zero and one");
  }
  const auto n = static_cast<size_t>(optionCount);
  // Slots from optionCount on are padding and must hold exactly zero raw probability; their logits
  // are only checked for being finite and are then dropped.
  if (std::any_of(allRawProbabilities.begin() + optionCount, allRawProbabilities.end(), [](float p) { return p != 0.0f; })) {
    throw CuaKelvraFormsError::invalidOutput("Padded options received probability mass");
  }
  logits.assign(allLogits.begin(), allLogits.begin() + optionCount);
  rawProbabilities.assign(allRawProbabilities.begin(), allRawProbabilities.begin() + optionCount);
  // Subtracting the largest logit keeps every exp term in (0, 1] and the sum at least 1: logits
  // [2, 0] give e = [1, 0.1353], sum 1.1353, and probabilities of about [0.881, 0.119].
  const double m = *std::max_element(logits.begin(), logits.end());
  std::vector<double> e(n);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += e[i] = std::exp(static_cast<double>(logits[i]) - m);
  probabilities.resize(n);
  for (size_t i = 0; i < n; ++i) {
    probabilities[i] = static_cast<float>(e[i] / sum);
    // The strict comparison keeps the earlier index on a tie, so equal logits select the lowest
    // slot.
    if (probabilities[i] > probabilities[static_cast<size_t>(selectedIndex)]) selectedIndex = static_cast<int64_t>(i);
  }
}

std::vector<float> readFormsOutput(const std::string& name, const platform::FeatureProvider& outputs) {
  const auto value = outputs.featureValue(name);
  const platform::MultiArray* array = value ? value->multiArrayValue() : nullptr;
  // Shape and type must match exactly; the values are then read by flat index 0 to 31 and narrowed
  // to float.
  if (!array || array->shape() != std::vector<int64_t>{1, static_cast<int64_t>(Limits::maximumOptions)} ||
      array->dataType() != platform::MultiArrayDataType::Float32) {
    throw CuaKelvraFormsError::invalidOutput(name + " must be float32 [1, 32]");
  }
  std::vector<float> values(Limits::maximumOptions);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(array->value(static_cast<int64_t>(i)));
  return values;
}

}  // namespace sonalith
