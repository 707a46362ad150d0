/*
 * Reads, writes and checks the model geometry. fromJson maps each key to camel case and requires
 * all sixteen fields without validating them, and toJson writes them back in field order. validate
 * refuses, naming the field, any size that is not positive or any tensor or window that would pass
 * maxTensorElements. nFFT derives the DFT size from the window.
 */
#include "Sonalith/Diarizer/LSEEND/LSEENDMetadata.hpp"

#include <cctype>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "Sonalith/Diarizer/LSEEND/LSEENDError.hpp"
#include "Base/JsonFile.hpp"

namespace sonalith {

namespace {

// An underscore uppercases the next character unless nothing has been written yet: "max_nspks"
// becomes "maxNspks", "_x" becomes "x", and camel-case keys pass unchanged.
std::string camelCase(std::string_view key) {
  std::string out;
  bool upper = false;
  for (const char c : key) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// a × b, or nothing when it leaves the bound (both factors are positive here).
std::optional<int64_t> boundedProduct(std::initializer_list<int64_t> factors) {
  // Compares against the bound divided by f, so the test itself cannot overflow. For example, with
  // {16384, 16384, 2} the product after two factors is 2^28, and 2^28 > 2^28 / 2 refuses.
  int64_t product = 1;
  for (const int64_t f : factors) {
    if (f <= 0) return std::nullopt;
    if (product > LSEENDMetadata::maxTensorElements / f) return std::nullopt;
    product *= f;
  }
  return product;
}

[[noreturn]] void refuse(const std::string& field, const std::string& why) {
  throw LSEENDError::initializationFailed("Invalid LS-EEND model metadata: " + field + " " + why);
}

}  // namespace

int64_t LSEENDMetadata::nFFT() const {
  // A window of 400 doubles through 1, 2, …, 256 to 512; a window that is already a power of two
  // returns itself, and the guard stops the doubling before it overflows.
  if (winLength <= 0) return 0;
  int64_t n = 1;
  while (n < winLength) {
    if (n > std::numeric_limits<int64_t>::max() / 2) return 0;
    n *= 2;
  }
  return n;
}

LSEENDMetadata LSEENDMetadata::fromJson(std::string_view text) {
  const auto raw = parseJsonText(text);
  nlohmann::json j = nlohmann::json::object();
  // If both spellings of a key appear, the one iterated later wins.
  for (const auto& [key, value] : raw.items()) j[camelCase(key)] = value;
  LSEENDMetadata m;
  m.chunkSize = j.at("chunkSize").get<int64_t>();
  m.frameDurationSeconds = j.at("frameDurationSeconds").get<float>();
  m.maxSpeakers = j.at("maxSpeakers").get<int64_t>();
  m.sampleRate = j.at("sampleRate").get<int64_t>();
  m.maxNspks = j.at("maxNspks").get<int64_t>();
  m.hopLength = j.at("hopLength").get<int64_t>();
  m.winLength = j.at("winLength").get<int64_t>();
  m.nMels = j.at("nMels").get<int64_t>();
  m.contextSize = j.at("contextSize").get<int64_t>();
  m.subsampling = j.at("subsampling").get<int64_t>();
  m.convDelay = j.at("convDelay").get<int64_t>();
  m.nUnits = j.at("nUnits").get<int64_t>();
  m.nHeads = j.at("nHeads").get<int64_t>();
  m.encNLayers = j.at("encNLayers").get<int64_t>();
  m.decNLayers = j.at("decNLayers").get<int64_t>();
  m.convKernelSize = j.at("convKernelSize").get<int64_t>();
  return m;
}

std::string LSEENDMetadata::toJson() const {
  // ordered_json keeps insertion order, so the keys come out in field order and fromJson reads
  // them back unchanged.
  nlohmann::ordered_json j;
  j["chunkSize"] = chunkSize;
  j["frameDurationSeconds"] = frameDurationSeconds;
  j["maxSpeakers"] = maxSpeakers;
  j["sampleRate"] = sampleRate;
  j["maxNspks"] = maxNspks;
  j["hopLength"] = hopLength;
  j["winLength"] = winLength;
  j["nMels"] = nMels;
  j["contextSize"] = contextSize;
  j["subsampling"] = subsampling;
  j["convDelay"] = convDelay;
  j["nUnits"] = nUnits;
  j["nHeads"] = nHeads;
  j["encNLayers"] = encNLayers;
  j["decNLayers"] = decNLayers;
  j["convKernelSize"] = convKernelSize;
  return j.dump();
}

void LSEENDMetadata::validate() const {
  const std::pair<const char*, int64_t> positive[] = {
      {"chunkSize", chunkSize},     {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate},
      {"maxNspks", maxNspks},       {"hopLength", hopLength},     {"winLength", winLength},
      {"nMels", nMels},             {"subsampling", subsampling}, {"nUnits", nUnits},
      {"nHeads", nHeads},           {"encNLayers", encNLayers},   {"decNLayers", decNLayers},
      {"convKernelSize", convKernelSize}};
  // Positivity is checked first, so nHeads is at least 1 before nUnits % nHeads and headDim divide
  // by it.
  for (const auto& [field, value] : positive) {
    if (value < 1) refuse(field, "must be at least 1, is " + std::to_string(value));
  }
  if (contextSize < 0) refuse("contextSize", "must not be negative, is " + std::to_string(contextSize));
  if (convDelay < 0) refuse("convDelay", "must not be negative, is " + std::to_string(convDelay));
  if (!(frameDurationSeconds > 0) || !std::isfinite(frameDurationSeconds)) {
    refuse("frameDurationSeconds", "must be a positive number");
  }
  if (nUnits % nHeads != 0) refuse("nHeads", "must divide nUnits");
  if (sampleRate > 1'000'000) refuse("sampleRate", "exceeds 1000000 Hz");
  // Bounding winLength by 2^28 keeps nFFT at or below 2^28 as well.
  if (winLength > maxTensorElements) refuse("winLength", "exceeds the tensor bound");
  const int64_t d = headDim();
  // Each entry is the element count of one tensor or window, reported under the named field.
  // convDelay 0 is accepted directly because boundedProduct refuses a zero factor, while
  // contextSize 0 still leaves its factors positive.
  const std::pair<const char*, std::optional<int64_t>> sizes[] = {
      {"encNLayers", boundedProduct({encNLayers, nHeads, d, d})},
      {"convKernelSize", boundedProduct({encNLayers, convKernelSize, nUnits})},
      {"convDelay", convDelay == 0 ? std::optional<int64_t>(0) : boundedProduct({nUnits, 2 * convDelay})},
      {"maxNspks", boundedProduct({decNLayers, maxNspks, nHeads, d, d})},
      {"maxSpeakers", boundedProduct({chunkSize, maxSpeakers})},
      {"chunkSize", boundedProduct({chunkSize, subsampling, hopLength})},
      {"contextSize", boundedProduct({2 * contextSize + chunkSize * subsampling, nMels})},
      {"hopLength", boundedProduct({hopLength, contextSize + convDelay * subsampling + 1})},
  };
  for (const auto& [field, size] : sizes) {
    if (!size) refuse(field, "gives a tensor beyond " + std::to_string(maxTensorElements) + " elements");
  }
  // convDelay + chunkSize is the length of the decoder mask.
  if (convDelay > maxTensorElements - chunkSize) refuse("convDelay", "gives a tensor beyond the bound");
  // The audio queue's right context is nFFT / 2 − hopLength; a hop beyond it leaves gaps.
  if (nFFT() / 2 < hopLength) refuse("hopLength", "exceeds half the DFT size");
}

}  // namespace sonalith
