/*
 * Reads tuning switches from environment variables at every call and picks the similarity and
 * biasing weight that suit a vocabulary's size. The three parsers share one shape: they look the
 * variable up, reject anything that is not wholly a value of their type, and return no value, so
 * each public getter's value_or supplies its default. Nothing is cached apart from the C locale
 * handle.
 */
#include "Sonalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>

#include "Base/AsciiText.hpp"
#include "Base/Environment.hpp"
#include "Sonalith/Shared/TokenPieceFile.hpp"

namespace sonalith::ContextBiasingConstants {
namespace {

std::optional<int64_t> envInt(std::string_view name) {
  const auto value = Environment::get(name);
  if (!value) return std::nullopt;
  return parseDecimalInteger(*value);
}

// The C library's syntax in the C locale, whatever locale the process runs in: decimal with
// an optional exponent, hexadecimal, "inf" and "nan". Leading white space, which strtof would
// skip, and anything left over make the value invalid.
std::optional<float> envFloat(std::string_view name) {
  const auto value = Environment::get(name);
  if (!value || value->empty()) return std::nullopt;
  const char first = value->front();
  // This is the C-locale white-space set: space, and tab through carriage return. Rejecting it
  // here stops strtof from skipping it and accepting, say, " 2".
  if (first == ' ' || (first >= '\t' && first <= '\r') || first == '\0') return std::nullopt;
  // One C locale is created on first use and kept for the life of the process, so a comma-decimal
  // process locale cannot change how "2.5" parses.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const float parsed = strtof_l(value->c_str(), &end, cLocale);
  // Requiring the end pointer to reach the full size rejects trailing text. It also rejects an
  // embedded NUL, where strtof stops early.
  if (end != value->c_str() + value->size()) return std::nullopt;
  return parsed;
}

std::optional<bool> envBool(std::string_view name) {
  const auto value = Environment::get(name);
  if (!value) return std::nullopt;
  // Matching ignores case, so "TRUE" and "On" both count. An empty value or any other word gives
  // no value.
  const std::string v = ascii::lowercased(*value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return std::nullopt;
}

}  // namespace

VocabSizeConfig rescorerConfig(int64_t vocabSize) {
  // The thresholds are strict: 10 terms give 0.50, 11 give 0.55, 100 give 0.55 and 101 give 0.60,
  // while cbw stays 4.5 in every case.
  if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
  if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
  return {0.50f, 4.5f};
}

int64_t defaultShortTermCbwTaperPivot() { return envInt("SONAL_CBW_TAPER_PIVOT").value_or(1); }
float defaultShortTermCbwTaperExponent() { return envFloat("SONAL_CBW_TAPER_EXP").value_or(2.0f); }
float defaultSpotterRescueMinSimilarity() { return envFloat("SONAL_SPOTTER_MIN_SIM").value_or(0.0f); }
float defaultSpotterRescueMultiWordMinSimilarity() { return envFloat("SONAL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f); }
bool defaultSpotterRescueEnabled() { return envBool("SONAL_SPOTTER_RESCUE").value_or(true); }

}  // namespace sonalith::ContextBiasingConstants
