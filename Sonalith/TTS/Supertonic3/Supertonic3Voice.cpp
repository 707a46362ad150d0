/*
 * Loads a voice style file into the two style tensors that synthesis takes, and maps the ten
 * built-in voices to and from their raw names. load reads the JSON with a size cap and decodes
 * "style_ttl" and then "style_dp" into flat values plus dims. Only after both decode does it
 * compare each dims list with the expected shape. So a file that is not a style object fails as a
 * decode error, while a well-formed file of the wrong size fails as a shape mismatch.
 */
#include "Sonalith/TTS/Supertonic3/Supertonic3Voice.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"
#include "Base/UnicodeText.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace sonalith {

namespace {

// A style file holds about 13,000 numbers; far larger ones are refused unread.
constexpr size_t maxStyleBytes = size_t(16) << 20;

// Values are flattened in the order the nested lists appear, outer list first, then row, then
// value; dims are kept exactly as read.
struct Component {
  std::vector<float> values;
  std::vector<int> dims;
};

// "data" (three levels of lists of numbers), "dims" (integers) and "type" (a string, kept
// unread) are all required. The dims only size the result; the nesting is not compared.
Component decodeComponent(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) throw std::invalid_argument(std::string("missing \"") + key + "\"");
  const auto& component = *it;
  const auto data = component.find("data");
  const auto dims = component.find("dims");
  const auto type = component.find("type");
  if (data == component.end() || !data->is_array()) throw std::invalid_argument(std::string(key) + ": missing \"data\"");
  if (dims == component.end() || !dims->is_array()) throw std::invalid_argument(std::string(key) + ": missing \"dims\"");
  if (type == component.end() || !type->is_string()) throw std::invalid_argument(std::string(key) + ": missing \"type\"");
  Component out;
  // The hint is the product of the positive dims, so [1, 50, 256] gives 12800. Zero or negative
  // dims are skipped, and the product stops growing once it reaches 2^24. It only sizes the
  // reservation, and values may end up longer or shorter.
  int64_t hint = 1;
  for (const auto& d : *dims) {
    const auto value = jsonInteger(d);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
      throw std::invalid_argument(std::string(key) + ": \"dims\" holds a value that is not an integer");
    }
    out.dims.push_back(static_cast<int>(*value));
    hint = *value > 0 && hint < (int64_t{1} << 24) ? hint * *value : hint;
  }
  // The reservation is capped at 2^24 floats, so large dims cannot force a big allocation before
  // any data is read.
  out.values.reserve(static_cast<size_t>(std::min<int64_t>(hint, int64_t{1} << 24)));
  for (const auto& outer : *data) {
    if (!outer.is_array()) throw std::invalid_argument(std::string(key) + ": \"data\" is not a list of lists of lists");
    for (const auto& row : outer) {
      if (!row.is_array()) throw std::invalid_argument(std::string(key) + ": \"data\" is not a list of lists of lists");
      for (const auto& v : row) {
        if (!v.is_number()) throw std::invalid_argument(std::string(key) + ": \"data\" holds a value that is not a number");
        // Because is_number accepts integers as well as floats, a value such as 3 is taken as
        // 3.0f; doubles are narrowed to float.
        out.values.push_back(v.get<float>());
      }
    }
  }
  return out;
}

}  // namespace

std::string_view rawValue(Supertonic3Voice voice) {
  switch (voice) {
    case Supertonic3Voice::f1: return "F1";
    case Supertonic3Voice::f2: return "F2";
    case Supertonic3Voice::f3: return "F3";
    case Supertonic3Voice::f4: return "F4";
    case Supertonic3Voice::f5: return "F5";
    case Supertonic3Voice::m1: return "M1";
    case Supertonic3Voice::m2: return "M2";
    case Supertonic3Voice::m3: return "M3";
    case Supertonic3Voice::m4: return "M4";
    case Supertonic3Voice::m5: return "M5";
  }
  // This line is reached only for an enum value outside the ten listed cases.
  return "M1";
}

std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name) {
  // The comparison is exact after upper-casing, so "m5" matches M5, but " M5" or "M05" give
  // nullopt.
  const auto upper = uppercased(name);
  for (const auto voice : allSupertonic3Voices) {
    if (rawValue(voice) == upper) return voice;
  }
  return std::nullopt;
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
  const auto path = file.string();
  std::optional<nlohmann::json> json;
  try {
    json = readJsonFile(file, maxStyleBytes);
  } catch (const JsonFileError& e) {
    using Kind = JsonFileError::Kind;
    // Read and size failures keep the reader's message as it is. Every other JsonFileError is
    // reported as a decode failure.
    if (e.kind() == Kind::unreadable || e.kind() == Kind::tooLarge) throw Supertonic3Error::voiceStyleLoadFailed(path, e.what());
    throw Supertonic3Error::voiceStyleLoadFailed(path, std::string("decode: ") + e.what());
  }
  // An empty result from the reader is reported with the system's text for ENOENT.
  if (!json) {
    throw Supertonic3Error::voiceStyleLoadFailed(path, std::generic_category().message(ENOENT));
  }
  Component ttl, dp;
  try {
    // style_ttl is decoded first, so a file that lacks both components reports style_ttl.
    if (!json->is_object()) throw std::invalid_argument("not a JSON object");
    ttl = decodeComponent(*json, "style_ttl");
    dp = decodeComponent(*json, "style_dp");
  } catch (const std::exception& e) {
    throw Supertonic3Error::voiceStyleLoadFailed(path, std::string("decode: ") + e.what());
  }
  using namespace Supertonic3Constants;
  const std::vector<int> ttlExpected{1, ttlStyleTokens, ttlStyleDim};
  const std::vector<int> dpExpected{1, dpStyleTokens, dpStyleDim};
  // The shapes are checked only after both components have decoded, and the text-to-latent style
  // is checked first.
  if (ttl.dims != ttlExpected) throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlExpected, ttl.dims);
  if (dp.dims != dpExpected) throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpExpected, dp.dims);
  // The name comes from the file stem, so "voice_styles/M1.json" gives "M1"; the values and dims
  // are moved, not copied.
  return {file.stem().string(), std::move(ttl.values), std::move(ttl.dims), std::move(dp.values), std::move(dp.dims)};
}

}  // namespace sonalith
